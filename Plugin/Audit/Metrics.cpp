/*
 * Counts what the plug-in does and renders the counts in the Prometheus text format. Decisions go
 * to per-thread stripes that Format sums, while web-service exchanges, host calls and the shared
 * layer use counters common to all threads. An ExchangeMeter times one exchange and hands it to
 * CountExchange on destruction, which also keeps the times from which GetHealth judges the
 * service. Format reads the counters while other threads may still be counting, so its figures are
 * not a snapshot of one instant. Caches and the shared layer appear in the text only after they
 * are registered.
 */
#include "Metrics.h"

#include "DecisionLog.h"


#include <cstdio>
#include <sstream>

namespace VantiroPlugins
{
  namespace
  {
    const char* const PREFIX = "vantiro_authorization_";

    // Indexed by the Exchange enum, so the order must follow it. The array is sized by the count:
    // a surplus name does not compile, but a forgotten one leaves a null pointer that Format would
    // stream. The same holds for the name tables below.
    const char* const EXCHANGE_NAMES[Metrics::Exchange_Count] = {
      "token_validation", "user_profile", "token_creation", "token_decoding",
      "settings_roles_read", "settings_roles_update"
    };

    const char* const EXCHANGE_OUTCOME_NAMES[Metrics::ExchangeOutcome_Count] = {
      "success", "client_error", "server_error", "bad_answer", "transport_error", "not_sent"
    };

    const char* const HOST_CALL_NAMES[Metrics::HostCall_Count] = {
      "rest_get", "rest_post", "lookup"
    };

    const char* const HOST_OUTCOME_NAMES[Metrics::HostOutcome_Count] = {
      "success", "not_found", "error"
    };

    const char* const SHARED_LAYER_ERROR_NAMES[Metrics::SharedLayerCounters::Error_Count] = {
      "out_of_memory", "read_only", "no_permission", "authentication", "other_refusal", "failure"
    };

    const char* const SHARED_LAYER_STATE_NAMES[Metrics::SharedLayerCounters::State_Count] = {
      "sharing", "degraded", "out"
    };

    // Relaxed order is enough because each counter stands alone: no other data is published
    // through it.
    uint64_t Read(const std::atomic<uint64_t>& counter)
    {
      return counter.load(std::memory_order_relaxed);
    }

    // Nine significant digits in the shortest form, so the bound 0.00005 is written as "5e-05" and
    // 10 as "10". The longest result, with sign, point and exponent, stays well below the 32
    // bytes.
    std::string FormatDouble(double value)
    {
      char text[32];
      std::snprintf(text, sizeof(text), "%.9g", value);
      return text;
    }

    // To be written once per metric, before its samples. The name comes without the prefix, which
    // is added here and again in each sample line.
    void Header(std::ostringstream& out, const std::string& name, const char* type, const char* help)
    {
      out << "# HELP " << PREFIX << name << " " << help << "\n"
          << "# TYPE " << PREFIX << name << " " << type << "\n";
    }
  }


  // Upper bounds in seconds, ascending and inclusive. Format prints these, but Observe compares
  // with BUCKET_NANOSECONDS, so both tables must change together, entry by entry; otherwise the
  // "le" labels would no longer describe what was counted.
  const double Metrics::BUCKET_BOUNDS[Metrics::BUCKETS] = {
    0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
    0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 10
  };

  namespace
  {
    // The same bounds in nanoseconds, compared without a conversion
    const int64_t BUCKET_NANOSECONDS[Metrics::BUCKETS] = {
      50000, 100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000,
      25000000, 50000000, 100000000, 250000000, 500000000, 1000000000, 2500000000, 10000000000
    };
  }


  Metrics::Histogram::Histogram() :
    sumNanoseconds(0)
  {
    // Before C++20 a default-constructed std::atomic holds no defined value, hence the explicit
    // stores here and in the other constructors.
    for (std::atomic<uint64_t>& bucket : buckets)
    {
      bucket.store(0);
    }
  }


