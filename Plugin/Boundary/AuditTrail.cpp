/*
 * Turns finished Decision objects into records of the decision log and, for the filter, into
 * counts of the metrics. RecordFilterDecision() handles a filter call in one go; a route call is
 * opened by OpenRouteCall() before it runs and closed by FinishRouteCall(), which submits the
 * record or counts it as dropped. The filter's line leaves its client, origin, user and number in
 * a thread-local entry, which the next route call on the thread uses up, whether or not its path
 * matches. An exception while a record is built costs the line and not the request.
 */
#include "AuditTrail.h"

#include <strings.h>

#include <string_view>

namespace VantiroPlugins
{
  namespace
  {
    /** The last line of the filter on this thread, which the route's line of the same request
     *  takes its request number, client and user from (see the header). */
    struct LastFilter
    {
      const DecisionLog* log = nullptr;   // the log it went to; null: none
      uint64_t logId = 0;                 // and the number drawn for it (an address may be reused)
      std::string path;
      uint64_t number = 0;      // of its line; 0 when it was dropped
      std::string client;
      bool hasOrigin = false;
      std::string origin;
      bool tokensLookedAt = false;
      bool hasTokens = false;
      bool hasUser = false;
      std::string user;
    };

    // Not a memo: what the host does not tell a route about its filter call (see the header)
    thread_local LastFilter lastFilter_;


    bool IsTokenArgument(const std::set<Token>& tokens, const char* name)
    {
      for (const Token& token : tokens)
      {
        // The case of the name is ignored, so a token declared as "token" also keeps the value of
        // "?TOKEN=..." out of the record.
        if (token.GetType() == TokenType_GetArgument &&
            strcasecmp(token.GetKey().c_str(), name) == 0)
        {
          return true;
        }
      }

      return false;
    }


    /** The GET arguments that carry no token (a token's value never reaches the log). */
    void KeepArguments(DecisionRecord& record,
                       const std::set<Token>& tokens,
                       const std::set<Token>* providerCarriers,
                       uint32_t count,
                       const char* const* keys,
                       const char* const* values)
    {
      for (uint32_t i = 0; i < count && keys != nullptr && values != nullptr; i++)
      {
        // An argument is left out whole when its name is that of a configured token or of a
        // carrier of the identity providers (null when there are none). A null value is kept as an
        // empty text.
        if (keys[i] != nullptr &&
            !IsTokenArgument(tokens, keys[i]) &&
            (providerCarriers == nullptr || !IsTokenArgument(*providerCarriers, keys[i])))
        {
          record.arguments.emplace_back(keys[i], values[i] == nullptr ? "" : values[i]);
        }
      }
    }


    /** A scrape of the metrics or a health check. */
    bool IsMonitoring(const Decision& decision)
    {
      // Exact matches only: a POST to the same route, or "/auth/health/" with a final slash, is
      // logged like any other request.
      return (decision.method == VantiroPluginHttpMethod_Get &&
              (decision.uri == "/auth/metrics" || decision.uri == "/auth/health"));
    }


    /** The "X-Forwarded-For" headers of the request, in their order, as one list; null for none. */
    const char* GetForwardedFor(const HttpRequestView& request, std::string& joined)
    {
      const char* found = nullptr;
      unsigned int count = 0;
      for (uint32_t i = 0; i < request.GetHeadersCount(); i++)
      {
        const char* key = request.GetHeadersKeys()[i];
        const char* value = request.GetHeadersValues()[i];
        if (key != nullptr &&
            value != nullptr &&
            strcasecmp(key, "x-forwarded-for") == 0)
        {
          found = value;
          joined += (count++ == 0 ? "" : ",");
          joined += value;
        }
      }

      // A single header is returned as the request's own text, several as the text in joined,
      // which must therefore outlive the result. The headers "a" and "b, c" give "a,b, c".
      return count > 1 ? joined.c_str() : found;
    }


    /** The step that decided: that of the last test, unless the decision names one. */
    DecisionReason GetReason(const Decision& decision)
    {
      DecisionReason reason = DecisionReason_None;
      if (!decision.steps.empty())
      {
        reason = decision.steps.back().reason;
      }

      if (decision.reason != DecisionReason_None)
      {
        reason = decision.reason;
      }

      return reason;
    }


