#include "AuditTrail.h"

#include "DecisionLog.h"
#include "Metrics.h"
#include "PluginState.h"

#include "../Framework/VantiroException.h"

#include <strings.h>

namespace VantiroPlugins
{
  namespace
  {
    std::unique_ptr<DecisionLog> log_;   // written at start-up and finalisation only

    thread_local AuditTrail::Open* current_ = nullptr;

    /** The last decision of the filter on this thread. The host calls a route on the thread that
     *  filtered its request, right after the filter: a route's line takes the request number, the
     *  client and the user from the filter's line of the same path. */
    struct LastFilter
    {
      bool valid = false;
      std::string path;
      uint64_t number = 0;      // the ticket of its line (DecisionLog::Submit)
      std::string client;
      bool tokensLookedAt = false;
      bool hasTokens = false;
      bool hasUser = false;
      std::string user;
    };

    /** What the decision log keeps per thread: its records (the filter's and a route's, which
     *  never overlap; the log copies a submitted record, which is then cleared and reused with
     *  its memory, so that it stays in this thread's cache) and the last decision of the filter. */
    struct ThreadState
    {
      std::unique_ptr<DecisionRecord> filterRecord;
      std::unique_ptr<DecisionRecord> routeRecord;
      LastFilter lastFilter;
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
    void KeepArguments(DecisionRecord::TextList& kept,
                       uint32_t count,
                       const char* const* keys,
                       const char* const* values)
    {
      for (uint32_t i = 0; i < count && keys != nullptr && values != nullptr; i++)
      {
        if (keys[i] != nullptr &&
            !IsTokenArgument(keys[i]))
        {
          kept.push_back(keys[i]);
          kept.push_back(values[i] == nullptr ? "" : values[i]);
        }
      }
    }


    /** The thread's record, cleared; made on first use. */
    DecisionRecord* TakeRecord(std::unique_ptr<DecisionRecord>& record)
    {
      if (!record)
      {
        record.reset(new DecisionRecord);
      }
      else
      {
        record->Clear();
      }

      return record.get();
    }


    DecisionRecord* CurrentRecord()
    {
      return current_ == nullptr ? nullptr : current_->record;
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
        state.lastFilter.valid = false;

        // With the thread's queue full, the line is shed (and counted) before anything is filled
        if (log_->Admit())
        {
          record_ = TakeRecord(state.filterRecord);
          record_->time = log_->GetSystemTime(start_);
          record_->method = method;   // the number is given when it is written
          record_->uri.assign(uri == nullptr ? "" : uri);
          KeepArguments(record_->arguments, getArgumentsCount, getArgumentsKeys, getArgumentsValues);
          record_->client.assign(ip == nullptr ? "" : ip);
          open_.record = record_;

          state.lastFilter.path.assign(record_->uri);
        }
      }
      catch (...)
      {
        record_ = nullptr;
        open_.record = nullptr;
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

    if (record_)
    {
      // The record came from the thread's state, which exists
      ThreadState& state = *threadState_;
      LastFilter& last = state.lastFilter;

      try
      {
        record_->reason = open_.reason;
        record_->decision = granted ? "granted" : "refused";

        last.number = 0;
        last.client.assign(record_->client);
        last.tokensLookedAt = record_->tokensLookedAt;
        last.hasTokens = record_->hasTokens;
        last.hasUser = record_->hasUser;
        last.user.assign(record_->user);
        last.valid = true;
      }
      catch (...)
      {
      }

      log_->Submit(*record_, &last.number);   // a ticket for the route's line
      record_ = nullptr;
    }

    return decision;
  }


