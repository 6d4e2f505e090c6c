/**
 * The label-restricted routes that replace the host's: "/tools/find" (POST), "/tools/labels" (GET).
 * Registered through the barrier Internals::Protect; they keep no state and run
 * on host threads, several at once. Refusals and errors raise VantiroException.
 */
#pragma once

#include "../PluginWrapper/VantiroPluginInterface.h"

namespace VantiroPlugins
{
  void ToolsFind(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request);
  void ToolsLabels(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request);
}
