/**
 * The token routes: "/auth/tokens/(.*)" (PUT), "/auth/tokens/decode" (POST), "/auth/user/profile" (GET).
 * Registered through the barrier Internals::Protect; they keep no state and run
 * on host threads, several at once. Refusals and errors raise VantiroException.
 */
#pragma once

#include "../../PluginWrapper/VantiroPluginInterface.h"

namespace VantiroPlugins
{
  void CreateToken(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request);
  void DecodeToken(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request);
  void GetUserProfile(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request);
}