    /** What the decision found, into record: the tokens, the resources, the user (that of the
     *  decision replaces one taken from the filter's line), the rule and the tests. */
    void Describe(DecisionRecord& record, const Decision& decision)
    {
      // Left alone when the decision did not look, so that a route's record keeps what it took
      // from the filter's line.
      if (decision.tokensLookedAt)
      {
        record.tokensLookedAt = true;
        record.hasTokens = decision.hasTokens;
      }

      // The decision's resources replace those in the record; the listed ones are then added after
      // them, also when this block is skipped. The reservation covers both.
      if (decision.hasResources)
      {
        record.resources.clear();
        record.resources.reserve(decision.resources.size() + decision.listedResources.size());
        for (const AccessedResource& resource : decision.resources)
        {
          const AccessLevel level = resource.GetLevel();
          record.resources.push_back({ EnumerationToString(level), resource.GetVantiroId(),
                                       level == AccessLevel_System ? std::string() : resource.GetDicomUid() });
        }
      }

      for (const Decision::ListedResource& listed : decision.listedResources)
      {
        record.resources.push_back({ listed.level, listed.vantiroId, listed.dicomUid });
      }

      if (decision.hasUser)
      {
        record.user = decision.user;
        record.hasUser = true;
        record.tokensLookedAt = true;
      }

      if (decision.hasRule)
      {
        record.rulePattern = decision.rulePattern;
        record.rulePermissions = decision.rulePermissions;
        record.hasRule = true;
      }

      // Fingerprints are added to those in the record, whereas the labels and permissions below
      // replace what was there, even with empty lists.
      record.resourceTokens.insert(record.resourceTokens.end(), decision.tokenFingerprints.begin(),
                                   decision.tokenFingerprints.end());
      if (!decision.createdTokenFingerprint.empty())
      {
        record.createdToken = decision.createdTokenFingerprint;
      }
      record.grantedLabels.assign(decision.grantedLabels.begin(), decision.grantedLabels.end());
      record.matchedPermissions.assign(decision.matchedPermissions.begin(), decision.matchedPermissions.end());
      if (decision.routeReason != nullptr)
      {
        record.routeReason = decision.routeReason;
      }

      record.steps.reserve(record.steps.size() + decision.steps.size());
      for (const Decision::Step& step : decision.steps)
      {
        // Text and suffix stay apart in the decision and are joined only here, when a record is
        // really made; a null suffix adds nothing.
        const std::string_view end(step.suffix == nullptr ? "" : step.suffix);
        std::string text;
        text.reserve(step.text.size() + end.size());
        text.append(step.text).append(end);
        record.steps.push_back(std::move(text));
      }
    }
  }


  AuditTrail::AuditTrail(DecisionLog* log, Metrics* metrics, const std::set<Token>& tokens,
                         const TrustedProxies* proxies, bool logMonitoring, uint64_t logId) :
    log_(log),
    logId_(logId),
    metrics_(metrics),
    tokens_(tokens),
    proxies_(proxies),
    logMonitoring_(logMonitoring)
  {
  }


  AuditTrail::AuditTrail(const Authorizer& authorizer) :
    AuditTrail(authorizer.GetDecisionLog(), authorizer.GetMetrics(), authorizer.GetTokens(),
               authorizer.GetTrustedProxies(), authorizer.IsMonitoringLogged(), authorizer.GetDecisionLogId())
  {
    if (authorizer.GetIdentityProviders() != nullptr)
    {
      // Points into the authorizer's providers, which must therefore outlive this object.
      providerCarriers_ = &authorizer.GetIdentityProviders()->GetCarriers();
    }
  }


