/**
 * Logging facade: every statement builds its line in a string of its own and
 * hands it to the installed sink (the host's log) when the statement ends.
 *
 * Usage: LOG(INFO) << "text " << 42;   CLOG(INFO, HTTP) << "...";
 * Every line reaches the sink with its control characters escaped
 * (ControlCharacters::Escape), so that text taken from a request or an answer
 * can neither start a line of its own nor steer the terminal that shows it.
 * Plug-in mode is switched on once at initialisation, when the wrapper
 * installs the host's sink (InstallSink); the module state is written there
 * only, so statements take no lock in plug-in mode and may run on any host
 * thread. TRACE is always dropped. Before a sink is installed, INFO is dropped
 * and an ERROR or WARNING statement writes a fixed notice to standard error.
 */
#pragma once

#include "Enumerations.h"
#include "ILogSink.h"

#include <memory>
#include <sstream>
#include <string>

namespace Vantiro
{
  namespace Logging
  {
    /** Switches to plug-in mode: ERROR, WARNING and INFO lines of every category go to sink
     *  from now on. Not owned: the sink must stay valid as long as anything may log. Start-up
     *  only, on one thread, before other threads log. */
    void InstallSink(ILogSink& sink);


    /** Base name of a source path (no directories). */
    constexpr const char* SourceBaseName(const char* path)
    {
      const char* base = path;
      for (const char* p = path; *p != '\0'; ++p)
      {
        if (*p == '/' || *p == '\\')
        {
          base = p + 1;
        }
      }
      return base;
    }

    /**
     * One log statement; the destructor emits the line. Texts and integers are
     * appended to the statement's line as they come; any other value is
     * formatted as a std::ostream would (default flags). A dropped line (its
     * level is off) formats nothing.
     */
    class InternalLogger
    {
    private:
      LogLevel level_;
      bool kept_;           // false when the line is dropped: nothing is formatted
      std::string line_;
      bool stopped_;        // a null text was written: the rest of the line is not
      LogCategory category_;
      const char* file_;
      int lineNumber_;

      void AppendFormatted(const std::ostringstream& formatted);

      template <typename T>
      void AppendInteger(T value);

    public:
      InternalLogger(LogLevel level, LogCategory category, const char* file, int line);
      ~InternalLogger();

      InternalLogger(const InternalLogger&) = delete;
      InternalLogger& operator=(const InternalLogger&) = delete;

      InternalLogger& operator<<(const std::string& text);
      InternalLogger& operator<<(const char* text);
      InternalLogger& operator<<(char c);
      InternalLogger& operator<<(int value);
      InternalLogger& operator<<(unsigned int value);
      InternalLogger& operator<<(long value);
      InternalLogger& operator<<(unsigned long value);
      InternalLogger& operator<<(long long value);
      InternalLogger& operator<<(unsigned long long value);

      template <typename T>
      InternalLogger& operator<<(const T& value)
      {
        if (kept_ && !stopped_)
        {
          std::ostringstream formatted;
          formatted << value;
          AppendFormatted(formatted);
        }
        return *this;
      }
    };

    /** One ERROR line from a catch block or a noexcept function: a failure to log is swallowed. */
    void LogErrorNoThrow(const char* file, int line, const char* message) noexcept;
  }
}

#define CLOG(level, category)                                                           \
  ::Vantiro::Logging::InternalLogger(::Vantiro::Logging::LogLevel_##level,              \
                                     ::Vantiro::Logging::LogCategory_##category,        \
                                     ::Vantiro::Logging::SourceBaseName(__FILE__), __LINE__)

#define LOG(level) CLOG(level, GENERIC)

#define LOG_ERROR_NO_THROW(message)                                                     \
  ::Vantiro::Logging::LogErrorNoThrow(::Vantiro::Logging::SourceBaseName(__FILE__), __LINE__, (message))
