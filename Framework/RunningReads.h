/**
 * Tells a thread when the reads that were running as it looked have ended,
 * so that it can find what they stored instead of asking for it again. A
 * reader marks its read with a Scope for as long as it runs, under a group
 * (a kind of resource, say); WaitForRunning(group) returns once every read of
 * that group that had begun before the call has ended. Reads that begin later
 * do not hold it up, so a waiter waits at most as long as the longest of them.
 *
 * A read must not wait inside its own Scope for reads of its own group (it
 * would wait for itself). Thread-safe: one mutex guards the table of running
 * reads; it is never held while a read runs.
 */
#pragma once

#include "MutexLock.h"

#include <cstdint>
#include <map>
#include <set>

namespace Vantiro
{
  class RunningReads
  {
  private:
    Mutex mutex_;   // its condition tells the waiters that a read has ended
    uint64_t next_ GUARDED_BY(mutex_) = 0;
    std::map<int, std::set<uint64_t> > running_ GUARDED_BY(mutex_);   // group -> tickets of its running reads

    uint64_t Begin(int group);
    void End(int group, uint64_t ticket);

  public:
    RunningReads() = default;
    RunningReads(const RunningReads&) = delete;
    RunningReads& operator=(const RunningReads&) = delete;

    /** One read of group, running from construction to destruction. */
    class Scope
    {
    private:
      RunningReads& reads_;
      int group_;
      uint64_t ticket_;

    public:
      Scope(RunningReads& reads, int group) :
        reads_(reads),
        group_(group),
        ticket_(reads.Begin(group))
      {
      }

      ~Scope()
      {
        reads_.End(group_, ticket_);
      }

      Scope(const Scope&) = delete;
      Scope& operator=(const Scope&) = delete;
    };

    /** Returns once the reads of group that were running at the call have all ended. */
    void WaitForRunning(int group);
  };
}
