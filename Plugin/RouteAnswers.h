/**
 * The host answers that the plug-in's REST routes send directly, besides the
 * JSON and bare-status answers of HostRestApi.h: "405 Method Not Allowed"
 * with its list of allowed methods, and a status with a text body.
 * Stateless; any host thread may call them. Without a host context they
 * raise BadSequenceOfCalls.
 */
#pragma once

#include "../PluginWrapper/VantiroPluginInterface.h"

#include <cstdint>
#include <string>

namespace VantiroPlugins
{
  /** HostService_SendMethodNotAllowed; allowedMethods is a comma-separated list such as "GET,PUT". */
  void SendMethodNotAllowed(VantiroPluginRestOutput* output, const char* allowedMethods);

  /** HostService_SendHttpStatus with body as the answer's content. */
  void SendHttpStatus(VantiroPluginRestOutput* output, uint16_t status, const std::string& body);
}
