/**
 * The log levels as the host numbers them, and searches in the lines that
 * the stand-in host recorded at one level. Pure functions over the host's
 * records (StandInHost guards them itself).
 */
#pragma once

#include "HostStandIn/StandInHost.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace VantiroTests
{
  const uint32_t LEVEL_ERROR = 0;
  const uint32_t LEVEL_WARNING = 1;
  const uint32_t LEVEL_INFO = 2;
  const uint32_t LEVEL_TRACE = 3;

  /** Whether one line at level is exactly line. */
  inline bool HasLine(const HostStandIn::StandInHost& host, uint32_t level, const std::string& line)
  {
    const std::vector<std::string> lines = host.GetLogMessages(level);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  /** How many lines at level contain text. */
  inline size_t CountLinesContaining(const HostStandIn::StandInHost& host, uint32_t level, const std::string& text)
  {
    const std::vector<std::string> lines = host.GetLogMessages(level);
    return std::count_if(lines.begin(), lines.end(),
                         [&text](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  inline bool HasLineContaining(const HostStandIn::StandInHost& host, uint32_t level, const std::string& text)
  {
    return CountLinesContaining(host, level, text) > 0;
  }

  /** The lines at level that begin with prefix, in order. */
  inline std::vector<std::string> LinesStartingWith(const HostStandIn::StandInHost& host, uint32_t level,
                                                    const std::string& prefix)
  {
    std::vector<std::string> result;
    for (const std::string& line : host.GetLogMessages(level))
    {
      if (line.compare(0, prefix.size(), prefix) == 0)
      {
        result.push_back(line);
      }
    }
    return result;
  }
}
