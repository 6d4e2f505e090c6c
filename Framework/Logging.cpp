#include "Logging.h"

#include "ControlCharacters.h"
#include "MutexLock.h"

#include <charconv>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <iostream>
#include <sstream>

namespace Vantiro
{
  namespace Logging
  {
    namespace
    {
      // Written by InstallSink during the plug-in's initialisation, before the
      // host calls the plug-in from other threads; only read afterwards.
      uint32_t infoCategoriesMask_ = 0;
      uint32_t traceCategoriesMask_ = 0;
      ILogSink* sink_ = nullptr;

      // Serialises the standard-stream output used outside plug-in mode, and the
      // writes of InstallSink (the state above is read without it).
      // Built on first use, so that a line logged while the process starts finds it.
      Mutex& GetStreamsMutex()
      {
        static Mutex mutex;
        return mutex;
      }

      /** False only when the line holds none of the bytes that may begin a control character
       *  (below 0x20, 0x7f, 0xc2): sixteen bytes at a time, before the exact test. */
      bool MayHoldControlCharacters(const std::string& line)
      {
#if defined(__SSE2__)
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(line.data());
        const size_t size = line.size();
        const __m128i below = _mm_set1_epi8(0x1f);
        const __m128i del = _mm_set1_epi8(0x7f);
        const __m128i lead = _mm_set1_epi8(static_cast<char>(0xc2));
        __m128i suspect = _mm_setzero_si128();

        // The bytes of the sixteen from at that may begin a control character, added to suspect
        const auto look = [&](size_t at)
        {
          const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
          suspect = _mm_or_si128(suspect, _mm_cmpeq_epi8(_mm_min_epu8(chunk, below), chunk));
          suspect = _mm_or_si128(suspect, _mm_cmpeq_epi8(chunk, del));
          suspect = _mm_or_si128(suspect, _mm_cmpeq_epi8(chunk, lead));
        };

        size_t i = 0;
        for (; i + 16 <= size; i += 16)
        {
          look(i);
        }

        if (i < size && size >= 16)
        {
          look(size - 16);   // the last sixteen bytes, which overlap those already seen
          i = size;
        }

        if (_mm_movemask_epi8(suspect) != 0)
        {
          return true;
        }

        for (; i < size; i++)
        {
          if (bytes[i] < 0x20 || bytes[i] == 0x7f || bytes[i] == 0xc2)
          {
            return true;
          }
        }

        return false;
#else
        (void) line;
        return true;
#endif
      }


      bool IsKept(LogLevel level, LogCategory category)
      {
        if (sink_ != nullptr)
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


    void InstallSink(ILogSink& sink)
    {
      MutexLock lock(GetStreamsMutex());
      sink_ = &sink;
      infoCategoriesMask_ = 0xffffffffu;
      traceCategoriesMask_ = 0;
    }


    InternalLogger::InternalLogger(LogLevel level, LogCategory category, const char* file, int line) :
      level_(level),
      kept_(IsKept(level, category)),
      stopped_(false),
      category_(category),
      file_(file),
      lineNumber_(line)
    {
    }


    InternalLogger& InternalLogger::operator<<(const std::string& text)
    {
      if (kept_ && !stopped_)
      {
        line_.append(text);
      }
      return *this;
    }


    InternalLogger& InternalLogger::operator<<(const char* text)
    {
      if (kept_ && !stopped_)
      {
        if (text == nullptr)
        {
          // As a std::ostream: nothing is written, and neither is the rest of the line
          stopped_ = true;
        }
        else
        {
          line_.append(text);
        }
      }
      return *this;
    }


    InternalLogger& InternalLogger::operator<<(char c)
    {
      if (kept_ && !stopped_)
      {
        line_.push_back(c);
      }
      return *this;
    }


    template <typename T>
    void InternalLogger::AppendInteger(T value)
    {
      if (kept_ && !stopped_)
      {
        char digits[24];
        const std::to_chars_result written = std::to_chars(digits, digits + sizeof(digits), value);
        line_.append(digits, written.ptr);
      }
    }


    InternalLogger& InternalLogger::operator<<(int value) { AppendInteger(value); return *this; }
    InternalLogger& InternalLogger::operator<<(unsigned int value) { AppendInteger(value); return *this; }
    InternalLogger& InternalLogger::operator<<(long value) { AppendInteger(value); return *this; }
    InternalLogger& InternalLogger::operator<<(unsigned long value) { AppendInteger(value); return *this; }
    InternalLogger& InternalLogger::operator<<(long long value) { AppendInteger(value); return *this; }
    InternalLogger& InternalLogger::operator<<(unsigned long long value) { AppendInteger(value); return *this; }


    void InternalLogger::AppendFormatted(const std::ostringstream& formatted)
    {
      if (!stopped_)
      {
        line_.append(formatted.str());

        // A value that a stream fails to write (a null char*) ends the line there, as in a stream
        stopped_ = formatted.fail();
      }
    }


    InternalLogger::~InternalLogger()
    {
      if (!kept_)
      {
        return;
      }

      try
      {
        if (sink_ != nullptr)
        {
          // The buffer goes to the sink as it is unless something in it must be escaped
          std::string escaped;
          const char* message = line_.c_str();
          if (MayHoldControlCharacters(line_) &&
              ControlCharacters::NeedsEscape(line_))
          {
            escaped = ControlCharacters::Escape(line_);
            message = escaped.c_str();
          }

          sink_->Write(level_, category_, file_, lineNumber_, message);
        }
      }
      catch (...)
      {
        // A log statement never raises.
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
