#include "DecisionWriter.h"

#include "AuditTrail.h"

#include "../../Framework/Logging.h"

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


    /** What the decision found, to the innermost open scope of the decision log. */
    void Describe(const Decision& decision) noexcept
    {
      if (decision.tokensLookedAt)
      {
        AuditTrail::SetTokens(decision.hasTokens);
      }

      if (decision.hasResources)
      {
        AuditTrail::SetResources(decision.resources);   // replaces those of the record
      }

      for (const Decision::ListedResource& listed : decision.listedResources)
      {
        AuditTrail::AddResource(listed.level, listed.vantiroId, listed.dicomUid);
      }

      if (decision.hasUser)
      {
        AuditTrail::SetUser(decision.user);
      }

      if (decision.hasRule)
      {
        AuditTrail::SetRule(decision.rulePattern, decision.rulePermissions);
      }

      for (const Decision::Step& step : decision.steps)
      {
        AuditTrail::AddStep(step.reason, step.text, step.suffix);
      }

      if (decision.reason != DecisionReason_None)
      {
        AuditTrail::SetReason(decision.reason);
      }
    }
  }


  int32_t DecisionWriter::WriteFilterDecision(const Decision& decision, const HttpRequestView& request) noexcept
  {
    for (const Decision& nested : decision.nested)
    {
      WriteFilterDecision(nested, request);
    }

    WriteLines(decision);

    if (!decision.recorded)
    {
      return decision.granted ? 1 : 0;
    }

    AuditTrail::FilterScope audit(decision.method, decision.uri.c_str(), decision.client.c_str(),
                                  request.GetArgumentsCount(), request.GetArgumentsKeys(),
                                  request.GetArgumentsValues(), decision.start);
    Describe(decision);

    if (decision.failed)
    {
      return audit.Fail(decision.error.c_str());
    }
    else
    {
      return audit.Decide(decision.granted ? 1 : 0);
    }
  }


  void DecisionWriter::WriteRouteDecision(const Decision& decision, const HttpRequestView& request) noexcept
  {
    for (const Decision& nested : decision.nested)
    {
      WriteFilterDecision(nested, request);
    }

    WriteLines(decision);
    Describe(decision);
  }
}
