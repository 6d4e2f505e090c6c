#include "AuditTrail.h"

#include "DecisionLog.h"
#include "Metrics.h"
#include "PluginState.h"

#include "../Framework/VantiroException.h"

#include <strings.h>

namespace VantiroPlugins
{
  /** The last decision of the filter on this thread. The host calls a route on the thread that
   *  filtered its request, right after the filter: a route's line takes the request number, the
   *  client and the user from the filter's line of the same path. */
  struct AuditTrail::LastFilter
  {
    bool valid = false;
    std::string path;
    uint64_t number = 0;      // the ticket of its line (DecisionLog::Commit); 0 when it was dropped
    std::string client;
    bool tokensLookedAt = false;
    bool hasTokens = false;
    bool hasUser = false;
    std::string user;
  };


  namespace
  {
    std::unique_ptr<DecisionLog> log_;   // written at start-up and finalisation only

    thread_local AuditTrail::Open* current_ = nullptr;

    /** What the decision log keeps per thread: the last decision of the filter. */
    struct ThreadState
    {
      AuditTrail::LastFilter lastFilter;
    };

    // A plain pointer, so that reading it costs no initialisation check; the owner below,
    // touched once per thread, frees the state when the thread ends
    thread_local ThreadState* threadState_ = nullptr;

    struct ThreadStateOwner
    {
      bool used = false;

      ~ThreadStateOwner()
      {
        delete threadState_;
        threadState_ = nullptr;
      }
    };

    thread_local ThreadStateOwner threadStateOwner_;

    /** May throw std::bad_alloc on the first call of a thread. */
    ThreadState& GetThreadState()
    {
      if (threadState_ == nullptr)
      {
        std::unique_ptr<ThreadState> state(new ThreadState);
        threadStateOwner_.used = true;
        threadState_ = state.release();
      }

      return *threadState_;
    }


    bool IsTokenArgument(const char* name)
    {
      for (const Token& token : tokens_)
      {
        if (token.GetType() == TokenType_GetArgument &&
            strcasecmp(token.GetKey().c_str(), name) == 0)
        {
          return true;
        }
      }

      return false;
    }


    /** The GET arguments that carry no token (a token's value never reaches the log);
     *  the writer percent-encodes them. */
    void KeepArguments(DecisionLog::Draft& draft,
                       uint32_t count,
                       const char* const* keys,
                       const char* const* values)
    {
      for (uint32_t i = 0; i < count && keys != nullptr && values != nullptr; i++)
      {
        if (keys[i] != nullptr &&
            !IsTokenArgument(keys[i]))
        {
          draft.AddTwo(DecisionRecord::FlatTag_Argument, keys[i], values[i] == nullptr ? "" : values[i]);
        }
      }
    }


    DecisionLog::Draft* CurrentDraft()
    {
      return current_ == nullptr ? nullptr : current_->draft;
    }


    DecisionRecord::FlatHeader MakeHeader(std::chrono::steady_clock::time_point start,
                                          VantiroPluginHttpMethod method,
                                          const AuditTrail::Open& open,
                                          DecisionReason reason,
                                          const char* decision,
                                          bool isRoute,
                                          uint64_t sameNumberAs)
    {
      DecisionRecord::FlatHeader header;
      header.time = log_->GetSystemTime(start).time_since_epoch().count();
      header.number = 0;   // given when it is written
      header.sameNumberAs = sameNumberAs;
      header.decision = decision;
      header.method = static_cast<uint32_t>(method);
      header.reason = static_cast<uint32_t>(reason);
      header.flags = (isRoute ? DecisionRecord::FlatFlag_Route : 0) |
        (open.tokensLookedAt ? DecisionRecord::FlatFlag_TokensLookedAt : 0) |
        (open.hasTokens ? DecisionRecord::FlatFlag_HasTokens : 0) |
        (open.hasUser ? DecisionRecord::FlatFlag_HasUser : 0);
      header.unused = 0;
      return header;
    }
  }


  void AuditTrail::SetDecisionLog(std::unique_ptr<DecisionLog> log)
  {
    log_ = std::move(log);

    if (Metrics* metrics = Metrics::Get())
    {
      metrics->SetDecisionLog(log_.get());
    }
  }


  DecisionLog* AuditTrail::GetDecisionLog()
  {
    return log_.get();
  }


  void AuditTrail::Stop() noexcept
  {
    if (log_)
    {
      log_->Stop();
    }
  }


