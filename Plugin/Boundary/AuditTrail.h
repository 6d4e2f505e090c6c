/**
 * The hooks through which the boundary (DecisionWriter) describes a finished
 * Decision to the decision log and the metrics. A scope object for a decision
 * of the filter (or around a route, opened by its wrapper) opens a record of
 * its own, a DecisionRecord that the one-line hooks below fill from the
 * Decision (with copies of their texts); when the scope ends, the finished
 * record goes to the decision log's queue (with the queue full, the line is
 * shed and counted there) and the counters go to the metrics.
 * A scope opened inside another (a GET that a route's decision judged) has
 * its own record and gives the hooks back to the outer one when it ends.
 * With neither enabled no record is made and every hook is one test of a
 * thread-local pointer. The detailed steps are only gathered when the
 * decision log is on.
 *
 * Thread-safe: the record of a decision belongs to the thread that makes it
 * until it is queued; the process-wide settings are written at start-up and
 * finalisation only. Nothing here throws: a hook that cannot record (out of
 * memory) leaves the decision unchanged, and its line is counted dropped.
 */
#pragma once

#include "../Request/AccessedResource.h"
#include "../Audit/DecisionLog.h"
#include "../Audit/DecisionRecord.h"

#include "../../PluginWrapper/VantiroPluginInterface.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace VantiroPlugins
{
  class AuditTrail
  {
  public:
    /** What the hooks of the current thread write into: the reason always, the record only
     *  when the decision log is on. */
    struct Open
    {
      DecisionReason reason = DecisionReason_None;
      std::optional<DecisionRecord> record;   // the decision log is on, and its hooks had memory
      bool logging = false;                   // the decision log is on
      bool userFromFilter = false;            // a route's user taken from the filter's line, until its own
      const char* routeDecision = nullptr;    // a literal, set by SetRouteOutcome
    };

    /** Start-up and finalisation only: lines go to log (null: no decision log). The log that
     *  it replaces, if any, writes what is queued and closes its file. */
    static void SetDecisionLog(std::unique_ptr<DecisionLog> log);

    static DecisionLog* GetDecisionLog();

    /** Opened by the filter's boundary; ip and the GET arguments as the host passes them;
     *  start is when the decision began. */
    class FilterScope
    {
    private:
      Open open_;
      Open* previous_ = nullptr;          // the scope it opened inside (a route that asks the filter)
      bool active_ = false;
      std::chrono::steady_clock::time_point start_;

      int32_t Finish(int32_t decision) noexcept;

    public:
      FilterScope(VantiroPluginHttpMethod method,
                  const char* uri,
                  const char* ip,
                  uint32_t getArgumentsCount,
                  const char* const* getArgumentsKeys,
                  const char* const* getArgumentsValues,
                  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now()) noexcept;

      ~FilterScope();

      FilterScope(const FilterScope&) = delete;
      FilterScope& operator=(const FilterScope&) = delete;

      /** Records the decision and returns it. */
      int32_t Decide(int32_t decision) noexcept
      {
        return active_ ? Finish(decision) : decision;   // with neither on, nothing but this test
      }

      /** Records the refusal for this error and returns 0. */
      int32_t Fail(const char* error) noexcept;
    };

    /** Opened around a route callback; see Internals::AuditRouteCall(). */
    class RouteScope
    {
    private:
      Open open_;
      Open* previous_ = nullptr;
      bool active_ = false;
      DecisionReason reason_ = DecisionReason_None;
      const char* decision_ = "";

    public:
      RouteScope(const char* url, const VantiroPluginHttpRequest* request) noexcept;
      ~RouteScope();

      RouteScope(const RouteScope&) = delete;
      RouteScope& operator=(const RouteScope&) = delete;

      void Answered() noexcept;
      void Failed(const std::string& error, bool refused) noexcept;
    };

    /** Whether the tokens were looked at, and whether the request carries one. */
    static void SetTokens(bool present) noexcept;

    /** The name of a profile found for the request (the first one is kept). */
    static void SetUser(const std::string& name) noexcept;

    /** The resources the request touches (replaces those recorded before). */
    static void SetResources(const AccessedResource::List& resources) noexcept;

    /** One more resource touched; level as text ("study"). */
    static void AddResource(const std::string& level, const std::string& vantiroId, const std::string& dicomUid) noexcept;

    /** The permission rule that matched, and the permissions it requires. */
    static void SetRule(const std::string& pattern, const std::string& permissions) noexcept;

    /** The step that decides (so far). */
    static void SetReason(DecisionReason reason) noexcept;

    /** The step that decides (so far), with the test it made and its outcome (text + suffix). */
    static void AddStep(DecisionReason reason, const std::string& text, const char* suffix = "") noexcept;

    /** A route that returns normally without the usual answer: decision is a static text
     *  ("not answered" when the back-end failed, "refused" when the route sent the refusal itself). */
    static void SetRouteOutcome(const char* decision, const std::string& why) noexcept;
  };


  namespace Internals
  {
    typedef void (*AuditedCallback)(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request);

    /** Runs callback inside a RouteScope; exceptions are recorded and passed on. */
    void AuditRouteCall(AuditedCallback callback,
                        VantiroPluginRestOutput* output,
                        const char* url,
                        const VantiroPluginHttpRequest* request);

    /** One instance per route, with the signature of a route callback. */
    template <AuditedCallback Callback>
    void Audited(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request)
    {
      AuditRouteCall(Callback, output, url, request);
    }
  }
}
