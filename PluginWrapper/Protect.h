/**
 * The exception barrier around each REST callback: no exception ever reaches
 * the host. A VantiroException becomes its error code (its details attached
 * to the answer through HostService_SetHttpErrorDetails, control characters
 * escaped as in the log), a failed number
 * conversion becomes BadFileFormat (15), anything else PluginError (1).
 */
#pragma once

#include "VantiroPluginInterface.h"

namespace VantiroPlugins
{
  namespace Internals
  {
    typedef void (*RestCallback)(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request);

    /** Runs callback under the barrier; never throws. */
    VantiroPluginErrorCode ProtectCall(RestCallback callback,
                                       VantiroPluginRestOutput* output,
                                       const char* url,
                                       const VantiroPluginHttpRequest* request) noexcept;

    /** One instance per callback, with the host's REST callback signature. */
    template <RestCallback Callback>
    VantiroPluginErrorCode Protect(VantiroPluginRestOutput* output,
                                   const char* url,
                                   const VantiroPluginHttpRequest* request) noexcept
    {
      return ProtectCall(Callback, output, url, request);
    }
  }
}
