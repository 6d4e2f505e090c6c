/**
 * A readers-writer mutex for read-mostly data that clang's lock analysis
 * knows (see ThreadAnnotations.h): many holders of the shared lock
 * (ReaderLock) or one of the exclusive lock (WriterLock). Readers on
 * different threads write different cache lines: the lock is a set of slots,
 * each a std::shared_mutex on a line of its own, and a thread takes the shared
 * lock of its own slot only (threads get the slots in turn), so hits on many
 * threads do not bounce one lock word between processors. The exclusive lock
 * takes every slot, always in the same order, so it costs one lock per slot:
 * keep it for changes, which are rare next to reads.
 *
 * Thread-safe by nature; not copyable.
 */
#pragma once

#include "ThreadAnnotations.h"

#include <cstddef>
#include <shared_mutex>

namespace Vantiro
{
  class CAPABILITY("shared mutex") SharedMutex
  {
  private:
    static const size_t SLOTS = 16;

    struct alignas(64) Slot
    {
      std::shared_mutex mutex;
    };

    Slot slots_[SLOTS];

    /** The slot of the calling thread, the same for all its life. */
    static size_t GetThreadSlot();

  public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void Lock() ACQUIRE();
    void Unlock() RELEASE();
    /** Returns the slot taken, which UnlockShared gives back. */
    size_t LockShared() ACQUIRE_SHARED()
    {
      const size_t slot = GetThreadSlot();
      slots_[slot].mutex.lock_shared();
      return slot;
    }

    void UnlockShared(size_t slot) RELEASE_SHARED() { slots_[slot].mutex.unlock_shared(); }
  };
}
