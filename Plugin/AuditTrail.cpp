/*
 * Builds one decision-log line for each filter or route call that the log accepts, and counts the
 * filter's decisions in the metrics. A FilterScope or RouteScope makes its record the thread's
 * current one; the static hooks (SetTokens, SetUser, AddStep...) write to that record and do
 * nothing when there is none. Items go straight into the log's draft, while the reason and flags
 * stay in the record until the header is made at commit. The filter leaves its path, client, user
 * and line number in the thread's LastFilter for the route that follows. Scopes must end in
 * reverse order, on the thread that opened them.
 */
#include "AuditTrail.h"

#include "DecisionLog.h"
#include "Metrics.h"
#include "Authorizer.h"

#include "../Framework/VantiroException.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <strings.h>

namespace VantiroPlugins
{
  namespace
  {
    /** A copy of a text, in memory that it keeps for the next one. */
    class KeptText
    {
    private:
      // Null until a first non-empty text; size_ is the length in use and never exceeds capacity_,
      // the bytes allocated.
      std::unique_ptr<char[]> data_;
      size_t size_ = 0;
      size_t capacity_ = 0;

    public:
      /** False, and empty, when there is no memory for it. */
      bool Assign(const char* text, size_t size) noexcept
      {
        if (size > capacity_)
        {
          // At least 64 bytes, so that short texts share one block: a path of 10 bytes then one of
          // 60 reuse it, and one of 70 allocates 70. The block never shrinks.
          const size_t capacity = std::max<size_t>(size, 64);
          char* data = new (std::nothrow) char[capacity];
          if (data == nullptr)
          {
            // The old block and its capacity stay, so a later text that fits still succeeds.
            size_ = 0;
            return false;
          }
          data_.reset(data);
          capacity_ = capacity;
        }

        DecisionRecord::CopyBytes(data_.get(), text, size);
        size_ = size;
        return true;
      }

      bool Assign(std::string_view text) noexcept
      {
        return Assign(text.data(), text.size());
      }

      // The view points into the kept block: the next Assign() overwrites or frees what it shows.
      std::string_view Get() const
      {
        return std::string_view(data_.get(), size_);
      }
    };
  }


  /** The last decision of the filter on this thread. The host calls a route on the thread that
   *  filtered its request, right after the filter: a route's line takes the request number, the
   *  client and the user from the filter's line of the same path. */
  struct AuditTrail::LastFilter
  {
    // True only between the end of a filter call and the next filter or route call of the thread,
    // so that one line serves one route at most.
    bool valid = false;
    KeptText path;
    uint64_t number = 0;      // the ticket of its line (DecisionLog::Commit); 0 when it was dropped
    KeptText client;
    bool tokensLookedAt = false;
    bool hasTokens = false;
    bool hasUser = false;
    // Means something only while hasUser is true; otherwise it may still hold the name of an
    // earlier request.
    KeptText user;
  };


  namespace
  {
    std::unique_ptr<DecisionLog> log_;   // written at start-up and finalisation only

    /** What the decision log keeps per thread: the last decision of the filter. */
    struct ThreadState
    {
      AuditTrail::LastFilter lastFilter;
    };
  }


  /** The hooks' state of the thread, in one place: one thread-local lookup reaches all of it.
   *  Plain values, so that reading them costs no initialisation check; the owner below,
   *  touched once per thread, frees the state when the thread ends. */
  struct AuditTrail::ThreadSlot
  {
    // The record of the innermost open scope, null when there is none. It points into the scope
    // object itself, so a scope must put the previous one back before it goes.
    Open* current = nullptr;
    ThreadState* state = nullptr;
    DecisionLog::ThreadCache ring;   // of the decision log
  };


  namespace
  {
    using ThreadSlot = AuditTrail::ThreadSlot;

    thread_local ThreadSlot threadSlot_;