  // Counts the duration in exactly one bucket; the cumulative counts the format asks for are made
  // in Format. For example 300 microseconds, 300000 ns, exceeds 250000 but not 500000 and lands in
  // bucket 3. A duration equal to a bound belongs to that bound's bucket.
  void Metrics::Histogram::Observe(std::chrono::nanoseconds duration, StripedCounter::Stripe stripe)
  {
    // A negative duration counts as 0: cast to unsigned below, it would add a huge value to the
    // sum.
    const int64_t nanoseconds = duration.count() < 0 ? 0 : duration.count();

    // Anything above the last bound ends with bucket == BUCKETS, the extra element that only
    // "+Inf" covers.
    size_t bucket = 0;
    while (bucket < BUCKETS &&
           nanoseconds > BUCKET_NANOSECONDS[bucket])
    {
      bucket++;
    }

    StripedCounter::Add(buckets[bucket], stripe, 1);
    StripedCounter::Add(sumNanoseconds, stripe, static_cast<uint64_t>(nanoseconds));
  }


  // Adds to the totals instead of setting them, so that Format can sum several stripes into one
  // pair; the caller must start from zeros. Buckets and sum are read one by one, so the sum may
  // lack an observation that its bucket already shows, or the reverse.
  void Metrics::Histogram::AddTo(uint64_t (&bucketsTotal)[BUCKETS + 1], uint64_t& sumTotal) const
  {
    for (size_t i = 0; i <= BUCKETS; i++)
    {
      bucketsTotal[i] += Read(buckets[i]);
    }
    sumTotal += Read(sumNanoseconds);
  }


  Metrics::DecisionStripe::DecisionStripe()
  {
    for (auto& outcome : decisions)
    {
      for (std::atomic<uint64_t>& counter : outcome)
      {
        counter.store(0);
      }
    }
  }


  // With both times at 0, meaning "never", GetHealth answers "idle" until the first exchange that
  // is news, whatever lastAnswered_ holds.
  Metrics::Metrics(unsigned int healthWindowSeconds) :
    cacheCount_(0),
    lastAnswer_(0),
    lastFailure_(0),
    lastAnswered_(true),
    decisionLog_(nullptr),
    healthWindow_(healthWindowSeconds),
    sharedLayerShown_(false)
  {
    for (auto& kind : exchanges_)
    {
      for (std::atomic<uint64_t>& counter : kind)
      {
        counter.store(0);
      }
    }

    for (auto& call : hostCalls_)
    {
      for (std::atomic<uint64_t>& counter : call)
      {
        counter.store(0);
      }
    }
  }


  // Gives out the next free slot, or null once MAX_CACHES are taken, which the caller must expect.
  // The pointer refers to storage of this object and must not outlive it. Names are not compared:
  // registering one twice would make Format write two samples with the same labels.
  CacheStatistics* Metrics::RegisterCache(const char* name)
  {
    if (cacheCount_ >= MAX_CACHES)
    {
      return nullptr;
    }

    caches_[cacheCount_].name = name;
    return &caches_[cacheCount_++].statistics;
  }


  Metrics::SharedLayerCounters::SharedLayerCounters() :
    hits_(0),
    misses_(0),
    stores_(0),
    state_(State_Out)
  {
    for (std::atomic<uint64_t>& counter : errors_)
    {
      counter.store(0);
    }
  }


  void Metrics::SharedLayerCounters::CountLookup(bool hit)
  {
    (hit ? hits_ : misses_).fetch_add(1, std::memory_order_relaxed);
  }


  void Metrics::SharedLayerCounters::CountStore()
  {
    stores_.fetch_add(1, std::memory_order_relaxed);
  }


  // An error outside the enum is ignored, since it would index past the array.
  void Metrics::SharedLayerCounters::CountError(Error error)
  {
    if (error >= 0 && error < Error_Count)
    {
      errors_[error].fetch_add(1, std::memory_order_relaxed);
    }
  }