  int32_t AuditTrail::FilterScope::Fail(const char* error) noexcept
  {
    if (active_)
    {
      open_.reason = DecisionReason_Error;
      if (record_)
      {
        try
        {
          record_->error.assign(error == nullptr ? "" : error);
        }
        catch (...)
        {
        }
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

    if (!log_->Admit())
    {
      return;  // shed, counted
    }

    try
    {
      ThreadState& state = GetThreadState();
      LastFilter& last = state.lastFilter;
      record_ = TakeRecord(state.routeRecord);
      record_->isRoute = true;
      record_->time = log_->GetSystemTime(std::chrono::steady_clock::now());
      record_->method = request->method;
      record_->uri.assign(url == nullptr ? "" : url);
      KeepArguments(record_->arguments, request->getCount, request->getKeys, request->getValues);

      if (last.valid &&
          last.path == record_->uri)
      {
        record_->sameNumberAs = last.number;
        record_->client.assign(last.client);
        record_->tokensLookedAt = last.tokensLookedAt;
        record_->hasTokens = last.hasTokens;
        record_->hasUser = last.hasUser;
        record_->user.assign(last.user);
        open_.userFromFilter = last.hasUser;
        last.valid = false;
      }
    }
    catch (...)
    {
      record_ = nullptr;
      return;
    }

    open_.record = record_;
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

    if (record_ != nullptr &&
        log_)
    {
      log_->Submit(*record_);
    }
  }


  void AuditTrail::RouteScope::Answered() noexcept
  {
    if (record_)
    {
      try
      {
        record_->reason = open_.reason;
        record_->decision = (open_.routeDecision != nullptr ? open_.routeDecision : "answered");
      }
      catch (...)
      {
      }
    }
  }


  void AuditTrail::RouteScope::Failed(const std::string& error, bool refused) noexcept
  {
    if (record_)
    {
      try
      {
        record_->reason = open_.reason;
        record_->decision = refused ? "refused" : "failed";
        record_->error.assign(error);
      }
      catch (...)
      {
      }
    }
  }


  void AuditTrail::SetTokens(bool present) noexcept
  {
    if (DecisionRecord* record = CurrentRecord())
    {
      record->tokensLookedAt = true;
      record->hasTokens = present;
    }
  }


  void AuditTrail::SetUser(const std::string& name) noexcept
  {
    if (DecisionRecord* record = CurrentRecord())
    {
      if (!record->hasUser ||
          current_->userFromFilter)
      {
        try
        {
          record->user.assign(name);
          record->hasUser = true;
          record->tokensLookedAt = true;
          current_->userFromFilter = false;
        }
        catch (...)
        {
        }
      }
    }
  }


  void AuditTrail::SetResources(const AccessedResource::List& resources) noexcept
  {
    if (DecisionRecord* record = CurrentRecord())
    {
      try
      {
        record->resources.clear();
        for (const AccessedResource& resource : resources)
        {
          DecisionRecord::Resource& item = record->resources.Add();
          item.level.assign(EnumerationToString(resource.GetLevel()));
          item.vantiroId.assign(resource.GetVantiroId());
          if (resource.GetLevel() != AccessLevel_System)
          {
            item.dicomUid.assign(resource.GetDicomUid());
          }
          else
          {
            item.dicomUid.clear();
          }
        }
      }
      catch (...)
      {
      }
    }
  }


  void AuditTrail::AddResource(const std::string& level, const std::string& vantiroId, const std::string& dicomUid) noexcept
  {
    if (DecisionRecord* record = CurrentRecord())
    {
      try
      {
        DecisionRecord::Resource& item = record->resources.Add();
        item.level.assign(level);
        item.vantiroId.assign(vantiroId);
        item.dicomUid.assign(dicomUid);
      }
      catch (...)
      {
      }
    }
  }


  void AuditTrail::SetRule(const std::string& pattern, const std::string& permissions) noexcept
  {
    if (DecisionRecord* record = CurrentRecord())
    {
      try
      {
        record->hasRule = true;
        record->rulePattern.assign(pattern);
        record->rulePermissions.assign(permissions);
      }
      catch (...)
      {
      }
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

    if (current_->record != nullptr)
    {
      try
      {
        current_->record->steps.Append(text, suffix == nullptr ? "" : suffix);
      }
      catch (...)
      {
      }
    }
  }


  void AuditTrail::SetRouteOutcome(const char* decision, const std::string& why) noexcept
  {
    if (current_ == nullptr)
    {
      return;
    }

    current_->routeDecision = decision;

    if (current_->record != nullptr)
    {
      try
      {
        current_->record->error.assign(why);
      }
      catch (...)
      {
      }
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
