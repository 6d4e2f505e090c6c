/**
 * Holds a SharedMutex exclusively for its scope, in a form that clang's lock
 * analysis follows. The shared counterpart is ReaderLock.
 */
#pragma once

#include "SharedMutex.h"

namespace Vantiro
{
  class SCOPED_CAPABILITY WriterLock
  {
  private:
    SharedMutex& mutex_;

  public:
    explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~WriterLock() RELEASE() { mutex_.Unlock(); }

    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
  };
}
