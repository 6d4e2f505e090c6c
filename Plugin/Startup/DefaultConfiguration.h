/**
 * The configuration that the plug-in starts from: the section "Authorization"
 * carried inside the library, over which the user's section is merged.
 * Used during initialisation only.
 */
#pragma once

#include <json/value.h>

namespace VantiroPlugins
{
  /** A copy of the member "Authorization" of the embedded default configuration. */
  void ReadDefaultAuthorizationSection(Json::Value& target);

  /** Merges source into target, recursively through objects; source wins, nothing is
   *  removed, arrays are replaced whole. Does nothing unless both are objects. */
  void MergeJson(Json::Value& target, const Json::Value& source);
}
