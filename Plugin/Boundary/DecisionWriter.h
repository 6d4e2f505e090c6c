/**
 * The boundary between a Decision and the host: writes the decision's log
 * lines through the logging facade (so the host gets them with their level,
 * source file and line), hands the decision to the decision log and counts
 * it in the metrics (through AuditTrail). The filter callback and the route
 * wrappers call it with the decisions they were given; the decisions asked
 * by a decision (token creation's GETs) are written first, each as a filter
 * decision of its own.
 *
 * Thread-safe: keeps nothing between calls. Never throws.
 */
#pragma once

#include "../Decision/Decision.h"
#include "../Request/HttpRequestView.h"

#include <cstdint>

namespace VantiroPlugins
{
  class DecisionWriter
  {
  public:
    /** A decision of the filter; request is the one it judged. Returns 1 to serve, 0 to refuse. */
    static int32_t WriteFilterDecision(const Decision& decision, const HttpRequestView& request) noexcept;

    /** A decision made for a route: its nested decisions (of GETs made with request's arguments),
     *  its lines, and what it found for the route's line of the decision log. */
    static void WriteRouteDecision(const Decision& decision, const HttpRequestView& request) noexcept;

    /** WriteRouteDecision() once body() has filled decision, also when body raises (which passes on). */
    template <typename Body>
    static auto Written(Decision& decision, const HttpRequestView& request, Body body) -> decltype(body())
    {
      try
      {
        auto result = body();
        WriteRouteDecision(decision, request);
        return result;
      }
      catch (...)
      {
        WriteRouteDecision(decision, request);
        throw;
      }
    }
  };
}
