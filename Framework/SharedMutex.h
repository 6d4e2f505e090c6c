/**
 * A readers-writer mutex (std::shared_mutex) that clang's lock analysis
 * knows (see ThreadAnnotations.h): many holders of the shared lock
 * (ReaderLock) or one of the exclusive lock (WriterLock).
 *
 * Thread-safe by nature; not copyable.
 */
#pragma once

#include "ThreadAnnotations.h"

#include <shared_mutex>

namespace Vantiro
{
  class CAPABILITY("shared mutex") SharedMutex
  {
  private:
    std::shared_mutex mutex_;

  public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void Lock() ACQUIRE() { mutex_.lock(); }
    void Unlock() RELEASE() { mutex_.unlock(); }
    void LockShared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
    void UnlockShared() RELEASE_SHARED() { mutex_.unlock_shared(); }
  };
}
