/*
 * Each function fills a parameter struct on its own stack and passes its address to the host
 * through InvokeService on the global context.
 */
#include "RouteAnswers.h"

#include "../PluginWrapper/PluginContext.h"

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
    // The pointer refers to the caller's string, which outlives the call; bodySize gives the
    // length, so it need not come from a terminating zero.
    params.body = body.c_str();
    params.bodySize = static_cast<uint32_t>(body.size());
    context->InvokeService(context, HostService_SendHttpStatus, &params);
  }
}