    /** Its address, looked up once by a scope (the compiler would look it up again after each
     *  call: a thread-local of a shared library costs a call to reach). */
    __attribute__((noinline)) ThreadSlot& GetThreadSlot() noexcept
    {
      return threadSlot_;
    }

    struct ThreadStateOwner
    {
      bool used = false;

      ~ThreadStateOwner()
      {
        // Set to null after the delete, so that a hook called later in the thread's end does not
        // follow a dangling pointer.
        delete threadSlot_.state;
        threadSlot_.state = nullptr;
      }
    };

    thread_local ThreadStateOwner threadStateOwner_;

    /** The first call of a thread; null when there is no memory. */
    AuditTrail::LastFilter* MakeLastFilter(ThreadSlot& slot) noexcept
    {
      slot.state = new (std::nothrow) ThreadState;
      if (slot.state == nullptr)
      {
        // The state stays null, so the next call tries again; meanwhile the filter leaves nothing
        // for its route.
        return nullptr;
      }
      // This write is what makes the thread construct its owner and so run its destructor at the
      // end; without it the state would leak. Nothing reads the flag.
      threadStateOwner_.used = true;
      return &slot.state->lastFilter;
    }

    /** Null when there is no memory for it (on the first call of a thread). */
    inline AuditTrail::LastFilter* GetLastFilter(ThreadSlot& slot) noexcept
    {
      return slot.state != nullptr ? &slot.state->lastFilter : MakeLastFilter(slot);
    }


    // The bytes of an item of one text, and of an address, besides the text
    const size_t TEXT_ITEM = 1 + sizeof(uint32_t);
    const size_t ADDRESS = sizeof(void*);


    // The caller has reserved TEXT_ITEM + size bytes. Returns the position after the item, so that
    // several items can be written into one reservation.
    char* PutTextItem(char* out, DecisionRecord::FlatTag tag, const char* text, size_t size)
    {
      *out++ = static_cast<char>(tag);
      return DecisionRecord::PutFlatText(out, text, size);
    }


    void AddText(DecisionLog::Draft& draft, DecisionRecord::FlatTag tag, const char* text, size_t size)
    {
      // Without room the item is left out whole, and Wrote() is not called. A text of 10 bytes
      // asks for 5 + 10 = 15.
      if (char* out = draft.Reserve(TEXT_ITEM + size))
      {
        draft.Wrote(PutTextItem(out, tag, text, size));
      }
    }


    void AddText(DecisionLog::Draft& draft, DecisionRecord::FlatTag tag, std::string_view text)
    {
      AddText(draft, tag, text.data(), text.size());
    }


    bool IsTokenArgument(const char* name)
    {
      const Authorizer* running = Authorizer::GetRunning();
      if (running == nullptr)
      {
        return false;
      }

      for (const Token& token : running->GetTokens())
      {
        // Names are compared without regard to case, so with a token declared as "token" the value
        // of "?Token=..." stays out of the log as well.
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
      // Null tables yield nothing whatever the count says, and a null key is skipped; a null value
      // is kept as an empty text, so that the argument still shows by its name.
      for (uint32_t i = 0; i < count && keys != nullptr && values != nullptr; i++)
      {
        if (keys[i] != nullptr &&
            !IsTokenArgument(keys[i]))
        {
          draft.AddTwo(DecisionRecord::FlatTag_Argument, keys[i], values[i] == nullptr ? "" : values[i]);
        }
      }
    }


    // Null both when no scope is open and when the open one has no draft (metrics only, or its
    // line was shed): the hooks that only write items treat the two alike.
    DecisionLog::Draft* CurrentDraft()
    {
      AuditTrail::Open* open = threadSlot_.current;
      return open == nullptr ? nullptr : open->draft;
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
      // The scopes keep the steady clock, which durations need; the line shows system time, so the
      // log converts the start of the call.
      header.time = log_->GetSystemTime(start).time_since_epoch().count();
      header.number = 0;   // given when it is written
      header.sameNumberAs = sameNumberAs;
      header.decision = decision;
      header.method = static_cast<uint32_t>(method);
      header.reason = static_cast<uint32_t>(reason);
      // Two bits for the tokens, since "looked and found none" (TokensLookedAt alone) must differ
      // from "never looked" (neither bit).
      header.flags = (isRoute ? DecisionRecord::FlatFlag_Route : 0) |
        (open.tokensLookedAt ? DecisionRecord::FlatFlag_TokensLookedAt : 0) |
        (open.hasTokens ? DecisionRecord::FlatFlag_HasTokens : 0) |
        (open.hasUser ? DecisionRecord::FlatFlag_HasUser : 0);
      header.unused = 0;
      return header;
    }
  }


