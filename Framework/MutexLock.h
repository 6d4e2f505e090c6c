/**
 * Holds a Mutex for its scope, in a form that clang's lock analysis follows.
 */
#pragma once

#include "Mutex.h"

namespace Vantiro
{
  class SCOPED_CAPABILITY MutexLock
  {
  private:
    Mutex& mutex_;

  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~MutexLock() RELEASE() { mutex_.Unlock(); }

    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;
  };
}
