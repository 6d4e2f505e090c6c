/**
 * The dev host's console log: one line per HTTP request (method, path,
 * status, time) and one per log line of the plug-in (with its level), the
 * lines above the log's level left out. Lines go to one stream, whole, in
 * the order they are written, with their control characters escaped
 * (Framework/ControlCharacters): a request path or a plug-in message cannot
 * start a line of its own.
 *
 * A caller formats its line and queues it; the log's writer thread writes
 * what is queued to the stream, a batch at a time, so that a slow console
 * does not hold the HTTP threads (a caller waits only while more than
 * MAX_QUEUED_BYTES wait for the console). Flush() waits until all that was
 * queued before it is written; the destructor writes what is left.
 *
 * Thread-safe: one mutex guards the queue, held only to append a line or to
 * take a batch; the stream is written by the writer thread alone.
 */
#pragma once

#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <thread>

namespace HostStandIn
{
  class DevHostLog
  {
  public:
    // The plug-in's levels (LogLine::level)
    static constexpr uint32_t LEVEL_ERROR = 0;
    static constexpr uint32_t LEVEL_WARNING = 1;
    static constexpr uint32_t LEVEL_INFO = 2;
    static constexpr uint32_t LEVEL_TRACE = 3;

    static constexpr size_t MAX_QUEUED_BYTES = 1024 * 1024;

    /** Writes to stream the lines of level up to maxLevel. */
    explicit DevHostLog(std::ostream& stream, uint32_t maxLevel = LEVEL_TRACE);
    ~DevHostLog();

    DevHostLog(const DevHostLog&) = delete;
    DevHostLog& operator=(const DevHostLog&) = delete;

    /** A level above TRACE (none of the plug-in's) is written as often as TRACE. */
    bool IsEnabled(uint32_t level) const { return (level < LEVEL_TRACE ? level : LEVEL_TRACE) <= maxLevel_; }

    void Write(uint32_t level, const std::string& line);
    void Request(const std::string& method, const std::string& path, int status, double milliseconds);  // INFO
    void PluginLine(uint32_t level, const std::string& message);

    /** Returns once the lines queued before the call are written to the stream. */
    void Flush();

    static const char* GetLevelText(uint32_t level);

    /** The level of "ERROR", "WARNING", "INFO" or "TRACE"; false for any other text. */
    static bool ParseLevel(uint32_t& level, const std::string& text);

  private:
    std::ostream& stream_;
    const uint32_t maxLevel_;

    std::mutex mutex_;
    std::condition_variable queued_;    // lines to write, or stopping
    std::condition_variable written_;   // a batch was written
    std::string queue_;                 // whole lines, each ending with "\n"
    uint64_t queuedBytes_ = 0;          // since construction
    uint64_t writtenBytes_ = 0;
    bool stopping_ = false;
    std::thread writer_;

    void WriteQueued();
  };
}
