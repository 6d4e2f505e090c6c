/**
 * The user profile that a provider's verified claims give: the name from the
 * first configured name claim that holds a non-empty text; the permissions
 * of each role found at the permissions claim path (through the role ->
 * permissions table); the labels of each group found at the labels claim
 * path (through the group -> labels table, where "*" is every label), and
 * the rest of a value that begins with the label prefix as a label itself.
 * A claim path names members separated by "."; the value found there is an
 * array of texts, or one text of names separated by spaces (as "scope").
 *
 * Stateless; any thread may call it.
 */
#pragma once

#include "ProviderSettings.h"

#include "../WebService/IAuthorizationService.h"

#include <json/value.h>

#include <set>
#include <string>

namespace VantiroPlugins
{
  class ClaimMapping
  {
  public:
    /** false when no name claim holds a text: such a token names nobody. */
    static bool MapClaims(IAuthorizationService::UserProfile& profile,
                          const Json::Value& claims,
                          const ProviderSettings& settings);

    /** The texts at path in claims; none when the path leads nowhere. */
    static void ReadClaimValues(std::set<std::string>& values, const Json::Value& claims, const std::string& path);
  };
}