  void Metrics::SharedLayerCounters::CountExchange(std::chrono::nanoseconds duration)
  {
    exchangeTime_.Observe(duration, StripedCounter::Stripe{ 0, false });   // shared: atomic adds
  }


  // Every call returns the same counters. The flag makes Format write the shared_layer metrics,
  // which are left out altogether when no shared layer is used.
  Metrics::SharedLayerCounters* Metrics::RegisterSharedLayer()
  {
    sharedLayerShown_ = true;
    return &sharedLayer_;
  }


  // A reason outside the enum is counted as "none" rather than dropped, so the decisions still add
  // up to the number of calls and the array index stays in range.
  void Metrics::CountDecision(bool granted, DecisionReason reason, std::chrono::nanoseconds duration)
  {
    if (reason < 0 || reason >= DecisionReason_Count)
    {
      reason = DecisionReason_None;
    }

    // Fetched once, so that the count and the latency of a decision go to the same stripe and are
    // added in the same way.
    const StripedCounter::Stripe own = StripedCounter::GetStripe();
    DecisionStripe& stripe = decisionStripes_[own.index];
    StripedCounter::Add(stripe.decisions[granted ? 1 : 0][reason], own, 1);
    stripe.latency.Observe(duration, own);
  }


  // Kind and outcome index the arrays unchecked, so callers must pass real enum values and never
  // the counts. With isNews false the exchange is still counted and timed, but leaves the health
  // of the service as it was.
  void Metrics::CountExchange(Exchange kind, ExchangeOutcome outcome, std::chrono::nanoseconds duration,
                              bool isNews)
  {
    exchanges_[kind][outcome].fetch_add(1, std::memory_order_relaxed);

    if (outcome == ExchangeOutcome_NotSent)
    {
      return;  // neither a latency nor news of the service
    }

    exchangeLatency_[kind].Observe(duration, StripedCounter::Stripe{ 0, false });   // shared: atomic adds

    if (!isNews)
    {
      return;
    }

    // A 5xx, a timeout, a refused connection or an answer that is not JSON is a failing
    // service; a 401 for an unknown token is a service that works.
    const bool answered = (outcome == ExchangeOutcome_Success || outcome == ExchangeOutcome_ClientError);
    (answered ? lastAnswer_ : lastFailure_).store(GetSteadyMilliseconds(), std::memory_order_relaxed);
    // Kept apart from the two times because they have only millisecond resolution: an answer and a
    // failure within the same millisecond would not tell which came last.
    lastAnswered_.store(answered, std::memory_order_relaxed);
  }


  // The outcome starts as "not sent", so an exchange abandoned before an outcome is set is counted
  // without a latency. With null metrics the meter does nothing, and start_ is not set.
  Metrics::ExchangeMeter::ExchangeMeter(Metrics* metrics, Exchange kind) :
    metrics_(metrics),
    kind_(kind),
    outcome_(ExchangeOutcome_NotSent),
    isNews_(true)
  {
    if (metrics_ != nullptr)
    {
      start_ = std::chrono::steady_clock::now();
    }
  }


  // Counting here covers every way out of the caller's scope, early returns and exceptions
  // included. The Metrics object must outlive the meter.
  Metrics::ExchangeMeter::~ExchangeMeter()
  {
    if (metrics_ != nullptr)
    {
      metrics_->CountExchange(kind_, outcome_, std::chrono::steady_clock::now() - start_, isNews_);
    }
  }


  // For an exchange already known to have failed, so a 2xx status means that the answer itself was
  // unusable. A 404 becomes a client error, while 503, but also 302 or 0, falls through to server
  // error.
  void Metrics::ExchangeMeter::SetFailedStatus(int status)
  {
    if (status < 0)
    {
      outcome_ = ExchangeOutcome_TransportError;
    }
    else if (status >= 200 && status < 300)
    {
      outcome_ = ExchangeOutcome_BadAnswer;
    }
    else if (status >= 400 && status < 500)
    {
      outcome_ = ExchangeOutcome_ClientError;
    }
    else
    {
      outcome_ = ExchangeOutcome_ServerError;
    }
  }


