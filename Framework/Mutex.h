/**
 * A mutex that clang's lock analysis knows (see ThreadAnnotations.h). Take it
 * through MutexLock; its holder may sleep on its condition (Wait, WaitFor)
 * until another thread calls NotifyAll(). Waiters re-check what they wait
 * for: a wake-up may be spurious or meant for another waiter.
 *
 * Thread-safe by nature; not copyable.
 */
#pragma once

#include "ThreadAnnotations.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Vantiro
{
  class CAPABILITY("mutex") Mutex
  {
  private:
    std::mutex mutex_;
    std::condition_variable_any condition_;

  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() ACQUIRE() { mutex_.lock(); }
    void Unlock() RELEASE() { mutex_.unlock(); }

    /** Releases the mutex until NotifyAll() (or a spurious wake-up), then takes it again. */
    void Wait() REQUIRES(this) { condition_.wait(mutex_); }

    /** The same, for at most timeout; false when the time ran out. */
    template <typename Rep, typename Period>
    bool WaitFor(const std::chrono::duration<Rep, Period>& timeout) REQUIRES(this)
    {
      return condition_.wait_for(mutex_, timeout) == std::cv_status::no_timeout;
    }

    void NotifyAll() { condition_.notify_all(); }
  };
}
