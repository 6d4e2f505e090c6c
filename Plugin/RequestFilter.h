/**
 * The per-request decision of the plug-in: path safety, the deciding
 * arguments, the permission rule, then the user and resource-token tests
 * (AccessChecks). Runs on the host's HTTP threads, many at once; reads the
 * process-wide state only and keeps everything else per call.
 */
#pragma once

#include "HttpRequestView.h"
#include "../PluginWrapper/VantiroPluginInterface.h"

#include <cstdint>
#include <type_traits>

namespace VantiroPlugins
{
  /** The host's filter callback, declared through the host's callback type: it builds the view of the
   *  request's arrays and calls DecideHttpRequest. 1 serves the request, 0 refuses it. Never throws. */
  std::remove_pointer<VantiroPluginIncomingHttpRequestFilter>::type FilterHttpRequests;

  /** The decision of FilterHttpRequests over a view of the request's headers and GET arguments;
   *  the callback builds the view and calls this, the routes judge a GET of a resource with it.
   *  Never throws. */
  int32_t DecideHttpRequest(VantiroPluginHttpMethod method,
                            const char* uri,
                            const char* ip,
                            const HttpRequestView& request);
}
