/*
 * Queues log lines in memory and lets one thread write them out. Both condition variables work
 * with mutex_: queued_ wakes the writer, written_ wakes callers that wait for room or for a flush.
 * Two running byte totals, queued and written, tell Flush when its lines are out.
 */
#include "DevHostLog.h"

#include "../Framework/ControlCharacters.h"

#include <cstdio>
#include <ostream>

namespace HostStandIn
{
  DevHostLog::DevHostLog(std::ostream& stream, uint32_t maxLevel) :
    stream_(stream),
    maxLevel_(maxLevel)
  {
    writer_ = std::thread([this] { WriteQueued(); });
  }


  DevHostLog::~DevHostLog()
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex so that the writer cannot miss it between testing its condition and
      // going to sleep.
      stopping_ = true;
    }
    queued_.notify_one();
    writer_.join();
  }


  void DevHostLog::Write(uint32_t level, const std::string& line)
  {
    if (!IsEnabled(level))
    {
      return;
    }

    std::string text = Vantiro::ControlCharacters::Escape(line);
    text += '\n';

    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The size is tested before the line is added, so the queue can pass the limit by one line,
      // and a line longer than the limit still gets in.
      written_.wait(lock, [this] { return queue_.size() < MAX_QUEUED_BYTES; });
      queue_ += text;
      queuedBytes_ += text.size();
    }
    queued_.notify_one();
  }


  void DevHostLog::Request(const std::string& method, const std::string& path, int status, double milliseconds)
  {
    if (!IsEnabled(LEVEL_INFO))
    {
      return;
    }

    char duration[32];
    snprintf(duration, sizeof(duration), "%.1f ms", milliseconds);
    Write(LEVEL_INFO, "HTTP " + method + " " + path + " -> " + std::to_string(status) + " (" + duration + ")");
  }


  void DevHostLog::PluginLine(uint32_t level, const std::string& message)
  {
    if (IsEnabled(level))
    {
      Write(level, std::string("plugin ") + GetLevelText(level) + ": " + message);
    }
  }


  void DevHostLog::Flush()
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // A fixed target: with 500 bytes queued and 300 written it waits for 500, whatever other
    // threads add meanwhile.
    const uint64_t target = queuedBytes_;
    written_.wait(lock, [this, target] { return writtenBytes_ >= target; });
  }


  void DevHostLog::WriteQueued()
  {
    std::string batch;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;)
    {
      queued_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      if (queue_.empty())
      {
        return;   // stopping, and everything is written
      }

      // Without this, lines already written would go back into the queue with the swap.
      batch.clear();
      batch.swap(queue_);
      lock.unlock();
      written_.notify_all();   // room in the queue

      stream_.write(batch.data(), static_cast<std::streamsize>(batch.size()));
      stream_.flush();

      lock.lock();
      // Counted only after the stream is flushed, so Flush cannot return while its lines are still
      // being written.
      writtenBytes_ += batch.size();
      written_.notify_all();
    }
  }


  const char* DevHostLog::GetLevelText(uint32_t level)
  {
    switch (level)
    {
      case LEVEL_ERROR: return "ERROR";
      case LEVEL_WARNING: return "WARNING";
      case LEVEL_INFO: return "INFO";
      case LEVEL_TRACE: return "TRACE";
      default: return "?";
    }
  }


  bool DevHostLog::ParseLevel(uint32_t& level, const std::string& text)
  {
    for (uint32_t candidate = LEVEL_ERROR; candidate <= LEVEL_TRACE; candidate++)
    {
      if (text == GetLevelText(candidate))
      {
        level = candidate;
        return true;
      }
    }
    return false;
  }
}
