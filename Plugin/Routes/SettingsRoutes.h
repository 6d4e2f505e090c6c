/**
 * The settings routes: "/auth/settings/roles" (GET, PUT), "/auth/settings/permissions" (GET).
 * Registered through the barrier Internals::Protect; they keep no state and run
 * on host threads, several at once. Refusals and errors raise VantiroException.
 */
#pragma once

#include "../../PluginWrapper/VantiroPluginInterface.h"

namespace VantiroPlugins
{
  void AuthSettingsRoles(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request);
  void GetPermissionList(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request);
}
