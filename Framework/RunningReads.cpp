/*
 * Tickets from one counter order the reads, so a waiter compares the lowest ticket running in its
 * group with the counter as it stood at its call.
 */
#include "RunningReads.h"

namespace Vantiro
{
  uint64_t RunningReads::Begin(int group)
  {
    MutexLock lock(mutex_);
    const uint64_t ticket = next_++;
    running_[group].insert(ticket);
    return ticket;
  }


  void RunningReads::End(int group, uint64_t ticket)
  {
    {
      MutexLock lock(mutex_);
      std::map<int, std::set<uint64_t> >::iterator found = running_.find(group);
      if (found != running_.end())
      {
        found->second.erase(ticket);
        // An emptied set must go, because WaitForRunning dereferences begin() of the set it finds.
        if (found->second.empty())
        {
          running_.erase(found);
        }
      }
    }

    mutex_.NotifyAll();
  }


  void RunningReads::WaitForRunning(int group)
  {
    MutexLock lock(mutex_);
    // With tickets 3 and 5 running and next_ at 6, both are waited for; ticket 6 is not.
    const uint64_t limit = next_;

    for (;;)
    {
      std::map<int, std::set<uint64_t> >::const_iterator found = running_.find(group);
      if (found == running_.end() ||
          *found->second.begin() >= limit)
      {
        return;
      }

      mutex_.Wait();
    }
  }
}