  AuditTrail::FilterScope::FilterScope(VantiroPluginHttpMethod method,
                                       const char* uri,
                                       const char* ip,
                                       uint32_t getArgumentsCount,
                                       const char* const* getArgumentsKeys,
                                       const char* const* getArgumentsValues) noexcept
  {
    if (!log_ &&
        Metrics::Get() == nullptr)
    {
      return;
    }

    start_ = std::chrono::steady_clock::now();

    if (log_)
    {
      try
      {
        ThreadState& state = GetThreadState();
        LastFilter& last = state.lastFilter;
        last.valid = false;
        last.hasUser = false;
        last.path.assign(uri == nullptr ? "" : uri);
        open_.lastFilter = &last;
        method_ = method;
        ip_ = ip;

        // With the thread's queue full, the line is shed (and counted) before anything is written
        if (log_->Begin(draft_))
        {
          open_.draft = &draft_;
          draft_.Add(DecisionRecord::FlatTag_Uri, uri == nullptr ? "" : uri);
          KeepArguments(draft_, getArgumentsCount, getArgumentsKeys, getArgumentsValues);
          draft_.Add(DecisionRecord::FlatTag_Client, ip == nullptr ? "" : ip);
        }
      }
      catch (...)
      {
        open_.lastFilter = nullptr;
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


  int32_t AuditTrail::FilterScope::Decide(int32_t decision) noexcept
  {
    if (!active_)
    {
      return decision;
    }

    current_ = previous_;
    active_ = false;

    const bool granted = (decision == 1);

    if (Metrics* metrics = Metrics::Get())
    {
      metrics->CountDecision(granted, open_.reason, std::chrono::steady_clock::now() - start_);
    }

    if (LastFilter* last = open_.lastFilter)
    {
      last->number = 0;
      if (open_.draft != nullptr)
      {
        log_->Commit(draft_, MakeHeader(start_, method_, open_, open_.reason, granted ? "granted" : "refused", false, 0),
                     &last->number);   // a ticket for the route's line
        open_.draft = nullptr;
      }

      try
      {
        last->client.assign(ip_ == nullptr ? "" : ip_);
        last->tokensLookedAt = open_.tokensLookedAt;
        last->hasTokens = open_.hasTokens;
        last->hasUser = open_.hasUser;
        last->valid = true;
      }
      catch (...)
      {
      }
    }

    return decision;
  }


  int32_t AuditTrail::FilterScope::Fail(const char* error) noexcept
  {
    if (active_)
    {
      open_.reason = DecisionReason_Error;
      if (open_.draft != nullptr)
      {
        open_.draft->Add(DecisionRecord::FlatTag_Error, error == nullptr ? "" : error);
      }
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

    try
    {
      ThreadState& state = GetThreadState();
      LastFilter& last = state.lastFilter;
      const bool fromFilter = (last.valid && last.path == (url == nullptr ? "" : url));
      last.valid = false;

      if (!log_->Begin(draft_))
      {
        return;  // shed, counted
      }

      start_ = std::chrono::steady_clock::now();
      method_ = request->method;
      draft_.Add(DecisionRecord::FlatTag_Uri, url == nullptr ? "" : url);
      KeepArguments(draft_, request->getCount, request->getKeys, request->getValues);

      if (fromFilter)
      {
        sameNumberAs_ = last.number;
        draft_.Add(DecisionRecord::FlatTag_Client, last.client);
        open_.tokensLookedAt = last.tokensLookedAt;
        open_.hasTokens = last.hasTokens;
        open_.hasUser = last.hasUser;
        if (last.hasUser)
        {
          draft_.Add(DecisionRecord::FlatTag_User, last.user);
        }
        open_.userFromFilter = last.hasUser;
      }
    }
    catch (...)
    {
      return;
    }

    open_.draft = &draft_;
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

    if (open_.draft != nullptr &&
        log_)
    {
      log_->Commit(draft_, MakeHeader(start_, method_, open_, reason_, decision_, true, sameNumberAs_));
      open_.draft = nullptr;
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
    if (open_.draft != nullptr)
    {
      open_.draft->Add(DecisionRecord::FlatTag_Error, error);
    }
  }


  void AuditTrail::SetTokens(bool present) noexcept
  {
    if (current_ != nullptr)
    {
      current_->tokensLookedAt = true;
      current_->hasTokens = present;
    }
  }


  void AuditTrail::SetUser(const std::string& name) noexcept
  {
    Open* open = current_;
    if (open != nullptr &&
        (!open->hasUser || open->userFromFilter))
    {
      open->hasUser = true;
      open->tokensLookedAt = true;
      open->userFromFilter = false;

      if (open->draft != nullptr)
      {
        open->draft->Add(DecisionRecord::FlatTag_User, name);
      }

      if (open->lastFilter != nullptr)
      {
        try
        {
          open->lastFilter->user.assign(name);
        }
        catch (...)
        {
          open->lastFilter = nullptr;   // no route takes a wrong user from it
        }
      }
    }
  }


  void AuditTrail::SetResources(const AccessedResource::List& resources) noexcept
  {
    if (DecisionLog::Draft* draft = CurrentDraft())
    {
      draft->Add(DecisionRecord::FlatTag_ClearResources);
      for (const AccessedResource& resource : resources)
      {
        draft->AddThree(DecisionRecord::FlatTag_Resource, EnumerationToString(resource.GetLevel()),
                        resource.GetVantiroId(),
                        resource.GetLevel() != AccessLevel_System ? std::string_view(resource.GetDicomUid()) : std::string_view());
      }
    }
  }


  void AuditTrail::AddResource(const std::string& level, const std::string& vantiroId, const std::string& dicomUid) noexcept
  {
    if (DecisionLog::Draft* draft = CurrentDraft())
    {
      draft->AddThree(DecisionRecord::FlatTag_Resource, level, vantiroId, dicomUid);
    }
  }


  void AuditTrail::SetRule(const std::string& pattern, const std::string& permissions) noexcept
  {
    if (DecisionLog::Draft* draft = CurrentDraft())
    {
      draft->AddTwo(DecisionRecord::FlatTag_Rule, pattern, permissions);
    }
  }


  void AuditTrail::SetReason(DecisionReason reason) noexcept
  {
    if (current_ != nullptr)
    {
      current_->reason = reason;
    }
  }


  void AuditTrail::AddStep(DecisionReason reason, const std::string& text, const char* suffix) noexcept
  {
    if (current_ == nullptr)
    {
      return;
    }

    current_->reason = reason;

    if (current_->draft != nullptr)
    {
      current_->draft->Add(DecisionRecord::FlatTag_Step, text, suffix == nullptr ? "" : suffix);
    }
  }


  void AuditTrail::SetRouteOutcome(const char* decision, const std::string& why) noexcept
  {
    if (current_ == nullptr)
    {
      return;
    }

    current_->routeDecision = decision;

    if (current_->draft != nullptr)
    {
      current_->draft->Add(DecisionRecord::FlatTag_Error, why);
    }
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
