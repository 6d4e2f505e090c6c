/**
 * Where the boundary (DecisionWriter) sends a finished Decision: the metrics
 * and the decision log of one Authorizer, either of which may be absent. A
 * decision of the filter is counted and becomes one DecisionRecord (a value
 * with copies of its texts), made here from the Decision and queued in the
 * decision log (with the queue full, the line is shed and counted there). A
 * call of a route becomes one record too, opened before the route runs and
 * finished from what the route decided. With neither present nothing is made.
 * A scrape of "/auth/metrics" or a health check of "/auth/health" is counted
 * but has no line unless the decision log is asked to log them. With trusted
 * proxies, a line also gives the origin that their "X-Forwarded-For" tells.
 *
 * A route's line takes the request number, the client and the user from the
 * filter's line of the same path: the host calls a route on the thread that
 * filtered its request, right after the filter, and tells the route neither
 * the client nor the filter's outcome. That is the one thing kept between
 * calls, a thread-local copy of the thread's last filter line, tagged with
 * the decision log it went to (so that several Authorizers in one process, or
 * one after another, do not read each other's).
 *
 * Thread-safe: holds only references to what the Authorizer owns, itself
 * thread-safe; a record belongs to the thread that makes it until it is
 * queued. Nothing here throws: a record that cannot be made (out of memory)
 * leaves the decision unchanged, and its line is counted dropped.
 */
#pragma once

#include "../Audit/DecisionLog.h"
#include "../Audit/DecisionRecord.h"
#include "../Audit/Metrics.h"
#include "../Decision/Authorizer.h"
#include "../Decision/Decision.h"
#include "../Request/HttpRequestView.h"
#include "../Request/Token.h"
#include "../Request/TrustedProxies.h"

#include "../../PluginWrapper/VantiroPluginInterface.h"

#include <cstdint>
#include <optional>
#include <set>

namespace VantiroPlugins
{
  class AuditTrail
  {
  private:
    DecisionLog* log_;
    uint64_t logId_;
    Metrics* metrics_;
    const std::set<Token>& tokens_;   // the GET arguments that carry them are left out of the lines
    const std::set<Token>* providerCarriers_ = nullptr;   // the same for the identity providers' tokens
    const TrustedProxies* proxies_;   // null: no origin
    bool logMonitoring_;

  public:
    /** The line of a route call while the route runs. */
    struct RouteRecord
    {
      bool logging = false;                   // there is a decision log
      std::optional<DecisionRecord> record;   // none when it could not be made: counted dropped
    };

    /** log, metrics and proxies may be null; all must outlive this. logId: a number drawn for
     *  the log, which tells its lines from those of a log that had its address before. */
    AuditTrail(DecisionLog* log, Metrics* metrics, const std::set<Token>& tokens,
               const TrustedProxies* proxies = nullptr, bool logMonitoring = true, uint64_t logId = 0);

    /** The metrics, the decision log, the tokens (its identity providers' too) and the trusted
     *  proxies of authorizer. */
    explicit AuditTrail(const Authorizer& authorizer);

    /** A decision of the filter, over request (its GET arguments as the host passes them):
     *  counted, and its line queued. Nothing happens for a decision that is not recorded. */
    void RecordFilterDecision(const Decision& decision, const HttpRequestView& request) const noexcept;

    /** Before a route runs: its record, with what it takes from the filter's line of url on this
     *  thread; not logging without a decision log. */
    RouteRecord OpenRouteCall(const char* url, const VantiroPluginHttpRequest* request) const noexcept;

    /** After the route: the record finished from call (what the route decided, and how it ended:
     *  Decision::routeOutcome, "answered" when unset) and queued. */
    void FinishRouteCall(RouteRecord& opened, const Decision& call) const noexcept;
  };
}
