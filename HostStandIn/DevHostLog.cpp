#include "DevHostLog.h"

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
    const std::string escaped = EscapeControlCharacters(line);
    std::lock_guard<std::mutex> lock(mutex_);
    stream_ << escaped << std::endl;
  }


  void DevHostLog::Request(const std::string& method, const std::string& path, int status, double milliseconds)
  {
    char duration[32];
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


  std::string DevHostLog::EscapeControlCharacters(const std::string& text)
  {
    static const char HEX[] = "0123456789abcdef";

    std::string escaped;
    escaped.reserve(text.size());

    for (char c : text)
    {
      const unsigned char byte = static_cast<unsigned char>(c);
      if (c == '\n')
      {
        escaped += "\\n";
      }
      else if (c == '\r')
      {
        escaped += "\\r";
      }
      else if (c == '\t')
      {
        escaped += "\\t";
      }
      else if (byte < 0x20 || byte == 0x7f)
      {
        escaped += "\\x";
        escaped += HEX[byte >> 4];
        escaped += HEX[byte & 0x0f];
      }
      else
      {
        escaped += c;
      }
    }

    return escaped;
  }
}
