/*
 * Sends the answers of routes through the host's service call, by filling a parameter structure
 * and invoking the matching service. The structures hold bare pointers into the caller's strings,
 * so those must stay alive until InvokeService() returns. JSON errors are built on the plain
 * status answer, and the body size check on the JSON error.
 */
#include "RouteAnswers.h"

#include "../../Framework/Logging.h"
#include "../../Framework/VantiroException.h"
#include "../../PluginWrapper/HostRestApi.h"
#include "../../PluginWrapper/PluginContext.h"

#include <json/value.h>

#include <limits>

namespace VantiroPlugins
{
  void SendMethodNotAllowed(VantiroPluginRestOutput* output, const char* allowedMethods)
  {
    VantiroPluginContext* context = GetGlobalContext();

    VantiroPluginSendMethodNotAllowed params;
    params.output = output;
    params.allowedMethods = allowedMethods;
    context->InvokeService(context, HostService_SendMethodNotAllowed, &params);
  }


  void SendHttpStatus(VantiroPluginRestOutput* output, uint16_t status, const std::string& body)
  {
    VantiroPluginContext* context = GetGlobalContext();

    VantiroPluginSendHttpStatus params;
    params.output = output;
    params.status = status;
    params.body = body.c_str();
    params.bodySize = static_cast<uint32_t>(body.size());
    context->InvokeService(context, HostService_SendHttpStatus, &params);
  }


  void SendJsonError(VantiroPluginRestOutput* output, uint16_t status, const std::string& message)
  {
    Json::Value error;
    // The status is given twice, in the body for clients that read only the JSON and as the status
    // of the answer itself.
    error["HttpStatus"] = status;
    error["Message"] = message;

    std::string body;
    WriteStyledJson(body, error);
    SendHttpStatus(output, status, body);
  }


  void AnswerBuffer(VantiroPluginRestOutput* output, const std::string& text, const char* mimeType)
  {
    // The host takes a 32-bit size: 4294967295 bytes still pass, while one more would wrap to 0 in
    // the cast below and send an empty answer.
    if (text.size() > std::numeric_limits<uint32_t>::max())
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_NotEnoughMemory);
    }

    VantiroPluginContext* context = GetGlobalContext();

    VantiroPluginAnswerBuffer params;
    params.output = output;
    params.answer = text.c_str();
    params.answerSize = static_cast<uint32_t>(text.size());
    params.mimeType = mimeType;

    context->InvokeService(context, HostService_AnswerBuffer, &params);
  }


  bool AcceptBodySize(VantiroPluginRestOutput* output, const char* url,
                      const VantiroPluginHttpRequest* request, uint32_t maxBodySize)
  {
    // The limit is inclusive: with a maximum of 1000, a body of 1000 bytes passes and one of 1001
    // is refused.
    if (request->bodySize <= maxBodySize)
    {
      return true;
    }

    // A null url is replaced by an empty text, since streaming a null character pointer is
    // undefined.
    LOG(WARNING) << "Authorization plugin: refusing a request body of " << request->bodySize
                 << " bytes on " << (url == nullptr ? "" : url) << ", the limit is " << maxBodySize << " bytes";

    SendJsonError(output, 413, "The request body is larger than the " + std::to_string(maxBodySize) +
                  " bytes that this route accepts");
    // By now the 413 answer has been sent, so on false the caller must return without answering
    // again.
    return false;
  }
}
