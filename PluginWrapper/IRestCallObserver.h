/**
 * Told of every call of the host's built-in REST API and lookup services made
 * for those that hold it, with the host's answer, so that the plug-in can count
 * them without the wrapper knowing what it counts. Handed to the object that
 * makes the call (MemoryBuffer, HostRestApi's functions, the resource reads);
 * OnRestCall runs on whatever host thread made the call, several at once, so
 * an implementation must be thread-safe.
 */
#pragma once

#include "VantiroPluginInterface.h"

namespace VantiroPlugins
{
  class IRestCallObserver
  {
  public:
    enum RestCall
    {
      RestCall_Get,   // HostService_RestApiGet
      RestCall_Post,  // HostService_RestApiPost
      RestCall_Lookup // one of the HostService_Lookup* services
    };

    virtual ~IRestCallObserver() {}

    /** code: the host's answer (0 success, 7 and 17 nothing at that URI). Must not raise. */
    virtual void OnRestCall(RestCall call, VantiroPluginErrorCode code) = 0;
  };
}
