#include "AuditTrail.h"

#include "DecisionLog.h"
#include "Metrics.h"
#include "PluginState.h"

#include "../Framework/VantiroException.h"

#include <atomic>
#include <cctype>
#include <strings.h>

namespace VantiroPlugins
{
  namespace
  {
    std::unique_ptr<DecisionLog> log_;   // written at start-up and finalisation only
    std::atomic<uint64_t> nextNumber_(1);

    thread_local AuditTrail::Open* current_ = nullptr;

    // The records of the thread, reused from one decision to the next so that their
    // memory is allocated once (the filter's and a route's, which never overlap)
    thread_local DecisionRecord filterRecord_;
    thread_local DecisionRecord routeRecord_;

    /** The last decision of the filter on this thread. The host calls a route on the thread that
     *  filtered its request, right after the filter: a route's line takes the request number, the
     *  client and the user from the filter's line of the same path. */
    struct LastFilter
    {
      bool valid = false;
      std::string path;
      uint64_t number = 0;
      std::string client;
      bool tokensLookedAt = false;
      bool hasTokens = false;
      bool hasUser = false;
      std::string user;
    };

    thread_local LastFilter lastFilter_;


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


    void AppendEscaped(std::string& target, const char* text)
    {
      static const char* const HEX = "0123456789ABCDEF";
      for (const char* p = text; *p != '\0'; p++)
      {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':' || c == ',')
        {
          target += static_cast<char>(c);
        }
        else
        {
          target += '%';
          target += HEX[c >> 4];
          target += HEX[c & 15];
        }
      }
    }


    /** The path, then the GET arguments that carry no token (a token's value never reaches the log). */
    void MakeLoggedUri(std::string& result,
                       const char* uri,
                       uint32_t count,
                       const char* const* keys,
                       const char* const* values)
    {
      result.assign(uri == nullptr ? "" : uri);

      bool first = true;
      for (uint32_t i = 0; i < count && keys != nullptr && values != nullptr; i++)
      {
        if (keys[i] == nullptr ||
            IsTokenArgument(keys[i]))
        {
          continue;
        }

        result += (first ? '?' : '&');
        first = false;
        AppendEscaped(result, keys[i]);
        result += '=';
        AppendEscaped(result, values[i] == nullptr ? "" : values[i]);
      }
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
        record_ = &filterRecord_;
        record_->Clear();
        record_->time = std::chrono::system_clock::now();
        record_->number = nextNumber_.fetch_add(1, std::memory_order_relaxed);
        record_->method = method;
        MakeLoggedUri(record_->uri, uri, getArgumentsCount, getArgumentsKeys, getArgumentsValues);
        record_->client.assign(ip == nullptr ? "" : ip);
        open_.record = record_;

        lastFilter_.valid = false;
        lastFilter_.path = (uri == nullptr ? "" : uri);
      }
      catch (...)
      {
        record_ = nullptr;
        open_.record = nullptr;
      }
    }

    active_ = true;
    current_ = &open_;
  }


  AuditTrail::FilterScope::~FilterScope()
  {
    if (active_)
    {
      current_ = nullptr;
    }
  }


  int32_t AuditTrail::FilterScope::Decide(int32_t decision) noexcept
  {
    if (!active_)
    {
      return decision;
    }

    current_ = nullptr;
    active_ = false;

    const bool granted = (decision == 1);

    if (Metrics* metrics = Metrics::Get())
    {
      metrics->CountDecision(granted, open_.reason, std::chrono::steady_clock::now() - start_);
    }

    if (record_)
    {
      try
      {
        record_->reason = open_.reason;
        record_->decision = granted ? "granted" : "refused";

        lastFilter_.number = record_->number;
        lastFilter_.client = record_->client;
        lastFilter_.tokensLookedAt = record_->tokensLookedAt;
        lastFilter_.hasTokens = record_->hasTokens;
        lastFilter_.hasUser = record_->hasUser;
        lastFilter_.user = record_->user;
        lastFilter_.valid = true;
      }
      catch (...)
      {
      }

      log_->Submit(*record_);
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
          record_->error = (error == nullptr ? "" : error);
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

    try
    {
      record_ = &routeRecord_;
      record_->Clear();
      record_->isRoute = true;
      record_->time = std::chrono::system_clock::now();
      record_->method = request->method;
      MakeLoggedUri(record_->uri, url, request->getCount, request->getKeys, request->getValues);

      const std::string path = (url == nullptr ? "" : url);
      if (lastFilter_.valid &&
          lastFilter_.path == path)
      {
        record_->number = lastFilter_.number;
        record_->client = lastFilter_.client;
        record_->tokensLookedAt = lastFilter_.tokensLookedAt;
        record_->hasTokens = lastFilter_.hasTokens;
        record_->hasUser = lastFilter_.hasUser;
        record_->user = lastFilter_.user;
        open_.userFromFilter = lastFilter_.hasUser;
        lastFilter_.valid = false;
      }
      else
      {
        record_->number = nextNumber_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    catch (...)
    {
      record_ = nullptr;
      return;
    }

    open_.record = record_;
    active_ = true;
    current_ = &open_;
  }


  AuditTrail::RouteScope::~RouteScope()
  {
    if (active_)
    {
      current_ = nullptr;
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
        record_->error = error;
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
          record->user = name;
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
          DecisionRecord::Resource item;
          item.level = EnumerationToString(resource.GetLevel());
          item.vantiroId = resource.GetVantiroId();
          if (resource.GetLevel() != AccessLevel_System)
          {
            item.dicomUid = resource.GetDicomUid();
          }
          record->resources.push_back(item);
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
        DecisionRecord::Resource item;
        item.level = level;
        item.vantiroId = vantiroId;
        item.dicomUid = dicomUid;
        record->resources.push_back(item);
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
        record->rulePattern = pattern;
        record->rulePermissions = permissions;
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
        current_->record->steps.push_back(text + suffix);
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
        current_->record->error = why;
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
