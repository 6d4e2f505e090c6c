#include "AuditTrail.h"

#include "../Audit/DecisionLog.h"
#include "../Audit/Metrics.h"
#include "../Decision/Authorizer.h"

#include "../../Framework/VantiroException.h"

#include <strings.h>

namespace VantiroPlugins
{
  namespace
  {
    std::unique_ptr<DecisionLog> log_;   // written at start-up and finalisation only

    // The innermost open scope of the thread: how the hooks, called without one, find it
    thread_local AuditTrail::Open* current_ = nullptr;

    /** The last decision of the filter on this thread. The host calls a route on the thread
     *  that filtered its request, right after the filter: a route's line takes the request
     *  number, the client and the user from the filter's line of the same path. */
    struct LastFilter
    {
      bool valid = false;
      std::string path;
      uint64_t number = 0;      // of its line; 0 when it was dropped
      std::string client;
      bool tokensLookedAt = false;
      bool hasTokens = false;
      bool hasUser = false;
      std::string user;
    };

    // Not a memo: what the route's line of the request needs from its filter's (see above)
    thread_local LastFilter lastFilter_;


    bool IsTokenArgument(const char* name)
    {
      const Authorizer* running = Authorizer::GetRunning();
      if (running == nullptr)
      {
        return false;
      }

      for (const Token& token : running->GetTokens())
      {
        if (token.GetType() == TokenType_GetArgument &&
            strcasecmp(token.GetKey().c_str(), name) == 0)
        {
          return true;
        }
      }

      if (running->GetIdentityProviders() != nullptr)
      {
        for (const Token& token : running->GetIdentityProviders()->GetCarriers())
        {
          if (token.GetType() == TokenType_GetArgument &&
              strcasecmp(token.GetKey().c_str(), name) == 0)
          {
            return true;
          }
        }
      }

      return false;
    }


    /** The GET arguments that carry no token (a token's value never reaches the log). */
    void KeepArguments(DecisionRecord& record,
                       uint32_t count,
                       const char* const* keys,
                       const char* const* values)
    {
      for (uint32_t i = 0; i < count && keys != nullptr && values != nullptr; i++)
      {
        if (keys[i] != nullptr &&
            !IsTokenArgument(keys[i]))
        {
          record.arguments.emplace_back(keys[i], values[i] == nullptr ? "" : values[i]);
        }
      }
    }


    /** fill(record) on the record of the innermost scope, if it has one. Out of memory, the
     *  record is given up: its line is counted dropped when the scope ends. */
    template <typename Function>
    void Fill(AuditTrail::Open* open, Function fill) noexcept
    {
      if (open != nullptr &&
          open->record)
      {
        try
        {
          fill(*open->record);
        }
        catch (...)
        {
          open->record.reset();
        }
      }
    }


    /** The scope's record to the decision log (or counted dropped when it was given up);
     *  number receives the number of its line, 0 when dropped. */
    void SubmitRecord(AuditTrail::Open& open, uint64_t* number) noexcept
    {
      if (number != nullptr)
      {
        *number = 0;
      }

      if (log_)
      {
        if (open.record)
        {
          log_->Submit(std::move(*open.record), number);
        }
        else
        {
          log_->CountDropped();
        }
      }

      open.record.reset();
      open.logging = false;
    }
  }


  void AuditTrail::SetDecisionLog(std::unique_ptr<DecisionLog> log)
  {
    if (Metrics* metrics = Metrics::Get())
    {
      metrics->SetDecisionLog(log.get());
    }

    log_.swap(log);
    // The log replaced, if any, writes what it queued and closes its file here
  }


  DecisionLog* AuditTrail::GetDecisionLog()
  {
    return log_.get();
  }


