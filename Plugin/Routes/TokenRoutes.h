/**
 * The token routes: "/auth/tokens/(.*)" (PUT), "/auth/tokens/decode" (POST), "/auth/user/profile" (GET).
 * Registered through the barrier Internals::Protect and Internals::Audited, to
 * which each returns, in call, what it decided; they keep no state and run
 * on host threads, several at once. Refusals and errors raise VantiroException.
 */
#pragma once

#include "../Decision/Decision.h"

#include "../../PluginWrapper/VantiroPluginInterface.h"

namespace VantiroPlugins
{
  void CreateToken(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request,
                   Decision& call);
  void DecodeToken(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request,
                   Decision& call);
  void GetUserProfile(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request,
                      Decision& call);
}
