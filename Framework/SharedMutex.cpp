/*
 * Writers sweep every slot upwards to lock and downwards to unlock.
 */
#include "SharedMutex.h"

#include <atomic>

namespace Vantiro
{
  size_t SharedMutex::GetThreadSlot()
  {
    static std::atomic<size_t> next{0};
    // Relaxed order suffices for handing out numbers; the 17th thread wraps to slot 0.
    thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % SLOTS;
    return slot;
  }


  void SharedMutex::Lock()
  {
    for (size_t i = 0; i < SLOTS; i++)
    {
      slots_[i].mutex.lock();
    }
  }


  void SharedMutex::Unlock()
  {
    for (size_t i = SLOTS; i > 0; i--)
    {
      slots_[i - 1].mutex.unlock();
    }
  }
}
