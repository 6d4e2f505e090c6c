/**
 * Holds a SharedMutex shared for its scope, in a form that clang's lock
 * analysis follows. The exclusive counterpart is WriterLock.
 */
#pragma once

#include "SharedMutex.h"

namespace Vantiro
{
  class SCOPED_CAPABILITY ReaderLock
  {
  private:
    SharedMutex& mutex_;

  public:
    explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.LockShared(); }
    ~ReaderLock() RELEASE() { mutex_.UnlockShared(); }

    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;
  };
}
