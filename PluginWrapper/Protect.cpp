/*
 * Exceptions from a REST callback end here and become error codes, because the host's C interface
 * cannot carry them. ProtectCall runs the callback and maps what it raises; for a VantiroException
 * with details, ForwardErrorDetails first tries to attach the text to the answer.
 */
#include "Protect.h"

#include "PluginContext.h"
#include "../Framework/ControlCharacters.h"
#include "../Framework/Logging.h"
#include "../Framework/VantiroException.h"

#include <boost/lexical_cast.hpp>

namespace VantiroPlugins
{
  namespace Internals
  {
    namespace
    {
      void ForwardErrorDetails(VantiroPluginRestOutput* output,
                               const Vantiro::VantiroException& e)
      {
        // GetGlobalContext would raise without a context, so the details are then skipped.
        if (HasGlobalContext() &&
            e.HasDetails())
        {
          VantiroPluginContext* context = GetGlobalContext();

          // The details may quote the request; the host shows them in its answer and its log.
          const std::string details = Vantiro::ControlCharacters::Escape(e.GetDetails());

          VantiroPluginSetHttpErrorDetails params;
          params.output = output;
          params.details = details.c_str();
          params.log = 0;  // already logged when the exception was built

          context->InvokeService(context, HostService_SetHttpErrorDetails, &params);
        }
      }
    }


    VantiroPluginErrorCode ProtectCall(RestCallback callback,
                                       VantiroPluginRestOutput* output,
                                       const char* url,
                                       const VantiroPluginHttpRequest* request) noexcept
    {
      try
      {
        callback(output, url, request);
        return VantiroPluginErrorCode_Success;
      }
      catch (const Vantiro::VantiroException& e)
      {
        // An exception leaving this handler would meet noexcept and end the process, hence the
        // inner try.
        try
        {
          ForwardErrorDetails(output, e);
        }
        catch (...)
        {
          // The error code still reaches the host.
        }
        return static_cast<VantiroPluginErrorCode>(e.GetErrorCode());
      }
      catch (const boost::bad_lexical_cast&)
      {
        // A failed conversion in a callback, such as reading "abc" as a number, is reported as a
        // format error rather than as the general PluginError.
        return static_cast<VantiroPluginErrorCode>(Vantiro::ErrorCode_BadFileFormat);
      }
      catch (...)
      {
        return static_cast<VantiroPluginErrorCode>(Vantiro::ErrorCode_PluginError);
      }
    }
  }
}
