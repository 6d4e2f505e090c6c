/**
 * Calls of the host's built-in REST API (never the routes that plug-ins add),
 * the JSON conventions of the plug-in, and the answers of REST callbacks.
 * Stateless apart from the host context; any host thread may call them.
 */
#pragma once

#include "IRestCallObserver.h"
#include "VantiroPluginInterface.h"

#include <json/value.h>

#include <string>

namespace VantiroPlugins
{
  /** Parse with comments collected; logs "Cannot parse JSON: ..." through the host and returns false on failure. */
  bool ReadJson(Json::Value& target, const void* data, size_t size);
  bool ReadJson(Json::Value& target, const std::string& text);

  /** Parse, comments accepted but not collected. */
  bool ReadJsonWithoutComments(Json::Value& target, const std::string& text);

  void WriteFastJson(std::string& target, const Json::Value& source);
  void WriteStyledJson(std::string& target, const Json::Value& source);

  /** False (json untouched) when the host answers 7 or 17; an empty body leaves json untouched.
   *  The call is reported to observer, if any. */
  bool RestApiGet(Json::Value& json, const std::string& uri, IRestCallObserver* observer = nullptr);
  bool RestApiPost(Json::Value& json, const std::string& uri, const void* body, size_t bodySize,
                   IRestCallObserver* observer = nullptr);
  bool RestApiPost(Json::Value& json, const std::string& uri, const Json::Value& body,
                   IRestCallObserver* observer = nullptr);

  /** Styled JSON through HostService_AnswerBuffer, content type "application/json". */
  void AnswerJson(const Json::Value& value, VantiroPluginRestOutput* output);

  /** A bare status through HostService_SendHttpStatusCode. */
  void AnswerHttpError(uint16_t httpStatus, VantiroPluginRestOutput* output);
}