  // The scopes read log_ without a lock, so this may run only while no callback does. The metrics
  // get the same address, or null along with a null log, so that they do not keep that of a
  // destroyed one.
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
      // The object itself is kept, since a scope that is still open reaches it through log_ when
      // it ends.
      log_->Stop();
    }
  }


  AuditTrail::FilterScope::FilterScope(VantiroPluginHttpMethod method,
                                       const char* uri,
                                       const char* ip,
                                       uint32_t getArgumentsCount,
                                       const char* const* getArgumentsKeys,
                                       const char* const* getArgumentsValues,
                                       std::chrono::steady_clock::time_point start) noexcept
  {
    DecisionLog* log = log_.get();
    // Metrics alone are reason enough to open a record, since the hooks set the reason that they
    // count. With neither, the thread's slot is left untouched and active_ stays false.
    if (log == nullptr &&
        Metrics::Get() == nullptr)
    {
      return;
    }

    start_ = start;
    ThreadSlot& slot = GetThreadSlot();

    if (log != nullptr)
    {
      const char* path = (uri == nullptr ? "" : uri);
      const size_t pathSize = std::strlen(path);
      method_ = method;
      // The host's text is not copied: Finish() reads it again, so it must outlive the scope.
      ip_ = (ip == nullptr ? "" : ip);
      ipSize_ = std::strlen(ip_);

      if (LastFilter* last = GetLastFilter(slot))
      {
        // Invalid until Finish() has filled in the rest, so that a filter call ended in another
        // way leaves nothing to a route. open_.lastFilter is set only once the path is copied,
        // since a route is matched by it.
        last->valid = false;
        last->hasUser = false;
        if (last->path.Assign(path, pathSize))
        {
          open_.lastFilter = last;
        }
      }

      // With the thread's queue full, the line is shed (and counted) before anything is written
      if (log->Begin(draft_, slot.ring))
      {
        open_.draft = &draft_;
        // One reservation for both items: a path of 20 bytes and a client of 9 take 2 * 5 + 20 + 9
        // = 39 bytes.
        if (char* out = draft_.Reserve(2 * TEXT_ITEM + pathSize + ipSize_))
        {
          out = PutTextItem(out, DecisionRecord::FlatTag_Uri, path, pathSize);
          draft_.Wrote(PutTextItem(out, DecisionRecord::FlatTag_Client, ip_, ipSize_));
        }
        if (getArgumentsCount != 0)
        {
          KeepArguments(draft_, getArgumentsCount, getArgumentsKeys, getArgumentsValues);
        }
      }
    }

    active_ = true;
    slot_ = &slot;
    // A scope opened inside another hides the outer record until it ends; the hooks then reach the
    // outer one again.
    previous_ = slot.current;
    slot.current = &open_;
  }


  AuditTrail::FilterScope::~FilterScope()
  {
    // Finish() has already put the previous record back and cleared active_, so this acts only
    // when the scope is left without it.
    if (active_)
    {
      slot_->current = previous_;
    }
  }


  // Needs an active scope, since slot_ is set only then. The decision is returned as it came.
  int32_t AuditTrail::FilterScope::Finish(int32_t decision) noexcept
  {
    slot_->current = previous_;
    active_ = false;

    // Only 1 grants: 0 and any other value, negative ones included, are counted and logged as
    // refused.
    const bool granted = (decision == 1);

    if (Metrics* metrics = Metrics::Get())
    {
      metrics->CountDecision(granted, open_.reason, std::chrono::steady_clock::now() - start_);
    }

    LastFilter* last = open_.lastFilter;
    if (last != nullptr)
    {
      // The state outlives requests and still holds an older number. Without this reset, a shed
      // line would lead the route to take that number for its own.
      last->number = 0;
    }

    if (open_.draft != nullptr)
    {
      // The address given for the number lies in the thread's state and not in this scope, which
      // is gone when the route reads it.
      log_->Commit(draft_, MakeHeader(start_, method_, open_, open_.reason, granted ? "granted" : "refused", false, 0),
                   last == nullptr ? nullptr : &last->number);   // a ticket for the route's line
      open_.draft = nullptr;
    }

    // valid is set last, when every field belongs to this request. If the client cannot be copied,
    // or RecordUser() gave the entry up, it stays false and the route's line goes without the
    // filter's facts rather than with those of two requests.
    if (last != nullptr &&
        last->client.Assign(ip_, ipSize_))
    {
      last->tokensLookedAt = open_.tokensLookedAt;
      last->hasTokens = open_.hasTokens;
      last->hasUser = open_.hasUser;
      last->valid = true;
    }

    return decision;
  }


  int32_t AuditTrail::FilterScope::Fail(const char* error) noexcept
  {
    if (active_)
    {
      // Replaces the reason left by the last step, so that a failure counts as an error and not as
      // the test that it interrupted.
      open_.reason = DecisionReason_Error;
      if (open_.draft != nullptr)
      {
        AddText(*open_.draft, DecisionRecord::FlatTag_Error, error == nullptr ? "" : error);
      }
    }

    return Decide(0);
  }


  AuditTrail::RouteScope::RouteScope(const char* url, const VantiroPluginHttpRequest* request) noexcept
  {
    // Route calls are not counted in the metrics, so without a log there is nothing to open,
    // unlike in FilterScope.
    if (!log_ ||
        request == nullptr)
    {
      return;
    }

    ThreadSlot& slot = GetThreadSlot();
    const std::string_view path(url == nullptr ? "" : url);
    LastFilter* last = GetLastFilter(slot);
    // Both tests are needed: valid tells that no other call has used the entry, and the path that
    // it is of the same request. After a filter on "/a", a route "/b" takes nothing.
    const bool fromFilter = (last != nullptr && last->valid && last->path.Get() == path);
    if (last != nullptr)
    {
      // Used up even when the path differs or the line is shed below, so that no later route takes
      // it. The texts stay in place and are still read here.
      last->valid = false;
    }

    if (!log_->Begin(draft_, slot.ring))
    {
      return;  // shed, counted
    }

    start_ = std::chrono::steady_clock::now();
    method_ = request->method;
    AddText(draft_, DecisionRecord::FlatTag_Uri, path);
    KeepArguments(draft_, request->getCount, request->getKeys, request->getValues);

    if (fromFilter)
    {
      sameNumberAs_ = last->number;
      AddText(draft_, DecisionRecord::FlatTag_Client, last->client.Get());
      open_.tokensLookedAt = last->tokensLookedAt;
      open_.hasTokens = last->hasTokens;
      open_.hasUser = last->hasUser;
      if (last->hasUser)
      {
        AddText(draft_, DecisionRecord::FlatTag_User, last->user.Get());
      }
      // Marks the user as borrowed: one that the route finds itself may replace it (see
      // RecordUser).
      open_.userFromFilter = last->hasUser;
    }

    open_.draft = &draft_;
    active_ = true;
    slot_ = &slot;
    previous_ = slot.current;
    slot.current = &open_;
  }


  AuditTrail::RouteScope::~RouteScope()
  {
    if (active_)
    {
      slot_->current = previous_;
    }

    // The line is committed here, and Answered() and Failed() only choose its reason and decision,
    // so that the call gives one line whether it returns or throws.
    if (open_.draft != nullptr &&
        log_)
    {
      log_->Commit(draft_, MakeHeader(start_, method_, open_, reason_, decision_, true, sameNumberAs_));
      open_.draft = nullptr;
    }
  }


  void AuditTrail::RouteScope::Answered() noexcept
  {
    // Read only now, since the steps run by the callback have changed it after the scope was
    // opened.
    reason_ = open_.reason;
    decision_ = (open_.routeDecision != nullptr ? open_.routeDecision : "answered");
  }


  void AuditTrail::RouteScope::Failed(const std::string& error, bool refused) noexcept
  {
    reason_ = open_.reason;
    // An outcome given earlier through SetRouteOutcome() is ignored: the exception decides.
    decision_ = refused ? "refused" : "failed";
    if (open_.draft != nullptr)
    {
      AddText(*open_.draft, DecisionRecord::FlatTag_Error, error);
    }
  }


  void AuditTrail::SetTokens(bool present) noexcept
  {
    if (Open* open = threadSlot_.current)
    {
      open->tokensLookedAt = true;
      open->hasTokens = present;
    }
  }


  namespace
  {
    /** SetUser() of an open record; apart, so that SetUser() with nothing open costs its test only. */
    __attribute__((noinline)) void RecordUser(AuditTrail::Open& open, const std::string& name) noexcept
    {
      // The first user that the call finds itself stays; only a borrowed one is replaced. With "a"
      // from the filter, SetUser("b") takes effect and a later SetUser("c") does not. The draft
      // then holds the items of "a" and "b", in that order.
      if (open.hasUser &&
          !open.userFromFilter)
      {
        return;
      }

      open.hasUser = true;
      // A known user implies that the tokens were looked at, even if SetTokens() was not called.
      open.tokensLookedAt = true;
      open.userFromFilter = false;

      if (open.draft != nullptr)
      {
        AddText(*open.draft, DecisionRecord::FlatTag_User, name);
      }

      if (open.lastFilter != nullptr &&
          !open.lastFilter->user.Assign(name))
      {
        open.lastFilter = nullptr;   // no route takes a wrong user from it
      }
    }
  }


  void AuditTrail::SetUser(const std::string& name) noexcept
  {
    if (Open* open = threadSlot_.current)
    {
      RecordUser(*open, name);
    }
  }


  void AuditTrail::SetResources(const AccessedResource::List& resources) noexcept
  {
    DecisionLog::Draft* draft = CurrentDraft();
    if (draft == nullptr)
    {
      return;
    }

    // Items already in the draft are not taken back, so a ClearResources item goes ahead of the
    // new list, also when that list is empty.
    if (char* out = draft->Reserve(1))
    {
      *out++ = static_cast<char>(DecisionRecord::FlatTag_ClearResources);
      draft->Wrote(out);
    }

    // The level as its number, the texts copied
    for (const AccessedResource& resource : resources)
    {
      const AccessLevel level = resource.GetLevel();
      const std::string& vantiroId = resource.GetVantiroId();
      // This level has one text and the others two, so whoever reads the item must look at its
      // level byte to know whether a second text follows. The 2 in the sizes is the tag and that
      // byte.
      if (level == AccessLevel_System)
      {
        if (char* out = draft->Reserve(2 + DecisionRecord::GetFlatTextSize(vantiroId.size())))
        {
          *out++ = static_cast<char>(DecisionRecord::FlatTag_LevelResource);
          *out++ = static_cast<char>(level);
          draft->Wrote(DecisionRecord::PutFlatText(out, vantiroId.data(), vantiroId.size()));
        }
      }
      else
      {
        const std::string& dicomUid = resource.GetDicomUid();
        if (char* out = draft->Reserve(2 + DecisionRecord::GetFlatTextSize(vantiroId.size()) +
                                       DecisionRecord::GetFlatTextSize(dicomUid.size())))
        {
          *out++ = static_cast<char>(DecisionRecord::FlatTag_LevelResource);
          *out++ = static_cast<char>(level);
          out = DecisionRecord::PutFlatText(out, vantiroId.data(), vantiroId.size());
          draft->Wrote(DecisionRecord::PutFlatText(out, dicomUid.data(), dicomUid.size()));
        }
      }
    }
  }


  void AuditTrail::AddResource(const std::string& level, const std::string& vantiroId, const std::string& dicomUid) noexcept
  {
    if (DecisionLog::Draft* draft = CurrentDraft())
    {
      // Adds to the resources given so far, without a ClearResources item, and takes the level as
      // a text.
      draft->AddThree(DecisionRecord::FlatTag_Resource, level, vantiroId, dicomUid);
    }
  }


  void AuditTrail::SetRule(const std::string& pattern, const std::string& permissions) noexcept
  {
    if (DecisionLog::Draft* draft = CurrentDraft())
    {
      // Only the addresses of the two strings are written, so both must stay alive and unchanged
      // until the line is written out, not just until this returns. With pointers of 8 bytes the
      // item takes 1 + 2 * 8 = 17.
      if (char* out = draft->Reserve(1 + 2 * ADDRESS))
      {
        *out++ = static_cast<char>(DecisionRecord::FlatTag_RuleTexts);
        out = DecisionRecord::PutFlatAddress(out, &pattern);
        draft->Wrote(DecisionRecord::PutFlatAddress(out, &permissions));
      }
    }
  }


  void AuditTrail::SetReason(DecisionReason reason) noexcept
  {
    if (Open* open = threadSlot_.current)
    {
      // Kept in the record and not in the draft, so that it reaches the metrics also without a
      // log.
      open->reason = reason;
    }
  }


  void AuditTrail::AddStep(DecisionReason reason, const std::string& text, const char* suffix) noexcept
  {
    Open* open = threadSlot_.current;
    if (open == nullptr)
    {
      return;
    }

    // Each step replaces the reason, so the line names the last test made unless SetReason() or
    // Fail() changes it afterwards.
    open->reason = reason;

    if (DecisionLog::Draft* draft = open->draft)
    {
      if (char* out = draft->Reserve(1 + ADDRESS + DecisionRecord::GetFlatTextSize(text.size())))
      {
        *out++ = static_cast<char>(DecisionRecord::FlatTag_StepWithSuffix);
        // The suffix goes by its address and must outlive the line, as a literal does; the text is
        // copied and may be a temporary.
        out = DecisionRecord::PutFlatAddress(out, suffix == nullptr ? "" : suffix);
        draft->Wrote(DecisionRecord::PutFlatText(out, text.data(), text.size()));
      }
    }
  }


  void AuditTrail::SetRouteOutcome(const char* decision, const std::string& why) noexcept
  {
    Open* open = threadSlot_.current;
    if (open == nullptr)
    {
      return;
    }

    // Only the pointer is kept, so the text must live at least until the line is committed. Null
    // leaves the choice to Answered(), which then says "answered".
    open->routeDecision = decision;

    if (open->draft != nullptr)
    {
      AddText(*open->draft, DecisionRecord::FlatTag_Error, why);
    }
  }


  namespace Internals
  {
    void AuditRouteCall(AuditedCallback callback,
                        VantiroPluginRestOutput* output,
                        const char* url,
                        const VantiroPluginHttpRequest* request)
    {
      // Declared outside the try block, so that its destructor commits the line after a handler
      // below has called Failed(). The handlers only take note and rethrow: the caller still gets
      // the exception.
      AuditTrail::RouteScope scope(url, request);

      try
      {
        callback(output, url, request);
        scope.Answered();
      }
      catch (const Vantiro::VantiroException& e)
      {
        // The details are preferred when there are some and they are not empty. Forbidden access
        // and bad credentials make the line "refused", any other error code "failed".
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
