/*
 * Writes decisions out in depth-first order: the nested ones first, each as a full filter
 * decision, then the lines of the decision that asked for them. A decision made for a route gets
 * no record of its own; its findings are gathered in the Decision of the call, which becomes one
 * record when the route returns or raises. Failures while writing are swallowed, so they change
 * neither the verdict nor the exception that a route raised.
 */
#include "DecisionWriter.h"

#include "AuditTrail.h"

#include "../../Framework/Logging.h"
#include "../../Framework/VantiroException.h"

namespace VantiroPlugins
{
  namespace
  {
    void WriteLines(const Decision& decision) noexcept
    {
      for (const Decision::Line& line : decision.lines)
      {
        if (line.level == Vantiro::Logging::LogLevel_ERROR)
        {
          Vantiro::Logging::LogErrorNoThrow(line.file, line.line, line.text.c_str());   // an error has no suffix
        }
        else
        {
          // The try stands inside the loop, so a line that cannot be written is lost alone and the
          // next ones still go out.
          try
          {
            Vantiro::Logging::InternalLogger(line.level, Vantiro::Logging::LogCategory_GENERIC,
                                             line.file, line.line) << line.text << line.suffix;
          }
          catch (...)
          {
          }
        }
      }
    }


    /** A route call that raised: refused or failed, with the error's text. */
    void SetFailure(Decision& call, bool refused, const char* error) noexcept
    {
      // Runs inside the catch blocks of WriteRouteCall(), where a second exception would take the
      // place of the one about to be passed on, hence the fallback without text.
      try
      {
        call.SetRouteOutcome(refused ? "refused" : "failed", error);
      }
      catch (...)
      {
        call.routeOutcome = (refused ? "refused" : "failed");   // out of memory: without its text
      }
    }
  }


  int32_t DecisionWriter::WriteFilterDecision(const Authorizer& authorizer, const Decision& decision,
                                              const HttpRequestView& request) noexcept
  {
    // The results of the nested decisions are dropped: a granted decision with one refused nested
    // decision still returns 1.
    for (const Decision& nested : decision.nested)
    {
      WriteFilterDecision(authorizer, nested, request);
    }

    WriteLines(decision);
    AuditTrail(authorizer).RecordFilterDecision(decision, request);
    return decision.granted ? 1 : 0;
  }


  void DecisionWriter::WriteRouteDecision(const Authorizer& authorizer, Decision& call, const Decision& decision,
                                          const HttpRequestView& request) noexcept
  {
    // Only the nested decisions go through the filter's path to the audit trail here; sending the
    // outer one there too would give the route call a second record.
    for (const Decision& nested : decision.nested)
    {
      WriteFilterDecision(authorizer, nested, request);
    }

    WriteLines(decision);

    try
    {
      call.TakeFindings(decision);
      // This loop reads the direct children only; it does not descend into the decisions nested in
      // them.
      for (const Decision& nested : decision.nested)
      {
        for (const std::string& fingerprint : nested.tokenFingerprints)
        {
          call.AddTokenFingerprint(fingerprint);   // the caller's resource tokens, which its GETs tested
        }
      }
    }
    catch (...)
    {
      // Out of memory: the call's line lacks what this decision found
    }
  }


  namespace Internals
  {
    void WriteRouteCall(DecidingRoute route,
                        VantiroPluginRestOutput* output,
                        const char* url,
                        const VantiroPluginHttpRequest* request)
    {
      const Authorizer* authorizer = Authorizer::GetRunning();
      if (authorizer == nullptr)
      {
        Decision call;
        route(output, url, request, call);   // raises, as a route does without the plug-in running
        return;
      }

      const AuditTrail audit(*authorizer);
      // Opened before the route starts because it draws on this thread's last filter line, and the
      // route may itself write filter decisions through WriteRouteDecision().
      AuditTrail::RouteRecord record = audit.OpenRouteCall(url, request);
      Decision call;

      try
      {
        route(output, url, request, call);
      }
      catch (const Vantiro::VantiroException& e)
      {
        // These two codes mean that access was denied; another one, such as
        // ErrorCode_NotEnoughMemory from AnswerBuffer(), is recorded as "failed".
        const bool refused = (e.GetErrorCode() == Vantiro::ErrorCode_ForbiddenAccess ||
                              e.GetErrorCode() == Vantiro::ErrorCode_BadCredentials);
        // The details are preferred as the more specific text; an empty string counts as none, and
        // HasDetails() is tested before the first character is read.
        SetFailure(call, refused, e.HasDetails() && e.GetDetails()[0] != '\0' ? e.GetDetails() : e.What());
        audit.FinishRouteCall(record, call);
        // A bare throw passes on the same exception object, so the caller still sees its original
        // type and error code.
        throw;
      }
      catch (const std::exception& e)
      {
        SetFailure(call, false, e.what());
        audit.FinishRouteCall(record, call);
        throw;
      }
      catch (...)
      {
        SetFailure(call, false, "Unhandled internal exception");
        audit.FinishRouteCall(record, call);
        throw;
      }

      audit.FinishRouteCall(record, call);
    }
  }
}
