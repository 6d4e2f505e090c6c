/**
 * Where the logging facade sends its finished lines once a sink is installed
 * (Logging::InstallSink): the plug-in's wrapper gives the one that writes to
 * the host's log. Write runs on whatever thread logs, several at once, so an
 * implementation must be safe to call concurrently; what it raises is dropped.
 */
#pragma once

#include "Enumerations.h"

namespace Vantiro
{
  namespace Logging
  {
    class ILogSink
    {
    public:
      virtual ~ILogSink() {}

      /** One line: message is the text as streamed (no prefix, no newline) with its
       *  control characters escaped; file is the base name of the source file. */
      virtual void Write(LogLevel level,
                         LogCategory category,
                         const char* file,
                         int line,
                         const char* message) = 0;
    };
  }
}
