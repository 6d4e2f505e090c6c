/*
 * Formats requests and plug-in messages into text and passes both through Write(), the one place
 * that escapes and prints. Write() takes the mutex itself and the mutex is not recursive, so code
 * that already holds it must not call Write().
 */
#include "DevHostLog.h"

#include "../Framework/ControlCharacters.h"

#include <cstdio>
#include <ostream>

namespace HostStandIn
{
  DevHostLog::DevHostLog(std::ostream& stream) :
    stream_(stream)
  {
  }


  void DevHostLog::Write(const std::string& line)
  {
    const std::string escaped = Vantiro::ControlCharacters::Escape(line);
    std::lock_guard<std::mutex> lock(mutex_);
    // std::endl flushes, so a line is handed on at once even when the output is a pipe.
    stream_ << escaped << std::endl;
  }


  void DevHostLog::Request(const std::string& method, const std::string& path, int status, double milliseconds)
  {
    char duration[32];
    // For example, 12.34 becomes "12.3 ms"; snprintf() cuts longer text to fit the buffer.
    snprintf(duration, sizeof(duration), "%.1f ms", milliseconds);
    Write("HTTP " + method + " " + path + " -> " + std::to_string(status) + " (" + duration + ")");
  }


  void DevHostLog::PluginLine(uint32_t level, const std::string& message)
  {
    Write(std::string("plugin ") + GetLevelText(level) + ": " + message);
  }


  const char* DevHostLog::GetLevelText(uint32_t level)
  {
    switch (level)
    {
      case 0: return "ERROR";
      case 1: return "WARNING";
      case 2: return "INFO";
      case 3: return "TRACE";
      default: return "?";
    }
  }
}
