/**
 * Merges identical concurrent loads: the first caller of Run for a key (the
 * leader) runs its load, the callers that come for the same key while it runs
 * wait for it and get its result, or the exception it raised. Once the load
 * is done the key is forgotten: the next caller loads again, so the leader
 * stores its result where the next caller looks before it is forgotten.
 *
 * Waiting counts as an exchange of the waiter's request (RequestDeadline): it
 * waits at most for what is left of the request's time, or for waitTimeout
 * when it is the request's first exchange, and then gives up, as an exchange
 * that is not attempted.
 *
 * Unlike Vantiro::SingleFlight (host reads, where each waiter retries a failed
 * read), a failure is shared too: a web service that fails is not asked again
 * by every waiter, one after the other.
 *
 * Thread-safe: one mutex guards the table of running loads and each load has
 * its own; the load itself runs with no lock held.
 */
#pragma once

#include "RequestDeadline.h"

#include "../Framework/MutexLock.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace VantiroPlugins
{
  template <typename Result>
  class MergedLoads
  {
  private:
    struct Load
    {
      size_t callers = 1;  // guarded by the table's mutex
      Vantiro::Mutex mutex;
      bool finished GUARDED_BY(mutex) = false;
      Result result;
      std::exception_ptr error;
    };

    Vantiro::Mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Load> > running_ GUARDED_BY(mutex_);

    void Finish(const std::string& key, const std::shared_ptr<Load>& load)
    {
      {
        Vantiro::MutexLock lock(mutex_);
        running_.erase(key);
      }

      Vantiro::MutexLock lock(load->mutex);
      load->finished = true;
      load->mutex.NotifyAll();
    }

  public:
    /** How many callers share the load that runs for key (0: none runs). */
    size_t CountCallers(const std::string& key)
    {
      Vantiro::MutexLock lock(mutex_);
      auto found = running_.find(key);
      return (found == running_.end() ? 0 : found->second->callers);
    }

    /** False only for a waiter whose time ran out before the leader was done. */
    bool Run(Result& result,
             const std::string& key,
             std::chrono::milliseconds waitTimeout,
             const std::function<Result()>& load)
    {
      std::shared_ptr<Load> running;
      bool isLeader = false;

      {
        Vantiro::MutexLock lock(mutex_);
        std::shared_ptr<Load>& slot = running_[key];
        if (slot.get() == nullptr)
        {
          slot = std::make_shared<Load>();
          isLeader = true;
        }
        else
        {
          slot->callers++;
        }
        running = slot;
      }

      if (isLeader)
      {
        try
        {
          running->result = load();
        }
        catch (...)
        {
          running->error = std::current_exception();
          Finish(key, running);
          throw;
        }

        Finish(key, running);
        result = running->result;
        return true;
      }

      std::chrono::milliseconds allowed;
      if (!RequestDeadline::Reserve(allowed, waitTimeout))
      {
        return false;
      }

      {
        Vantiro::MutexLock lock(running->mutex);
        const auto until = std::chrono::steady_clock::now() + allowed;
        while (!running->finished)
        {
          const auto now = std::chrono::steady_clock::now();
          if (now >= until)
          {
            return false;
          }
          running->mutex.WaitFor(until - now);
        }
      }

      if (running->error)
      {
        std::rethrow_exception(running->error);
      }

      result = running->result;
      return true;
    }
  };
}
