/**
 * The host's filter callback: it asks the running Authorizer for the
 * decision of the request and writes that decision (DecisionWriter); a
 * request let through that changes labels is noted (LabelChangeListener). Runs
 * on the host's HTTP threads, many at once; keeps nothing between calls.
 */
#pragma once

#include "../../PluginWrapper/VantiroPluginInterface.h"

#include <type_traits>

namespace VantiroPlugins
{
  /** The host's filter callback, declared through the host's callback type. 1 serves the request,
   *  0 refuses it (also when no Authorizer runs). Never throws. */
  std::remove_pointer<VantiroPluginIncomingHttpRequestFilter>::type FilterHttpRequests;
}
