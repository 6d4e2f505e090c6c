/**
 * Fail-fast for one web service (one scheme, host and port). After an
 * exchange with it fails at the transport level (refused, timed out), new
 * exchanges are refused at once for a short time instead of each waiting its
 * own timeout; after that time one exchange at a time, the probe, is let
 * through, while the others are still refused. An exchange that gets any
 * HTTP answer ends the failing state; an exchange that ended for a reason of
 * its own (Outcome_Inconclusive) neither starts nor ends it. One WARNING is
 * logged when the failing state starts and one INFO when it ends. A fail-fast
 * time of 0 turns all of this off: every exchange is let through.
 *
 * Shared between host threads: one mutex guards the state; nothing is
 * logged and nothing else is called while it is held.
 */
#pragma once

#include "../../Framework/Mutex.h"

#include <chrono>
#include <functional>
#include <string>

namespace VantiroPlugins
{
  class CircuitBreaker
  {
  public:
    typedef std::chrono::steady_clock Clock;
    typedef std::function<Clock::time_point()> ClockFunction;

    enum Outcome
    {
      Outcome_Answered,          // an HTTP answer came back, whatever its status or body
      Outcome_TransportFailure,  // no answer: refused, timed out, connection lost
      Outcome_NotSent,           // failed before anything was sent (nothing learnt)
      Outcome_Inconclusive       // says nothing of the service: cut short by the calling request's own
                                 // deadline, a redirection refused or looping, an answer too large
    };

  private:
    const std::string name_;
    const std::chrono::milliseconds failFastDuration_;
    const ClockFunction clock_;

    Vantiro::Mutex mutex_;
    bool failing_ GUARDED_BY(mutex_);
    bool probing_ GUARDED_BY(mutex_);
    Clock::time_point retryAt_ GUARDED_BY(mutex_);

  public:
    /** name (the service's origin) appears in the log lines. */
    CircuitBreaker(const std::string& name,
                   std::chrono::milliseconds failFastDuration,
                   const ClockFunction& clock = ClockFunction());

    CircuitBreaker(const CircuitBreaker&) = delete;
    CircuitBreaker& operator=(const CircuitBreaker&) = delete;

    /** Whether an exchange may start now; isProbe tells whether it is the probe,
     *  which must then be reported with Leave. */
    bool Enter(bool& isProbe);

    /** Reports how an exchange that Enter let through ended. */
    void Leave(bool isProbe, Outcome outcome);

    bool IsFailing();

    /** "scheme://host:port" of a URL, without user information; the URL itself
     *  when it has no scheme. */
    static std::string GetOrigin(const std::string& url);
  };
}
