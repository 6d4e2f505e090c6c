/**
 * The counters behind the route "/auth/metrics" and the health route, and
 * their Prometheus text: decisions by outcome and reason with a latency
 * histogram, the counters of each cache, the web-service exchanges by kind
 * and outcome with a latency histogram per kind, the host REST calls, and
 * the decision log's lines, and the shared layer's exchanges with Redis and
 * its state. Built by the start-up wiring when the options ask
 * for it and owned by the Authorizer; what counts is handed a pointer to it
 * (null when the metrics are off, so that every hook costs one test).
 *
 * Thread-safe without locks: every counter is an atomic bumped with relaxed
 * ordering, so decisions on different threads never wait for each other; the
 * counters of the decisions and the caches, bumped by every request, are
 * striped by thread (StripedCounter: a stripe of its own per thread, written
 * without a locked instruction) so that threads do not write the same cache
 * lines, and summed when the text is made. Caches are registered at
 * start-up only, on one thread, before the host calls any callback.
 */
#pragma once

#include "CacheStatistics.h"
#include "DecisionRecord.h"
#include "StripedCounter.h"

#include "../../PluginWrapper/IRestCallObserver.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace VantiroPlugins
{
  class DecisionLog;

  class Metrics : public IRestCallObserver
  {
  public:
    enum Exchange
    {
      Exchange_TokenValidation,
      Exchange_UserProfile,
      Exchange_TokenCreation,
      Exchange_TokenDecoding,
      Exchange_SettingsRolesRead,
      Exchange_SettingsRolesUpdate,
      Exchange_Count
    };

    enum ExchangeOutcome
    {
      ExchangeOutcome_Success,         // a 2xx answer
      ExchangeOutcome_ClientError,     // a 4xx answer (401 for an unknown token: the service works)
      ExchangeOutcome_ServerError,     // any other status
      ExchangeOutcome_BadAnswer,       // a 2xx answer that is not JSON
      ExchangeOutcome_TransportError,  // no answer: connection refused, timeout...
      ExchangeOutcome_NotSent,         // not attempted: the request's time was up, or the service fails fast
      ExchangeOutcome_Count
    };

    enum HostCall
    {
      HostCall_RestGet,
      HostCall_RestPost,
      HostCall_Lookup,
      HostCall_Count
    };

    enum HostOutcome
    {
      HostOutcome_Success,
      HostOutcome_NotFound,
      HostOutcome_Error,
      HostOutcome_Count
    };

    static const size_t MAX_CACHES = 8;
    static const size_t BUCKETS = 16;

    /** Seconds, cumulative bounds of the latency histograms (+Inf comes after). */
    static const double BUCKET_BOUNDS[BUCKETS];

  private:
    struct Histogram
    {
      std::atomic<uint64_t> buckets[BUCKETS + 1];  // not cumulative; the last is above every bound; their sum is the count
      std::atomic<uint64_t> sumNanoseconds;

      Histogram();
      /** By the holder of stripe (an exclusive one: plain stores; otherwise atomic adds). */
      void Observe(std::chrono::nanoseconds duration, StripedCounter::Stripe stripe);
      void AddTo(uint64_t (&bucketsTotal)[BUCKETS + 1], uint64_t& sumTotal) const;
    };

  public:
    /**
     * What the shared layer (Redis) counts, shown once it is registered: its
     * lookups by result, its stores, the commands that Redis refused or that
     * failed, by kind, the time of each exchange, and its state. Bumped with
     * relaxed atomic adds by whichever thread talks to Redis (only local
     * misses and stores do); the state is written by the layer's own thread.
     */
    class SharedLayerCounters
    {
    public:
      enum Error
      {
        Error_OutOfMemory,     // "OOM": maxmemory reached with the noeviction policy
        Error_ReadOnly,        // "READONLY": a replica
        Error_NoPermission,    // "NOPERM": the Redis user lacks a command, key or channel
        Error_Authentication,  // "WRONGPASS", "NOAUTH": the credentials are refused
        Error_OtherRefusal,    // any other error answer (a key of another type...)
        Error_Failure,         // no answer: unreachable (each attempt to connect), timeout, connection lost
        Error_Count
      };

      enum State
      {
        State_Sharing,    // reached and subscribed, no command refused
        State_Degraded,   // reached and subscribed, but Redis refuses some commands
        State_Out,        // not reached, or not subscribed to the revocations
        State_Count
      };

      SharedLayerCounters();

      void CountLookup(bool hit);
      void CountStore();
      void CountError(Error error);
      void CountExchange(std::chrono::nanoseconds duration);
      void SetState(State state) { state_.store(state, std::memory_order_relaxed); }

    private:
      friend class Metrics;

      std::atomic<uint64_t> hits_;
      std::atomic<uint64_t> misses_;
      std::atomic<uint64_t> stores_;
      std::atomic<uint64_t> errors_[Error_Count];
      Histogram exchangeTime_;
      std::atomic<int> state_;
    };

  private:
    /** What the decisions of the threads of one stripe count. */
    struct alignas(64) DecisionStripe
    {
      std::atomic<uint64_t> decisions[2][DecisionReason_Count];  // [granted][reason]
      Histogram latency;

      DecisionStripe();
    };

    struct NamedCache
    {
      const char* name = nullptr;
      CacheStatistics statistics;
    };

    DecisionStripe decisionStripes_[StripedCounter::STRIPES];

    std::atomic<uint64_t> exchanges_[Exchange_Count][ExchangeOutcome_Count];
    Histogram exchangeLatency_[Exchange_Count];

    std::atomic<uint64_t> hostCalls_[HostCall_Count][HostOutcome_Count];

    NamedCache caches_[MAX_CACHES];
    size_t cacheCount_;

    // Steady-clock milliseconds of the last exchange that the service answered (2xx with JSON,
    // or 4xx) and of the last one that it did not; 0 for never. lastAnswered_ tells which came last.
    std::atomic<int64_t> lastAnswer_;
    std::atomic<int64_t> lastFailure_;
    std::atomic<bool> lastAnswered_;

    const DecisionLog* decisionLog_;
    const unsigned int healthWindow_;

    SharedLayerCounters sharedLayer_;
    bool sharedLayerShown_;

  public:
    /** The health route looks at the exchanges of the last healthWindowSeconds. */
    explicit Metrics(unsigned int healthWindowSeconds = 60);

    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    unsigned int GetHealthWindow() const { return healthWindow_; }

    /** Start-up only: the log whose written and dropped lines are shown. */
    void SetDecisionLog(const DecisionLog* log) { decisionLog_ = log; }

    /** Start-up only: counters for a cache of that (static) name; null when all slots are taken. */
    CacheStatistics* RegisterCache(const char* name);

    /** Start-up only: the counters of the shared layer, shown from now on. */
    SharedLayerCounters* RegisterSharedLayer();

    void CountDecision(bool granted, DecisionReason reason, std::chrono::nanoseconds duration);

    /** isNews false: the exchange ended for a reason of its own (cut short by its request's deadline,
     *  a redirection refused, an answer too large), which the health route does not take for news
     *  of the service. */
    void CountExchange(Exchange kind, ExchangeOutcome outcome, std::chrono::nanoseconds duration,
                       bool isNews = true);

    /** Counts one exchange when it ends, with the outcome set last (NotSent when none was).
     *  Nothing is counted without metrics (null). One thread. */
    class ExchangeMeter
    {
    private:
      Metrics* metrics_;
      Exchange kind_;
      ExchangeOutcome outcome_;
      bool isNews_;
      std::chrono::steady_clock::time_point start_;

    public:
      ExchangeMeter(Metrics* metrics, Exchange kind);
      ~ExchangeMeter();

      ExchangeMeter(const ExchangeMeter&) = delete;
      ExchangeMeter& operator=(const ExchangeMeter&) = delete;

      void SetOutcome(ExchangeOutcome outcome) { outcome_ = outcome; }

      /** After a failed transfer: the HTTP status received, or a negative value for none. */
      void SetFailedStatus(int status);

      /** The exchange says nothing of the service (see CountExchange). */
      void SetNotNews() { isNews_ = false; }
    };

    /** code: the host's answer (0 success, 7 and 17 not found). */
    void CountHostCall(HostCall call, int32_t code);

    /** The host calls that the wrapper makes for those handed these metrics as their observer. */
    void OnRestCall(RestCall call, VantiroPluginErrorCode code) override;

    /** The health of the web service from the exchanges seen, without asking it. */
    struct Health
    {
      bool healthy = true;
      const char* state = "idle";     // "up", "down" or "idle" (no exchange within the window)
      int64_t lastAnswerAge = -1;     // seconds, -1 for never
      int64_t lastFailureAge = -1;
    };

    Health GetHealth(unsigned int windowSeconds) const;

    /** The Prometheus text exposition format, version 0.0.4. */
    void Format(std::string& target) const;

    static int64_t GetSteadyMilliseconds();
  };
}
