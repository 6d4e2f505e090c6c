/**
 * The boundary between a Decision and the host: writes the decision's log
 * lines through the logging facade (so the host gets them with their level,
 * source file and line), hands the decision to the decision log and counts
 * it in the metrics of the Authorizer that made it (AuditTrail). The filter
 * callback and the route wrappers call it with the decisions they were
 * given; the decisions asked by a decision (token creation's GETs) are
 * written first, each as a filter decision of its own.
 *
 * A route that decides is registered through Internals::Audited: its call
 * has a Decision of its own, which the route fills (directly, or through
 * Written() with the decisions it asks for) and returns to the wrapper,
 * which writes it to the decision log when the route ends, whatever way.
 *
 * Thread-safe: keeps nothing between calls. Never throws, but for the
 * exceptions of a route or a body, which pass on.
 */
#pragma once

#include "../Decision/Authorizer.h"
#include "../Decision/Decision.h"
#include "../Request/HttpRequestView.h"

#include "../../PluginWrapper/VantiroPluginInterface.h"

#include <cstdint>

namespace VantiroPlugins
{
  class DecisionWriter
  {
  public:
    /** A decision of the filter made by authorizer; request is the one it judged. Returns 1 to
     *  serve, 0 to refuse. */
    static int32_t WriteFilterDecision(const Authorizer& authorizer, const Decision& decision,
                                       const HttpRequestView& request) noexcept;

    /** A decision that authorizer made for a route: its nested decisions (of GETs made with
     *  request's arguments) and its lines are written now; what it found goes into call, the
     *  Decision of the route's call. */
    static void WriteRouteDecision(const Authorizer& authorizer, Decision& call, const Decision& decision,
                                   const HttpRequestView& request) noexcept;

    /** WriteRouteDecision() once body() has filled decision, also when body raises (which passes on). */
    template <typename Body>
    static auto Written(const Authorizer& authorizer, Decision& call, Decision& decision,
                        const HttpRequestView& request, Body body) -> decltype(body())
    {
      try
      {
        auto result = body();
        WriteRouteDecision(authorizer, call, decision, request);
        return result;
      }
      catch (...)
      {
        WriteRouteDecision(authorizer, call, decision, request);
        throw;
      }
    }
  };


  namespace Internals
  {
    /** A route that decides: call is the Decision of this call, which the route fills. */
    typedef void (*DecidingRoute)(VantiroPluginRestOutput* output, const char* url,
                                  const VantiroPluginHttpRequest* request, Decision& call);

    /** Runs route with a Decision of its own and writes it to the running Authorizer's
     *  decision log when it ends; an exception is recorded as the call's outcome and passed on. */
    void WriteRouteCall(DecidingRoute route,
                        VantiroPluginRestOutput* output,
                        const char* url,
                        const VantiroPluginHttpRequest* request);

    /** One instance per route, with the signature of a route callback. */
    template <DecidingRoute Route>
    void Audited(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request)
    {
      WriteRouteCall(Route, output, url, request);
    }
  }
}
