/**
 * Told of every call of the host's built-in REST API made through MemoryBuffer,
 * with the host's answer, so that the plug-in can count them without the
 * wrapper knowing what it counts. Installed at start-up
 * (MemoryBuffer::SetRestCallObserver); OnRestCall runs on whatever host thread
 * made the call, several at once, so an implementation must be thread-safe.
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
      RestCall_Post   // HostService_RestApiPost
    };

    virtual ~IRestCallObserver() {}

    /** code: the host's answer (0 success, 7 and 17 nothing at that URI). Must not raise. */
    virtual void OnRestCall(RestCall call, VantiroPluginErrorCode code) = 0;
  };
}
