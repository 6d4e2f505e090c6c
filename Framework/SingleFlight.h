/**
 * Merges concurrent identical reads: when several threads need the answer for
 * the same key at the same moment, the first one runs the read and the others
 * wait for its answer instead of running it again. A read that raises is not
 * shared: its caller gets the exception and each waiter then runs the read
 * itself (one after the other, since each again merges the others), so a
 * failure is met, and reported, by every caller as if it had been alone.
 *
 * Thread-safe: one mutex guards the table of running reads; it is never held
 * while a read runs. Nothing is remembered once a read has ended: a caller
 * that must not read twice what a finished read stored checks its cache again
 * inside the read.
 */
#pragma once

#include "MutexLock.h"

#include <map>
#include <memory>
#include <string>

namespace Vantiro
{
  template <typename Result>
  class SingleFlight
  {
  private:
    struct Flight
    {
      bool done = false;    // guarded by the table's mutex
      bool failed = false;  // guarded by the table's mutex
      Result result;
    };

    Mutex mutex_;   // its condition tells the waiters that a read has ended
    std::map<std::string, std::shared_ptr<Flight> > flights_ GUARDED_BY(mutex_);

    void Finish(const std::string& key, const std::shared_ptr<Flight>& flight, bool failed)
    {
      {
        MutexLock lock(mutex_);
        flight->done = true;
        flight->failed = failed;
        flights_.erase(key);
      }
      mutex_.NotifyAll();
    }

  public:
    SingleFlight() = default;
    SingleFlight(const SingleFlight&) = delete;
    SingleFlight& operator=(const SingleFlight&) = delete;

    /** The answer of read() for key, run by this thread or by another one that was already running it. */
    template <typename Read>
    Result Run(const std::string& key, Read read)
    {
      for (;;)
      {
        std::shared_ptr<Flight> flight;

        {
          MutexLock lock(mutex_);
          typename std::map<std::string, std::shared_ptr<Flight> >::iterator found = flights_.find(key);
          if (found == flights_.end())
          {
            flight = std::make_shared<Flight>();
            flights_.emplace(key, flight);
          }
          else
          {
            flight = found->second;
            while (!flight->done)
            {
              mutex_.Wait();
            }
            if (!flight->failed)
            {
              return flight->result;
            }
            // The read raised: run it again, from this thread or behind another waiter
            continue;
          }
        }

        // This thread runs the read
        try
        {
          flight->result = read();
        }
        catch (...)
        {
          Finish(key, flight, true);
          throw;
        }

        Finish(key, flight, false);
        return flight->result;
      }
    }
  };
}
