/**
 * A clock that tests move by hand, for the caches' clock seam: it starts at a
 * fixed local time and only moves when Advance is called. Thread-safe (one
 * mutex), so caches used from several threads may read it.
 */
#pragma once

#include "Plugin/Caches/MemoryCache.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <mutex>

class ManualClock
{
private:
  mutable std::mutex mutex_;
  boost::posix_time::ptime now_;

public:
  ManualClock() :
    now_(boost::posix_time::time_from_string("2026-03-01 12:00:00"))
  {
  }

  boost::posix_time::ptime Now() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }

  /** Negative values move the clock back. */
  void Advance(long seconds)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += boost::posix_time::seconds(seconds);
  }

  /** The seam to give to MemoryCache; the clock must outlive the caches that use it. */
  VantiroPlugins::MemoryCache::Clock AsClock()
  {
    return [this]() { return Now(); };
  }
};
