/**
 * Merges concurrent identical loads: the first caller of Run for a key (the
 * leader) runs its load, and the callers that come for the same key while it
 * runs wait for it and get its result instead of loading again. Once the load
 * has ended the key is forgotten and the next caller loads again, so a load
 * stores its result where the next caller looks first (and looks there again
 * itself, for a result stored just before it began).
 *
 * The leader gets the exception that its load raises; what the waiters get is
 * chosen for each table (SingleFlightFailure):
 * - Shared: the same exception, so that a failing remote service is not asked
 *   again by every waiter, one after the other;
 * - Retried: nothing; each runs the load again (merged again with the other
 *   waiters), so that every caller meets and reports the failure as if it had
 *   been alone.
 *
 * A waiter waits without limit, or, through the Run that takes a timeout, for
 * at most that timeout or what the table's WaitBudget allows it, then gives up.
 *
 * Thread-safe: one mutex guards the table of running loads and each load has
 * its own, on which its waiters sleep; no lock is held while a load runs.
 */
#pragma once

#include "MutexLock.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace Vantiro
{
  /** What the waiters of a load get when the load raises. */
  enum SingleFlightFailure
  {
    SingleFlightFailure_Shared,   // the leader's exception
    SingleFlightFailure_Retried   // a load of their own, merged among them
  };


  template <typename Result>
  class SingleFlight
  {
  public:
    /**
     * Asked once by a caller that is about to wait (never by a leader), with
     * the timeout given to Run: sets how long it may wait; false gives up at once.
     */
    typedef std::function<bool(std::chrono::milliseconds& allowed, std::chrono::milliseconds timeout)> WaitBudget;

  private:
    typedef std::chrono::steady_clock Clock;

    struct Flight
    {
      size_t callers = 1;  // guarded by the table's mutex
      Mutex mutex;         // its condition tells the waiters that the load has ended
      bool finished GUARDED_BY(mutex) = false;
      std::exception_ptr error GUARDED_BY(mutex);
      Result result;       // written by the leader before finished, read after it
    };

    const SingleFlightFailure failure_;
    const WaitBudget budget_;
    Mutex mutex_;  // its condition tells AwaitCallers that a caller has come
    std::unordered_map<std::string, std::shared_ptr<Flight> > flights_ GUARDED_BY(mutex_);

    /** The flight that runs for key, joined, or a new one that the caller leads. */
    std::shared_ptr<Flight> Join(bool& isLeader, const std::string& key)
    {
      std::shared_ptr<Flight> flight;

      {
        MutexLock lock(mutex_);
        std::shared_ptr<Flight>& slot = flights_[key];
        isLeader = (slot == nullptr);
        if (isLeader)
        {
          slot = std::make_shared<Flight>();
        }
        else
        {
          slot->callers++;
        }
        flight = slot;
      }

      mutex_.NotifyAll();
      return flight;
    }

    void Finish(const std::string& key, Flight& flight, const std::exception_ptr& error)
    {
      {
        MutexLock lock(mutex_);
        flights_.erase(key);
      }

      {
        MutexLock lock(flight.mutex);
        flight.finished = true;
        flight.error = error;
      }
      flight.mutex.NotifyAll();
    }

    /** False when the caller gave up waiting; timeout null: no limit. */
    template <typename Load>
    bool RunOrWait(Result& result, const std::string& key, const std::chrono::milliseconds* timeout, Load& load)
    {
      bool hasDeadline = false;
      Clock::time_point deadline;

      for (;;)
      {
        bool isLeader = false;
        const std::shared_ptr<Flight> flight = Join(isLeader, key);

        if (isLeader)
        {
          try
          {
            flight->result = load();
          }
          catch (...)
          {
            Finish(key, *flight, std::current_exception());
            throw;
          }

          Finish(key, *flight, nullptr);
          result = flight->result;
          return true;
        }

        if (timeout != nullptr &&
            !hasDeadline)
        {
          std::chrono::milliseconds allowed = *timeout;
          if (budget_ &&
              !budget_(allowed, *timeout))
          {
            return false;
          }

          deadline = Clock::now() + allowed;
          hasDeadline = true;
        }

        std::exception_ptr error;

        {
          MutexLock lock(flight->mutex);
          while (!flight->finished)
          {
            if (timeout == nullptr)
            {
              flight->mutex.Wait();
            }
            else
            {
              const Clock::time_point now = Clock::now();
              if (now >= deadline)
              {
                return false;
              }
              flight->mutex.WaitFor(deadline - now);
            }
          }
          error = flight->error;
        }

        if (!error)
        {
          result = flight->result;
          return true;
        }

        if (failure_ == SingleFlightFailure_Shared)
        {
          std::rethrow_exception(error);
        }

        // Retried: run the load again, from this thread or behind another waiter
      }
    }

  public:
    explicit SingleFlight(SingleFlightFailure failure, WaitBudget budget = WaitBudget()) :
      failure_(failure),
      budget_(std::move(budget))
    {
    }

    SingleFlight(const SingleFlight&) = delete;
    SingleFlight& operator=(const SingleFlight&) = delete;

    /** The result of load() for key, run by this thread or by the caller that was already running it. */
    template <typename Load>
    Result Run(const std::string& key, Load load)
    {
      Result result;
      RunOrWait(result, key, nullptr, load);
      return result;
    }

    /** The same, but a waiter waits at most for timeout (or what the budget allows): false when it gave up. */
    template <typename Load>
    bool Run(Result& result, const std::string& key, std::chrono::milliseconds timeout, Load load)
    {
      return RunOrWait(result, key, &timeout, load);
    }

    /** Blocks until count callers, the leader among them, share the load that runs for key (for tests:
     *  the load must be held back until then). */
    void AwaitCallers(const std::string& key, size_t count)
    {
      MutexLock lock(mutex_);
      for (;;)
      {
        typename std::unordered_map<std::string, std::shared_ptr<Flight> >::const_iterator found = flights_.find(key);
        if (found != flights_.end() &&
            found->second->callers >= count)
        {
          return;
        }
        mutex_.Wait();
      }
    }
  };
}
