/*
 * Gates the exchanges with one web service. Enter decides under the mutex whether an exchange may
 * go and gives it a numbered ticket; the caller runs the exchange with the mutex released, then
 * passes the ticket and the outcome to Leave, which moves the state. Because results can come back
 * out of order, Leave compares ticket numbers, not arrival times. Both copy the counts they want
 * to log into locals and write the lines after unlocking.
 */
#include "CircuitBreaker.h"

#include "../../Framework/MutexLock.h"

#include "../../Framework/Logging.h"

namespace VantiroPlugins
{
  // retryAt_ and countedSince_ get no value here: they are read only while failing_ is true, and
  // Leave sets both when it turns failing_ on.
  CircuitBreaker::CircuitBreaker(const std::string& name,
                                 std::chrono::milliseconds failFastDuration,
                                 const ClockFunction& clock) :
    name_(name),
    failFastDuration_(failFastDuration),
    clock_(clock ? clock : ClockFunction([] { return Clock::now(); })),
    failing_(false),
    lastProbe_(0),
    started_(0),
    failureAfter_(0),
    failedOrder_(0),
    refused_(0)
  {
  }


  void CircuitBreaker::LogRefused(uint64_t refused, Clock::duration during) const
  {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(during).count();
    LOG(WARNING) << "Authorization plugin: the web service at " << name_ << " still fails fast: "
                 << refused << (refused == 1 ? " exchange" : " exchanges") << " refused in the last "
                 << milliseconds / 1000.0 << " s";
  }


  bool CircuitBreaker::Enter(Ticket& ticket)
  {
    // A reused ticket must not keep an earlier order or probe mark; a refused exchange is left
    // with order 0.
    ticket = Ticket();

    if (failFastDuration_.count() <= 0)
    {
      return true;
    }

    uint64_t refused = 0;
    Clock::duration during = Clock::duration::zero();

    {
      Vantiro::MutexLock lock(mutex_);

      if (!failing_)
      {
        ticket.order = ++started_;
        return true;
      }

      const Clock::time_point now = clock_();
      if (now < retryAt_)
      {
        refused_++;
        return false;
      }

      ticket.isProbe = true;
      ticket.order = ++started_;
      lastProbe_ = ticket.order;
      // Moved forward before the mutex is released, so threads arriving during this window are
      // refused instead of probing too.
      retryAt_ = now + failFastDuration_;   // the next probe, whether this one has ended or not

      // One line per window: the probe ends it
      refused = refused_;
      during = now - countedSince_;
      refused_ = 0;
      countedSince_ = now;
    }

    if (refused > 0)
    {
      LogRefused(refused, during);
    }

    return true;
  }


  void CircuitBreaker::Leave(const Ticket& ticket, Outcome outcome)
  {
    if (failFastDuration_.count() <= 0)
    {
      return;
    }

    bool started = false;
    bool ended = false;
    uint64_t refused = 0;
    Clock::duration during = Clock::duration::zero();

    {
      Vantiro::MutexLock lock(mutex_);

      switch (outcome)
      {
        case Outcome_Answered:
          // Keeps the highest answered order: once exchange 7 is answered, a late failure of
          // exchange 5 no longer counts.
          if (ticket.order > failureAfter_)
          {
            failureAfter_ = ticket.order;
          }

          if (failing_ &&
              (ticket.isProbe || ticket.order > failedOrder_))
          {
            failing_ = false;
            ended = true;

            // What is still under way started before this answer: its failures are old news
            failureAfter_ = started_;

            refused = refused_;
            during = clock_() - countedSince_;
            refused_ = 0;
          }
          break;

        case Outcome_TransportFailure:
          if (!failing_)
          {
            if (ticket.order > failureAfter_)
            {
              const Clock::time_point now = clock_();
              failing_ = true;
              started = true;
              failedOrder_ = ticket.order;
              retryAt_ = now + failFastDuration_;
              refused_ = 0;
              countedSince_ = now;
            }
          }
          else if (ticket.isProbe)
          {
            // If exchange 5 started the state and probe 9 fails, a late answer to ordinary
            // exchange 7 no longer ends it.
            failedOrder_ = ticket.order;   // the next probe leaves when its window ends
          }
          break;

        default:
          // Only the latest probe may reopen the gate; an older one ending now would cut short the
          // window of the probe sent after it.
          if (failing_ &&
              ticket.isProbe &&
              ticket.order == lastProbe_)
          {
            retryAt_ = clock_();   // it taught nothing: the next exchange probes at once
          }
          break;
      }
    }

    if (started)
    {
      LOG(WARNING) << "Authorization plugin: the web service at " << name_
                   << " does not answer; for " << failFastDuration_.count() / 1000.0
                   << " s new exchanges with it fail at once, then one at a time checks whether it is back";
    }
    else if (ended)
    {
      if (refused > 0)
      {
        LogRefused(refused, during);
      }
      LOG(INFO) << "Authorization plugin: the web service at " << name_ << " answers again";
    }
  }


  bool CircuitBreaker::IsFailing()
  {
    Vantiro::MutexLock lock(mutex_);
    return failing_;
  }


  std::string CircuitBreaker::GetOrigin(const std::string& url)
  {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos)
    {
      return url;
    }

    const size_t authorityStart = scheme + 3;
    // The authority ends at the first of these characters, so an "@" in the path or query is not
    // taken for user information.
    size_t authorityEnd = url.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos)
    {
      authorityEnd = url.size();
    }

    std::string authority = url.substr(authorityStart, authorityEnd - authorityStart);

    // The last "@" is the separator, so user information that itself contains one is removed
    // whole.
    const size_t at = authority.rfind('@');
    if (at != std::string::npos)
    {
      authority = authority.substr(at + 1);
    }

    return url.substr(0, authorityStart) + authority;
  }
}