  AuditTrail::FilterScope::FilterScope(VantiroPluginHttpMethod method,
                                       const char* uri,
                                       const char* ip,
                                       uint32_t getArgumentsCount,
                                       const char* const* getArgumentsKeys,
                                       const char* const* getArgumentsValues,
                                       std::chrono::steady_clock::time_point start) noexcept
  {
    if (!log_ &&
        Metrics::Get() == nullptr)
    {
      return;
    }

    start_ = start;

    if (log_)
    {
      lastFilter_.valid = false;
      open_.logging = true;
      try
      {
        DecisionRecord& record = open_.record.emplace();
        record.time = std::chrono::system_clock::now() -   // when the decision began
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::steady_clock::now() - start);
        record.method = method;
        record.uri = (uri == nullptr ? "" : uri);
        record.client = (ip == nullptr ? "" : ip);
        KeepArguments(record, getArgumentsCount, getArgumentsKeys, getArgumentsValues);
      }
      catch (...)
      {
        open_.record.reset();
      }
    }

    active_ = true;
    previous_ = current_;
    current_ = &open_;
  }


  AuditTrail::FilterScope::~FilterScope()
  {
    if (active_)
    {
      current_ = previous_;
    }
  }


  int32_t AuditTrail::FilterScope::Finish(int32_t decision) noexcept
  {
    current_ = previous_;
    active_ = false;

    const bool granted = (decision == 1);

    if (Metrics* metrics = Metrics::Get())
    {
      metrics->CountDecision(granted, open_.reason, std::chrono::steady_clock::now() - start_);
    }

    if (!open_.logging)
    {
      return decision;
    }

    LastFilter& last = lastFilter_;
    if (open_.record)
    {
      DecisionRecord& record = *open_.record;
      record.reason = open_.reason;
      try
      {
        record.decision = (granted ? "granted" : "refused");

        // What the route's line of this request takes from this one
        last.path = record.uri;
        last.client = record.client;
        last.user = record.user;
        last.tokensLookedAt = record.tokensLookedAt;
        last.hasTokens = record.hasTokens;
        last.hasUser = record.hasUser;
        last.valid = true;
      }
      catch (...)
      {
        open_.record.reset();
      }
    }

    SubmitRecord(open_, &last.number);
    return decision;
  }


  int32_t AuditTrail::FilterScope::Fail(const char* error) noexcept
  {
    if (active_)
    {
      open_.reason = DecisionReason_Error;
      Fill(&open_, [error](DecisionRecord& record) {
        record.error = (error == nullptr ? "" : error);
      });
    }

    return Decide(0);
  }


  AuditTrail::RouteScope::RouteScope(const char* url, const VantiroPluginHttpRequest* request) noexcept
  {
    if (!log_ ||
        request == nullptr)
    {
      return;
    }

    const std::string_view path(url == nullptr ? "" : url);
    LastFilter& last = lastFilter_;
    const bool fromFilter = (last.valid && last.path == path);
    last.valid = false;

    open_.logging = true;
    try
    {
      DecisionRecord& record = open_.record.emplace();
      record.time = std::chrono::system_clock::now();
      record.isRoute = true;
      record.method = request->method;
      record.uri = path;
      KeepArguments(record, request->getCount, request->getKeys, request->getValues);

      if (fromFilter)
      {
        record.number = last.number;   // 0 when the filter's line was dropped: the next one
        record.client = last.client;
        record.tokensLookedAt = last.tokensLookedAt;
        record.hasTokens = last.hasTokens;
        record.hasUser = last.hasUser;
        if (last.hasUser)
        {
          record.user = last.user;
        }
        open_.userFromFilter = last.hasUser;
      }
    }
    catch (...)
    {
      open_.record.reset();
    }

    active_ = true;
    previous_ = current_;
    current_ = &open_;
  }


  AuditTrail::RouteScope::~RouteScope()
  {
    if (active_)
    {
      current_ = previous_;
    }

    if (open_.logging)
    {
      Fill(&open_, [this](DecisionRecord& record) {
        record.reason = reason_;
        record.decision = decision_;
      });
      SubmitRecord(open_, nullptr);
    }
  }


  void AuditTrail::RouteScope::Answered() noexcept
  {
    reason_ = open_.reason;
    decision_ = (open_.routeDecision != nullptr ? open_.routeDecision : "answered");
  }


  void AuditTrail::RouteScope::Failed(const std::string& error, bool refused) noexcept
  {
    reason_ = open_.reason;
    decision_ = refused ? "refused" : "failed";
    Fill(&open_, [&error](DecisionRecord& record) {
      record.error = error;
    });
  }


  void AuditTrail::SetTokens(bool present) noexcept
  {
    Fill(current_, [present](DecisionRecord& record) {
      record.tokensLookedAt = true;
      record.hasTokens = present;
    });
  }


  void AuditTrail::SetUser(const std::string& name) noexcept
  {
    Open* open = current_;
    Fill(open, [open, &name](DecisionRecord& record) {
      if (record.hasUser &&
          !open->userFromFilter)
      {
        return;   // the first profile found names the user
      }

      record.user = name;
      record.hasUser = true;
      record.tokensLookedAt = true;
      open->userFromFilter = false;
    });
  }


  void AuditTrail::SetResources(const AccessedResource::List& resources) noexcept
  {
    Fill(current_, [&resources](DecisionRecord& record) {
      record.resources.clear();
      record.resources.reserve(resources.size());
      for (const AccessedResource& resource : resources)
      {
        const AccessLevel level = resource.GetLevel();
        record.resources.push_back({ EnumerationToString(level), resource.GetVantiroId(),
                                     level == AccessLevel_System ? std::string() : resource.GetDicomUid() });
      }
    });
  }


  void AuditTrail::AddResource(const std::string& level, const std::string& vantiroId, const std::string& dicomUid) noexcept
  {
    Fill(current_, [&](DecisionRecord& record) {
      record.resources.push_back({ level, vantiroId, dicomUid });
    });
  }


  void AuditTrail::SetRule(const std::string& pattern, const std::string& permissions) noexcept
  {
    Fill(current_, [&](DecisionRecord& record) {
      record.rulePattern = pattern;
      record.rulePermissions = permissions;
      record.hasRule = true;
    });
  }


  void AuditTrail::SetReason(DecisionReason reason) noexcept
  {
    if (Open* open = current_)
    {
      open->reason = reason;
    }
  }


  void AuditTrail::AddStep(DecisionReason reason, const std::string& text, const char* suffix) noexcept
  {
    Open* open = current_;
    if (open == nullptr)
    {
      return;
    }

    open->reason = reason;
    Fill(open, [&text, suffix](DecisionRecord& record) {
      const std::string_view end(suffix == nullptr ? "" : suffix);
      std::string step;
      step.reserve(text.size() + end.size());
      step.append(text).append(end);
      record.steps.push_back(std::move(step));
    });
  }


  void AuditTrail::SetRouteOutcome(const char* decision, const std::string& why) noexcept
  {
    Open* open = current_;
    if (open == nullptr)
    {
      return;
    }

    open->routeDecision = decision;
    Fill(open, [&why](DecisionRecord& record) {
      record.error = why;
    });
  }


  namespace Internals
  {
    void AuditRouteCall(AuditedCallback callback,
                        VantiroPluginRestOutput* output,
                        const char* url,
                        const VantiroPluginHttpRequest* request)
    {
      AuditTrail::RouteScope scope(url, request);

      try
      {
        callback(output, url, request);
        scope.Answered();
      }
      catch (const Vantiro::VantiroException& e)
      {
        scope.Failed(e.HasDetails() && e.GetDetails()[0] != '\0' ? e.GetDetails() : e.What(),
                     e.GetErrorCode() == Vantiro::ErrorCode_ForbiddenAccess ||
                     e.GetErrorCode() == Vantiro::ErrorCode_BadCredentials);
        throw;
      }
      catch (const std::exception& e)
      {
        scope.Failed(e.what(), false);
        throw;
      }
      catch (...)
      {
        scope.Failed("Unhandled internal exception", false);
        throw;
      }
    }
  }
}
