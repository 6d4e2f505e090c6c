#include "Logging.h"

#include "ControlCharacters.h"
#include "MutexLock.h"
#include "Toolbox.h"
#include "VantiroException.h"
#include "../PluginWrapper/VantiroPluginInterface.h"

#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

namespace Vantiro
{
  namespace Logging
  {
    namespace
    {
      // Written by InitializePluginContext during the plug-in's initialisation,
      // before the host calls the plug-in from other threads; only read afterwards.
      uint32_t infoCategoriesMask_ = 0;
      uint32_t traceCategoriesMask_ = 0;
      VantiroPluginContext* pluginContext_ = nullptr;
      std::string pluginName_;
      bool hasVantiroAdvancedLogging_ = false;

      // Serialises the standard-stream output used outside plug-in mode, and the
      // writes of InitializePluginContext (the state above is read without it).
      // Built on first use, so that a line logged while the process starts finds it.
      Mutex& GetStreamsMutex()
      {
        static Mutex mutex;
        return mutex;
      }

      // Building a string stream sets up its locale, which costs more than
      // formatting a line: each thread keeps the streams of its finished lines
      // for the next ones. A line formatted while another is being built (a
      // LOG inside a LOG) simply takes a second stream.
      const size_t MAX_SPARE_STREAMS = 4;

      std::vector<std::unique_ptr<std::stringstream> >& GetSpareStreams()
      {
        thread_local std::vector<std::unique_ptr<std::stringstream> > spare;
        return spare;
      }

      std::unique_ptr<std::stringstream> TakeStream()
      {
        std::vector<std::unique_ptr<std::stringstream> >& spare = GetSpareStreams();
        if (spare.empty())
        {
          return std::make_unique<std::stringstream>();
        }

        std::unique_ptr<std::stringstream> stream = std::move(spare.back());
        spare.pop_back();
        return stream;
      }

      void GiveBackStream(std::unique_ptr<std::stringstream> stream)
      {
        std::vector<std::unique_ptr<std::stringstream> >& spare = GetSpareStreams();
        if (spare.size() < MAX_SPARE_STREAMS)
        {
          // As new: empty, no error state, default formatting
          stream->str(std::string());
          stream->clear();
          stream->flags(std::ios_base::dec | std::ios_base::skipws);
          stream->precision(6);
          stream->width(0);
          stream->fill(' ');
          spare.push_back(std::move(stream));
        }
      }

      // A stream without a buffer discards everything. Formatting into a
      // stream changes its state flags, so each thread has its own.
      std::ostream& GetNullStream()
      {
        thread_local std::ostream nullStream(nullptr);
        return nullStream;
      }

      bool IsKept(LogLevel level, LogCategory category)
      {
        if (pluginContext_ != nullptr)
        {
          switch (level)
          {
            case LogLevel_ERROR:
            case LogLevel_WARNING:
              return true;

            case LogLevel_INFO:
              return (infoCategoriesMask_ & static_cast<uint32_t>(category)) != 0;

            default:
              return false;
          }
        }
        else
        {
          // Outside plug-in mode no standard stream is ever configured.
          switch (level)
          {
            case LogLevel_ERROR:
            case LogLevel_WARNING:
            {
              MutexLock lock(GetStreamsMutex());
              std::cerr << "ERROR: Trying to log a message after the finalization of the logging engine "
                        << "(or did you forgot to initialize it?)" << std::endl;
              return false;
            }

            default:
              return false;
          }
        }
      }
    }


    void InitializePluginContext(void* context)
    {
      if (context == nullptr)
      {
        throw VantiroException(ErrorCode_NullPointer);
      }

      VantiroPluginContext* pluginContext = reinterpret_cast<VantiroPluginContext*>(context);

      MutexLock lock(GetStreamsMutex());
      pluginContext_ = pluginContext;
      hasVantiroAdvancedLogging_ = Toolbox::IsVersionAbove(pluginContext->vantiroVersion, 1, 12, 4);
      infoCategoriesMask_ = 0xffffffffu;
      traceCategoriesMask_ = 0;
    }


    void InitializePluginContext(void* context, const std::string& pluginName)
    {
      InitializePluginContext(context);
      pluginName_ = pluginName;
    }


    InternalLogger::InternalLogger(LogLevel level, LogCategory category, const char* file, int line) :
      level_(level),
      stream_(&GetNullStream()),
      category_(category),
      file_(file),
      line_(line)
    {
      if (IsKept(level, category))
      {
        buffer_ = TakeStream();
        stream_ = buffer_.get();
      }
    }


    InternalLogger::~InternalLogger()
    {
      if (buffer_ == nullptr || pluginContext_ == nullptr)
      {
        return;
      }

      try
      {
        const std::string message = ControlCharacters::Escape(buffer_->str());

        if (hasVantiroAdvancedLogging_ && !pluginName_.empty())
        {
          VantiroPluginLogMessage params;
          params.message = message.c_str();
          params.plugin = pluginName_.c_str();
          params.file = (file_ != nullptr ? file_ : "");
          params.line = static_cast<uint32_t>(line_);
          params.category = static_cast<uint32_t>(category_);
          params.level = static_cast<uint32_t>(level_);
          pluginContext_->InvokeService(pluginContext_, HostService_LogMessage, &params);
        }
        else
        {
          VantiroPluginService service;
          switch (level_)
          {
            case LogLevel_ERROR:
              service = HostService_LogError;
              break;

            case LogLevel_WARNING:
              service = HostService_LogWarning;
              break;

            default:
              service = HostService_LogInfo;
              break;
          }

          pluginContext_->InvokeService(pluginContext_, service, message.c_str());
        }
      }
      catch (...)
      {
        // A log statement never raises.
      }

      try
      {
        GiveBackStream(std::move(buffer_));
      }
      catch (...)
      {
        buffer_.reset();
      }
    }


    void LogErrorNoThrow(const char* file, int line, const char* message) noexcept
    {
      try
      {
        InternalLogger(LogLevel_ERROR, LogCategory_GENERIC, file, line) << message;
      }
      catch (...)
      {
        // Nothing can be reported any more
      }
    }
  }
}
