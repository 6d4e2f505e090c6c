/*
 * Log lines become calls of the host's log services through one sink object that the whole library
 * shares. InitializePluginContext first fills the sink with the host and then installs it in the
 * facade, after which Write picks the service for each line from what SetHost stored.
 */
#include "HostLogSink.h"

#include "../Framework/Logging.h"
#include "../Framework/Toolbox.h"
#include "../Framework/VantiroException.h"

namespace VantiroPlugins
{
  namespace
  {
    // The facade keeps a pointer to it: it lives as long as the library.
    HostLogSink hostLogSink_;
  }


  HostLogSink::HostLogSink() :
    context_(nullptr),
    structured_(false)
  {
  }


  void HostLogSink::SetHost(VantiroPluginContext& context, const std::string& pluginName)
  {
    // The version is checked before the first field is written, so an exception from the check
    // leaves the previous host, name and mode in place.
    const bool structured = Vantiro::Toolbox::IsVersionAbove(context.vantiroVersion, 1, 12, 4);

    context_ = &context;
    pluginName_ = pluginName;
    structured_ = structured;
  }


  void HostLogSink::Write(Vantiro::Logging::LogLevel level,
                          Vantiro::Logging::LogCategory category,
                          const char* file,
                          int line,
                          const char* message)
  {
    if (context_ == nullptr)
    {
      return;
    }

    if (structured_ && !pluginName_.empty())
    {
      VantiroPluginLogMessage params;
      params.message = message;
      params.plugin = pluginName_.c_str();
      // A missing file name becomes an empty string, so the host gets no null here.
      params.file = (file != nullptr ? file : "");
      params.line = static_cast<uint32_t>(line);
      params.category = static_cast<uint32_t>(category);
      params.level = static_cast<uint32_t>(level);
      context_->InvokeService(context_, HostService_LogMessage, &params);
    }
    else
    {
      // The plain services take the bare message: file, line and category are dropped, and levels
      // other than error and warning go out as info.
      VantiroPluginService service;
      switch (level)
      {
        case Vantiro::Logging::LogLevel_ERROR:
          service = HostService_LogError;
          break;

        case Vantiro::Logging::LogLevel_WARNING:
          service = HostService_LogWarning;
          break;

        default:
          service = HostService_LogInfo;
          break;
      }

      context_->InvokeService(context_, service, message);
    }
  }


  void InitializePluginContext(VantiroPluginContext* context)
  {
    InitializePluginContext(context, "");
  }


  void InitializePluginContext(VantiroPluginContext* context, const std::string& pluginName)
  {
    if (context == nullptr)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_NullPointer);
    }

    // If SetHost raises, the facade keeps the sink it had.
    hostLogSink_.SetHost(*context, pluginName);
    Vantiro::Logging::InstallSink(hostLogSink_);
  }
}
