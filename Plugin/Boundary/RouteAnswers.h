/**
 * The host answers that the plug-in's REST routes send directly, besides the
 * JSON and bare-status answers of HostRestApi.h: "405 Method Not Allowed"
 * with its list of allowed methods, a status with a text body, a status with
 * a JSON error, a body of any content type, and the refusal of a body too
 * large to be parsed.
 * Stateless; any host thread may call them. Without a host context they
 * raise BadSequenceOfCalls.
 */
#pragma once

#include "../../PluginWrapper/VantiroPluginInterface.h"

#include <cstdint>
#include <string>

namespace VantiroPlugins
{
  // The largest request bodies that the routes parse. A JSON document costs
  // many times its size once parsed, so larger bodies are answered 413 unread.
  const uint32_t MAX_TOKEN_BODY_SIZE = 1024 * 1024;         // token creation and decoding
  const uint32_t MAX_SETTINGS_BODY_SIZE = 1024 * 1024;      // role settings
  const uint32_t MAX_FIND_BODY_SIZE = 4 * 1024 * 1024;      // "/tools/find" queries

  /** HostService_SendMethodNotAllowed; allowedMethods is a comma-separated list such as "GET,PUT". */
  void SendMethodNotAllowed(VantiroPluginRestOutput* output, const char* allowedMethods);

  /** HostService_SendHttpStatus with body as the answer's content. */
  void SendHttpStatus(VantiroPluginRestOutput* output, uint16_t status, const std::string& body);

  /** HostService_SendHttpStatus with the JSON body {"HttpStatus": status, "Message": message}. */
  void SendJsonError(VantiroPluginRestOutput* output, uint16_t status, const std::string& message);

  /** HostService_AnswerBuffer with text as the answer of type mimeType; a text larger than the
   *  host takes raises NotEnoughMemory. */
  void AnswerBuffer(VantiroPluginRestOutput* output, const std::string& text, const char* mimeType);

  /** True when the request's body holds at most maxBodySize bytes; otherwise logs a
   *  warning, answers 413 with a JSON error and returns false. url names the route. */
  bool AcceptBodySize(VantiroPluginRestOutput* output, const char* url,
                      const VantiroPluginHttpRequest* request, uint32_t maxBodySize);
}
