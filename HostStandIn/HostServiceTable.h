/**
 * The host services that the stand-in offers to the plug-in, one row each:
 * its number, its name and the function that serves it over the host's
 * recorded state. A service that is not in the table is unknown to the host
 * (error 1); a known service called without parameters answers 3.
 *
 * Thread-safe: the table is constant; the handlers lock the state themselves
 * and never hold its mutex while a log sink or the plug-in runs.
 */
#pragma once

#include "StandInHostState.h"

namespace HostStandIn
{
  class HostServiceTable
  {
  public:
    typedef VantiroPluginErrorCode (*Handler)(StandInHostState& state, const void* params);

    struct Row
    {
      VantiroPluginService service;
      const char* name;
      Handler handler;
    };

    /** The row of service, or null when the host does not offer it. */
    static const Row* Find(VantiroPluginService service);

    /** Serves one call whose parameters are not null. */
    static VantiroPluginErrorCode Serve(StandInHostState& state, VantiroPluginService service, const void* params);
  };
}