  void AuditTrail::RecordFilterDecision(const Decision& decision, const HttpRequestView& request) const noexcept
  {
    if (!decision.recorded ||
        (log_ == nullptr && metrics_ == nullptr))
    {
      return;
    }

    // A failure outranks the steps: the reason is then the error, whichever test came last.
    const DecisionReason reason = (decision.failed ? DecisionReason_Error : GetReason(decision));

    if (metrics_ != nullptr)
    {
      // Counted before the test for monitoring requests below, so that scrapes and health checks
      // show in the metrics even when they are not logged.
      metrics_->CountDecision(decision.granted, reason, std::chrono::steady_clock::now() - decision.start);
    }

    LastFilter& last = lastFilter_;
    if (log_ == nullptr)
    {
      return;
    }

    // Forgets the previous request before any return or exception below; otherwise a route whose
    // filter call was not logged could take the client and user of an older request.
    last.log = nullptr;

    if (!logMonitoring_ &&
        IsMonitoring(decision))
    {
      return;
    }

    try
    {
      DecisionRecord record;
      // The decision has only a steady-clock start, so the time elapsed since is taken off the
      // system time: at 12:00:05.000, with 200 ms elapsed, the record says 12:00:04.800.
      record.time = std::chrono::system_clock::now() -   // when the decision began
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::steady_clock::now() - decision.start);
      record.method = decision.method;
      record.uri = decision.uri;
      record.client = decision.client;
      KeepArguments(record, tokens_, providerCarriers_, request.GetArgumentsCount(), request.GetArgumentsKeys(),
                    request.GetArgumentsValues());
      if (proxies_ != nullptr)
      {
        record.hasOrigin = true;
        // Declared outside the call because the list passed to GetOrigin() may point into it; that
        // list is null when the request has no such header.
        std::string joined;
        record.origin = proxies_->GetOrigin(record.client, GetForwardedFor(request, joined));
      }
      Describe(record, decision);
      record.reason = reason;
      record.decision = (decision.granted ? "granted" : "refused");
      if (decision.failed)
      {
        record.error = decision.error;
      }

      // What the route's line of this request takes from this one
      last.path = record.uri;
      last.client = record.client;
      last.hasOrigin = record.hasOrigin;
      last.origin = record.origin;
      last.user = record.user;
      last.tokensLookedAt = record.tokensLookedAt;
      last.hasTokens = record.hasTokens;
      last.hasUser = record.hasUser;
      // Reset before Submit() is handed its address, so that a line without a number leaves 0 and
      // not the number of an earlier request.
      last.number = 0;
      // Set after the texts, whose copies may throw: a half-filled entry keeps a null log and no
      // route takes it.
      last.log = log_;
      last.logId = logId_;

      // The record is moved away here, so whatever the route needs from it has to be copied
      // before.
      log_->Submit(std::move(record), &last.number);
    }
    catch (...)
    {
      // Catches everything, std::bad_alloc from a copy included, since an exception leaving a
      // noexcept function would end the process.
      log_->CountDropped();
    }
  }


  AuditTrail::RouteRecord AuditTrail::OpenRouteCall(const char* url,
                                                    const VantiroPluginHttpRequest* request) const noexcept
  {
    RouteRecord opened;
    if (log_ == nullptr ||
        request == nullptr)
    {
      return opened;
    }

    LastFilter& last = lastFilter_;
    const bool fromFilter = (last.log == log_ && last.logId == logId_);
    // Used up before the path is compared, so that a route with another path does not leave it to
    // a later one. The texts stay and are read below.
    last.log = nullptr;

    // Set before anything can throw. FinishRouteCall() tells three cases apart: not logging,
    // nothing to do; logging with a record, submit it; logging without one, count a dropped line.
    opened.logging = true;
    try
    {
      const std::string_view path(url == nullptr ? "" : url);

      DecisionRecord& record = opened.record.emplace();
      record.time = std::chrono::system_clock::now();
      record.isRoute = true;
      record.method = request->method;
      record.uri = path;
      KeepArguments(record, tokens_, providerCarriers_, request->getCount, request->getKeys, request->getValues);

      if (fromFilter &&
          last.path == path)
      {
        record.number = last.number;   // 0 when the filter's line was dropped: the next one
        record.client = last.client;
        record.hasOrigin = last.hasOrigin;
        record.origin = last.origin;
        record.tokensLookedAt = last.tokensLookedAt;
        record.hasTokens = last.hasTokens;
        record.hasUser = last.hasUser;
        if (last.hasUser)
        {
          record.user = last.user;
        }
      }
    }
    catch (...)
    {
      opened.record.reset();   // given up: counted dropped when the route ends
    }

    return opened;
  }


  void AuditTrail::FinishRouteCall(RouteRecord& opened, const Decision& call) const noexcept
  {
    if (log_ == nullptr ||
        !opened.logging)
    {
      return;
    }

    // Cleared first, so that a second call with the same record neither submits nor counts again.
    opened.logging = false;
    std::optional<DecisionRecord>& record = opened.record;
    if (!record)
    {
      log_->CountDropped();
      return;
    }

    try
    {
      Describe(*record, call);
      record->reason = GetReason(call);
      record->decision = (call.routeOutcome == nullptr ? "answered" : call.routeOutcome);
      if (!call.error.empty())
      {
        record->error = call.error;
      }

      // No address for the number: no later line refers to that of a route.
      log_->Submit(std::move(*record), nullptr);
    }
    catch (...)
    {
      log_->CountDropped();
    }

    record.reset();
  }
}