  // Not-found codes are kept apart from errors, so that asking for something absent does not raise
  // the error count.
  void Metrics::CountHostCall(HostCall call, int32_t code)
  {
    HostOutcome outcome;
    if (code == 0)
    {
      outcome = HostOutcome_Success;
    }
    else if (code == 7 || code == 17)
    {
      outcome = HostOutcome_NotFound;
    }
    else
    {
      outcome = HostOutcome_Error;
    }

    hostCalls_[call][outcome].fetch_add(1, std::memory_order_relaxed);
  }


  // Whatever is neither Get nor Post is counted as a lookup; a new kind of RestCall would land
  // there too unless it is added here.
  void Metrics::OnRestCall(RestCall call, VantiroPluginErrorCode code)
  {
    CountHostCall(call == RestCall_Get ? HostCall_RestGet :
                  call == RestCall_Post ? HostCall_RestPost : HostCall_Lookup, static_cast<int32_t>(code));
  }


  // The steady clock keeps the ages right when the system time is changed. The added 1 cancels out
  // in differences.
  int64_t Metrics::GetSteadyMilliseconds()
  {
    // Never 0 in practice (0 stands for "never"): the clock counts from boot.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch()).count() + 1;
  }


  // The latest news within the window decides. With a window of 300 seconds, an answer 50 s ago
  // and a failure 20 s ago give "down"; if that failure is 301 s old and nothing followed, the
  // state is "idle". Idle counts as healthy, because silence is no sign of a failure. An age keeps
  // its default when there was no such event.
  Metrics::Health Metrics::GetHealth(unsigned int windowSeconds) const
  {
    Health health;

    // Read before the two times, so an exchange finishing in between can be slightly newer than
    // now. The division truncates toward zero: a difference of -3 ms still gives an age of 0.
    const int64_t now = GetSteadyMilliseconds();
    const int64_t answer = lastAnswer_.load(std::memory_order_relaxed);
    const int64_t failure = lastFailure_.load(std::memory_order_relaxed);

    if (answer != 0)
    {
      health.lastAnswerAge = (now - answer) / 1000;
    }

    if (failure != 0)
    {
      health.lastFailureAge = (now - failure) / 1000;
    }

    const int64_t last = (answer > failure ? answer : failure);
    // The window is widened to 64 bits before the multiplication, as 32-bit milliseconds would
    // overflow beyond about 49 days.
    if (last == 0 ||
        now - last > static_cast<int64_t>(windowSeconds) * 1000)
    {
      health.state = "idle";
      health.healthy = true;
    }
    else if (!lastAnswered_.load(std::memory_order_relaxed))
    {
      health.state = "down";
      health.healthy = false;
    }
    else
    {
      health.state = "up";
      health.healthy = true;
    }

    return health;
  }


