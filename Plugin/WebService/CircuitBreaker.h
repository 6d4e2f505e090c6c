/**
 * Fail-fast for one web service (one scheme, host and port). After an
 * exchange with it fails at the transport level (refused, timed out), new
 * exchanges are refused at once for a short time (the window) instead of each
 * waiting its own timeout; after that time one exchange, the probe, is let
 * through, while the others are still refused, and one more each window after
 * the last probe was sent, whether that one has ended or not: so once the
 * service answers again, an exchange asks it within one window even when its
 * timeout is longer. An exchange that gets any HTTP answer ends the failing
 * state; an exchange that ended for a reason of its own (Outcome_Inconclusive)
 * neither starts nor ends it. A fail-fast time of 0 turns all of this off:
 * every exchange is let through.
 *
 * News of the service is taken in the order in which the exchanges started:
 * a failure starts the failing state only when no exchange that started later
 * has been answered, and none started before the state last ended; so that
 * once a slowed service answers normally again, the exchanges still waiting
 * on its slow answers neither start the failing state again nor make it last.
 * While failing, only the probes' failures count, and an answer ends it when
 * it comes from a probe or from an exchange that started after the one whose
 * failure started it.
 *
 * Log lines: one WARNING when the failing state starts; while it lasts, one
 * WARNING per window (when a probe is let through) with the number of
 * exchanges refused since the last such line, and the last count when it
 * ends; one INFO when it ends.
 *
 * Shared between host threads: one mutex guards the state; nothing is
 * logged and nothing else is called while it is held.
 */
#pragma once

#include "../../Framework/Mutex.h"

#include <chrono>
#include <cstdint>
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

    /** What Enter gives an exchange that it lets through, to hand back to Leave. */
    struct Ticket
    {
      uint64_t order = 0;     // the exchanges let through are numbered from 1 as they start
      bool isProbe = false;
    };

  private:
    const std::string name_;
    const std::chrono::milliseconds failFastDuration_;
    const ClockFunction clock_;

    Vantiro::Mutex mutex_;
    bool failing_ GUARDED_BY(mutex_);
    Clock::time_point retryAt_ GUARDED_BY(mutex_);    // when the next probe may go
    uint64_t lastProbe_ GUARDED_BY(mutex_);           // the order of the last probe let through
    uint64_t started_ GUARDED_BY(mutex_);         // the order of the last exchange let through
    uint64_t failureAfter_ GUARDED_BY(mutex_);    // a failure starts the failing state only after this order
    uint64_t failedOrder_ GUARDED_BY(mutex_);     // the exchange whose failure started or kept the state
    uint64_t refused_ GUARDED_BY(mutex_);         // since the last count was logged
    Clock::time_point countedSince_ GUARDED_BY(mutex_);

    void LogRefused(uint64_t refused, Clock::duration during) const;

  public:
    /** name (the service's origin) appears in the log lines. */
    CircuitBreaker(const std::string& name,
                   std::chrono::milliseconds failFastDuration,
                   const ClockFunction& clock = ClockFunction());

    CircuitBreaker(const CircuitBreaker&) = delete;
    CircuitBreaker& operator=(const CircuitBreaker&) = delete;

    /** Whether an exchange may start now; when it may, ticket is to be handed to Leave once it
     *  ends (ticket.isProbe tells whether it is the probe). A refusal is counted. */
    bool Enter(Ticket& ticket);

    /** Reports how an exchange that Enter let through ended. */
    void Leave(const Ticket& ticket, Outcome outcome);

    bool IsFailing();

    /** "scheme://host:port" of a URL, without user information; the URL itself
     *  when it has no scheme. */
    static std::string GetOrigin(const std::string& url);
  };
}
