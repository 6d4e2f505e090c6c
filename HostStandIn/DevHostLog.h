/**
 * The dev host's console log: one line per HTTP request (method, path,
 * status, time) and one per log line of the plug-in (with its level).
 * Lines go to one stream, whole, in the order they are written, with their
 * control characters escaped (Framework/ControlCharacters): a request path
 * or a plug-in message cannot start a line of its own.
 *
 * Thread-safe: a mutex serialises the writes (the HTTP worker threads and
 * the plug-in log at the same time).
 */
#pragma once

#include <iosfwd>
#include <mutex>
#include <string>

namespace HostStandIn
{
  class DevHostLog
  {
  public:
    explicit DevHostLog(std::ostream& stream);

    void Write(const std::string& line);
    void Request(const std::string& method, const std::string& path, int status, double milliseconds);
    void PluginLine(uint32_t level, const std::string& message);

    static const char* GetLevelText(uint32_t level);

  private:
    std::mutex mutex_;
    std::ostream& stream_;
  };
}
