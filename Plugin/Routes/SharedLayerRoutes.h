/**
 * The route of the shared layer: DELETE "/auth/tokens/cache" with the body
 * {"TokenValue": "..."} drops every cached answer about that token on every
 * server (through Redis). Who may call it is decided by the permission table,
 * like any route. Answers {"Revoked": true}, or 503 when Redis could not be
 * told, because it is out or because it refuses this server's subscription
 * (this server has forgotten the token then, the others have not).
 * Registered through Internals::Protect, only with the option "Redis"; keeps
 * no state of its own.
 */
#pragma once

#include "../../PluginWrapper/VantiroPluginInterface.h"

namespace VantiroPlugins
{
  void RevokeCachedToken(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request);
}
