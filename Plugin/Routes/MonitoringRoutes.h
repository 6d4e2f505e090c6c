/**
 * The monitoring routes, registered when the metrics are enabled:
 * GET "/auth/metrics" answers the counters in the Prometheus text format;
 * GET "/auth/health" answers whether the authorization web service answered
 * recently, judged from the exchanges that requests caused (it never asks the
 * service itself): 200 with "up" or "idle" (no exchange within the window),
 * 503 with "down" (the last exchange within the window failed). The filter
 * decides access to both like any route. Stateless; any host thread.
 */
#pragma once

#include "../../PluginWrapper/VantiroPluginInterface.h"

namespace VantiroPlugins
{
  void GetMetrics(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request);
  void GetHealth(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request);
}