  // Builds the whole text first and replaces the target's content only at the end, so an exception
  // on the way leaves the target as it was.
  void Metrics::Format(std::string& target) const
  {
    std::ostringstream out;

    uint64_t decisions[2][DecisionReason_Count] = {};
    uint64_t latencyBuckets[BUCKETS + 1] = {};
    uint64_t latencySum = 0;
    for (const DecisionStripe& stripe : decisionStripes_)
    {
      for (int granted = 0; granted < 2; granted++)
      {
        for (int reason = 0; reason < DecisionReason_Count; reason++)
        {
          decisions[granted][reason] += Read(stripe.decisions[granted][reason]);
        }
      }
      stripe.latency.AddTo(latencyBuckets, latencySum);
    }

    Header(out, "decisions_total", "counter", "Decisions of the request filter, by outcome and deciding step.");
    // Every combination is written, even at 0, so that a series exists before its first event and
    // its first increase can be seen.
    for (int granted = 1; granted >= 0; granted--)
    {
      for (int reason = 0; reason < DecisionReason_Count; reason++)
      {
        out << PREFIX << "decisions_total{outcome=\"" << (granted ? "granted" : "refused")
            << "\",reason=\"" << DecisionReasonToString(static_cast<DecisionReason>(reason)) << "\"} "
            << decisions[granted][reason] << "\n";
      }
    }

    // Turns separate bucket counts into cumulative ones: 2, 0, 3 are written as 2, 2, 5. Labels
    // come without braces or a trailing comma, as in kind="lookup"; when they are empty, the sum
    // and count lines carry no braces at all.
    auto histogram = [&out](const std::string& name, const std::string& labels,
                            const uint64_t (&buckets)[BUCKETS + 1], uint64_t sumNanoseconds) {
      uint64_t cumulative = 0;
      const std::string separator = labels.empty() ? "" : ",";
      for (size_t i = 0; i < BUCKETS; i++)
      {
        cumulative += buckets[i];
        out << PREFIX << name << "_bucket{" << labels << separator << "le=\""
            << FormatDouble(BUCKET_BOUNDS[i]) << "\"} " << cumulative << "\n";
      }
      // "+Inf" and the count line print this same total, so they agree even while other threads
      // are observing.
      cumulative += buckets[BUCKETS];
      const std::string braces = labels.empty() ? "" : "{" + labels + "}";
      out << PREFIX << name << "_bucket{" << labels << separator << "le=\"+Inf\"} " << cumulative << "\n"
          << PREFIX << name << "_sum" << braces << " "
          << FormatDouble(static_cast<double>(sumNanoseconds) / 1e9) << "\n"
          << PREFIX << name << "_count" << braces << " " << cumulative << "\n";
    };

    Header(out, "decision_duration_seconds", "histogram", "Time taken by one decision of the request filter.");
    histogram("decision_duration_seconds", "", latencyBuckets, latencySum);

    const struct
    {
      const char* name;
      const char* help;
      StripedCounter CacheStatistics::* counter;
    } cacheCounters[] = {
      { "cache_lookups_total", "Lookups in each cache of the plug-in.", &CacheStatistics::lookups },
      { "cache_hits_total", "Lookups that found a live entry.", &CacheStatistics::hits },
      { "cache_stores_total", "Entries stored.", &CacheStatistics::stores },
      { "cache_evictions_total", "Entries evicted to make room (least recently used).", &CacheStatistics::evictions }
    };

    // The outer loop runs over the metrics and not the caches, because the format wants all
    // samples of a metric together under its header.
    for (const auto& counter : cacheCounters)
    {
      Header(out, counter.name, "counter", counter.help);
      for (size_t i = 0; i < cacheCount_; i++)
      {
        // Member access binds tighter than .*, so counter.counter is evaluated first and then
        // selects the member of this cache's statistics.
        out << PREFIX << counter.name << "{cache=\"" << caches_[i].name << "\"} "
            << (caches_[i].statistics.*counter.counter).Read() << "\n";
      }
    }

    Header(out, "web_service_exchanges_total", "counter",
           "Exchanges with the authorization web service, by kind and outcome.");
    for (int kind = 0; kind < Exchange_Count; kind++)
    {
      for (int outcome = 0; outcome < ExchangeOutcome_Count; outcome++)
      {
        out << PREFIX << "web_service_exchanges_total{kind=\"" << EXCHANGE_NAMES[kind]
            << "\",outcome=\"" << EXCHANGE_OUTCOME_NAMES[outcome] << "\"} "
            << Read(exchanges_[kind][outcome]) << "\n";
      }
    }

    Header(out, "web_service_exchange_duration_seconds", "histogram",
           "Time taken by one exchange with the authorization web service, by kind.");
    for (int kind = 0; kind < Exchange_Count; kind++)
    {
      // Fresh zeros for each kind, since AddTo adds; declared outside the loop, they would carry
      // one kind's counts into the next.
      uint64_t buckets[BUCKETS + 1] = {};
      uint64_t sum = 0;
      exchangeLatency_[kind].AddTo(buckets, sum);
      histogram("web_service_exchange_duration_seconds",
                std::string("kind=\"") + EXCHANGE_NAMES[kind] + "\"", buckets, sum);
    }

    Header(out, "host_rest_calls_total", "counter", "Calls of the host's REST API and lookups, by outcome.");
    for (int call = 0; call < HostCall_Count; call++)
    {
      for (int outcome = 0; outcome < HostOutcome_Count; outcome++)
      {
        out << PREFIX << "host_rest_calls_total{call=\"" << HOST_CALL_NAMES[call]
            << "\",outcome=\"" << HOST_OUTCOME_NAMES[outcome] << "\"} "
            << Read(hostCalls_[call][outcome]) << "\n";
      }
    }

    if (sharedLayerShown_)
    {
      const SharedLayerCounters& shared = sharedLayer_;

      Header(out, "shared_layer_lookups_total", "counter",
             "Lookups in the shared layer (Redis) after a local miss, by result (miss: not found, or Redis not asked).");
      out << PREFIX << "shared_layer_lookups_total{result=\"hit\"} " << Read(shared.hits_) << "\n"
          << PREFIX << "shared_layer_lookups_total{result=\"miss\"} " << Read(shared.misses_) << "\n";

      Header(out, "shared_layer_stores_total", "counter", "Answers that Redis stored for the other servers.");
      out << PREFIX << "shared_layer_stores_total " << Read(shared.stores_) << "\n";

      Header(out, "shared_layer_errors_total", "counter",
             "Commands that Redis refused, by the kind of its error, and exchanges or connection attempts that failed.");
      for (int error = 0; error < SharedLayerCounters::Error_Count; error++)
      {
        out << PREFIX << "shared_layer_errors_total{kind=\"" << SHARED_LAYER_ERROR_NAMES[error] << "\"} "
            << Read(shared.errors_[error]) << "\n";
      }

      Header(out, "shared_layer_exchange_duration_seconds", "histogram", "Time taken by one exchange with Redis.");
      uint64_t buckets[BUCKETS + 1] = {};
      uint64_t sum = 0;
      shared.exchangeTime_.AddTo(buckets, sum);
      histogram("shared_layer_exchange_duration_seconds", "", buckets, sum);

      Header(out, "shared_layer_state", "gauge",
             "1 for the state of the shared layer: sharing, degraded (Redis refuses some commands) or out.");
      // Loaded once for the whole loop: with a load per line, a change of state in between could
      // show two states at 1, or none.
      const int state = shared.state_.load(std::memory_order_relaxed);
      for (int i = 0; i < SharedLayerCounters::State_Count; i++)
      {
        out << PREFIX << "shared_layer_state{state=\"" << SHARED_LAYER_STATE_NAMES[i] << "\"} "
            << (i == state ? 1 : 0) << "\n";
      }
    }

    Header(out, "decision_log_lines_total", "counter", "Lines written to the decision log.");
    // Without a decision log the metrics are still written, with the value 0.
    out << PREFIX << "decision_log_lines_total " << (decisionLog_ ? decisionLog_->GetWrittenCount() : 0) << "\n";

    Header(out, "decision_log_dropped_lines_total", "counter",
           "Decision-log lines lost: queue full, or the file could not be written.");
    out << PREFIX << "decision_log_dropped_lines_total " << (decisionLog_ ? decisionLog_->GetDroppedCount() : 0) << "\n";

    Header(out, "decision_log_dropped_lines_by_cause_total", "counter",
           "Decision-log lines lost, by cause: queue_full, write_failed (a full disk...), no_memory.");
    for (int cause = 0; cause < DecisionLog::DropCause_Count; cause++)
    {
      const DecisionLog::DropCause dropCause = static_cast<DecisionLog::DropCause>(cause);
      // Read separately from the total above, so the causes may briefly not add up to it while
      // lines are being dropped.
      out << PREFIX << "decision_log_dropped_lines_by_cause_total{cause=\"" << DecisionLog::DropCauseToString(dropCause)
          << "\"} " << (decisionLog_ ? decisionLog_->GetDroppedCount(dropCause) : 0) << "\n";
    }

    target = out.str();
  }
}
