/**
 * The commands that Redis refuses with an error answer, told the way an
 * operator can act on them: out of memory (maxmemory with noeviction), a
 * read-only replica, a missing permission of the Redis user, refused
 * credentials. For each of these kinds, the first refusal is logged once at
 * WARNING with Redis' words; the refusals end when a command that Redis
 * refused that way succeeds after QUIET_PERIOD without such a refusal (so
 * that a Redis that hovers at its maxmemory does not flood the log; refused
 * credentials end with the first connection opened), which is logged once
 * with the number refused meanwhile. Every error answer, and every exchange that failed, is counted
 * by kind in the metrics when they are on.
 *
 * Thread-safe: the kinds being refused are an atomic mask, so that an answer
 * that succeeds costs one load while nothing is refused; the rest of each
 * kind's state is guarded by one mutex, which is never held while logging.
 */
#pragma once

#include "RedisConnection.h"

#include "../Audit/Metrics.h"
#include "../../Framework/Mutex.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace VantiroPlugins
{
  class RedisRefusals
  {
  public:
    typedef Metrics::SharedLayerCounters Counters;

    static constexpr std::chrono::seconds QUIET_PERIOD{ 2 };

    /** The kind of an error answer of Redis, from its first word ("OOM", "READONLY"...). */
    static Counters::Error Classify(const std::string& errorText);

  private:
    struct Episode
    {
      uint64_t refused = 0;     // since the first refusal
      unsigned int commands = 0;  // bits of the commands refused
      std::chrono::steady_clock::time_point last;   // the latest refusal
    };

    std::string where_;
    Counters* counters_;

    std::atomic<unsigned int> refusing_;   // bits of the kinds that Redis refuses now

    Vantiro::Mutex mutex_;
    Episode episodes_[Counters::Error_OtherRefusal] GUARDED_BY(mutex_);

    void Refused(Counters::Error kind, const std::string& command, const std::string& errorText);
    void Accepted(const std::string& command);

  public:
    /** where: Redis as log lines show it; counters: null when the metrics are off. */
    RedisRefusals(const std::string& where, Counters* counters);

    /** The answer of Redis to one command (its name first, as sent). */
    void Observe(const std::string& command, const RedisConnection::Reply& reply);

    /** The set-up of a new connection (its AUTH): refused when reason holds Redis' error answer. */
    void ObserveConnection(bool opened, const std::string& reason);

    /** An error answer that is told elsewhere (the subscription's): counted only. */
    void Count(const std::string& errorText);

    /** An exchange without an answer: counted only. */
    void CountFailure();

    /** Some commands are refused now. */
    bool IsRefusing() const { return refusing_.load(std::memory_order_relaxed) != 0; }
  };
}
