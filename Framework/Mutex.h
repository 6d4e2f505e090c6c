/**
 * A mutex that clang's lock analysis knows (see ThreadAnnotations.h), over
 * boost::mutex. Take it through MutexLock; Wait() lets its holder sleep until
 * NotifyAll().
 *
 * Thread-safe by nature; not copyable.
 */
#pragma once

#include "ThreadAnnotations.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

namespace Vantiro
{
  class CAPABILITY("mutex") Mutex
  {
  private:
    boost::mutex mutex_;
    boost::condition_variable_any condition_;

  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() ACQUIRE() { mutex_.lock(); }
    void Unlock() RELEASE() { mutex_.unlock(); }

    /** Releases the mutex until NotifyAll() (or a spurious wake-up), then takes it again. */
    void Wait() REQUIRES(this) { condition_.wait(mutex_); }

    void NotifyAll() { condition_.notify_all(); }
  };
}
