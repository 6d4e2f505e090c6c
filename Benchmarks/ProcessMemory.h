/**
 * The memory of this process as the kernel counts it, for the benchmarks that
 * report a footprint rather than a time.
 */
#pragma once

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

namespace VantiroBenchmarks
{
  /** The resident bytes now; freed blocks go back to the system first, so that the figure is what is in use. */
  inline size_t ReadResidentBytes()
  {
    malloc_trim(0);

    std::ifstream statm("/proc/self/statm");
    size_t size = 0, resident = 0;
    if (!(statm >> size >> resident))
    {
      throw std::runtime_error("cannot read /proc/self/statm");
    }
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
  }

  /** The most resident bytes the process has had. */
  inline size_t ReadPeakBytes()
  {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
      if (line.compare(0, 6, "VmHWM:") == 0)
      {
        return static_cast<size_t>(std::stoull(line.substr(6))) * 1024;
      }
    }
    throw std::runtime_error("cannot read VmHWM");
  }

  /** bytes as "12.3 MiB". */
  inline std::string Megabytes(double bytes)
  {
    char buffer[32];
    snprintf(buffer, sizeof(buffer), "%.1f MiB", bytes / (1024.0 * 1024.0));
    return buffer;
  }
}
