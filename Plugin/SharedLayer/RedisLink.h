/**
 * The plug-in's way to Redis for request threads: a small pool of
 * connections, and whether Redis is usable. While Redis is out, commands fail
 * at once without touching the network; only Reconnect, which the shared
 * layer's own thread calls, tries again. The start and the end of each outage
 * are logged once. The answers of every exchange go to the refusals
 * (RedisRefusals), and its time to the metrics, when given.
 *
 * Thread-safe: one mutex guards the idle connections and their count, held
 * only to take or give back a connection (never during an exchange); the
 * state is atomic; the refusals and the counters are safe themselves.
 */
#pragma once

#include "RedisConnection.h"
#include "RedisRefusals.h"
#include "RedisSettings.h"

#include "../../Framework/Mutex.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace VantiroPlugins
{
  class RedisLink
  {
  private:
    RedisSettings settings_;
    unsigned int maximalConnections_;

    Vantiro::Mutex mutex_;
    std::vector<std::unique_ptr<RedisConnection> > idle_ GUARDED_BY(mutex_);
    unsigned int open_ GUARDED_BY(mutex_);   // lent or idle

    std::atomic<bool> up_;

    RedisRefusals* refusals_;
    Metrics::SharedLayerCounters* counters_;

    std::unique_ptr<RedisConnection> Borrow(const RedisConnection::Deadline& deadline);
    void GiveBack(std::unique_ptr<RedisConnection> connection);
    void Discard();

  public:
    /** Does not connect: call Reconnect. Until it succeeds, Redis counts as out without an outage line. */
    RedisLink(const RedisSettings& settings, unsigned int maximalConnections);

    /** The same, telling the answers to refusals and counting in counters (each may be null); both outlive the link. */
    RedisLink(const RedisSettings& settings, unsigned int maximalConnections, RedisRefusals* refusals,
              Metrics::SharedLayerCounters* counters);

    const RedisSettings& GetSettings() const { return settings_; }

    bool IsUp() const { return up_.load(); }

    /**
     * One round trip, opening a connection if need be, within the timeout
     * altogether. False when Redis is out, when every connection is busy
     * (nobody waits), or when the exchange fails (Redis then counts as out).
     */
    bool Execute(std::vector<RedisConnection::Reply>& replies,
                 const std::vector<RedisConnection::Command>& commands);

    bool Execute(RedisConnection::Reply& reply, const RedisConnection::Command& command);

    /** Redis counts as out from now on (logged once per outage). */
    void MarkDown(const std::string& reason);

    /** Opens one connection when Redis is out; true when Redis is usable afterwards. */
    bool Reconnect(std::string& reason);
  };
}
