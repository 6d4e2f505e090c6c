/*
 * Fills in one decision as its tests are made, and merges a partial decision into a larger one.
 * Each step added moves the deciding reason forward, so the last one recorded stands, whereas the
 * first user found is kept. Lines and steps are separate lists: a step may have no line, and a
 * line need not be a step. An error overrides the outcome but leaves the steps already gathered.
 */
#include "Decision.h"

#include <utility>

namespace VantiroPlugins
{
  Decision::Identity Decision::GetIdentity() const
  {
    // A profile outranks the token flags, so a user is reported even if SetTokens() was not
    // called.
    if (hasUser)
    {
      return Identity_User;
    }
    else if (!tokensLookedAt)
    {
      return Identity_Unknown;
    }
    else
    {
      return hasTokens ? Identity_ResourceToken : Identity_Anonymous;
    }
  }


  namespace
  {
    // Room for the tests of a decision with a rule and a label test, so that the list grows once
    const size_t FIRST_CAPACITY = 4;
  }


  void Decision::Log(const char* file, int line, Vantiro::Logging::LogLevel level, std::string text)
  {
    if (lines.empty())
    {
      lines.reserve(FIRST_CAPACITY);
    }
    // Only the text is owned; file is kept as a bare pointer and must outlive the decision.
    lines.push_back(Line{ level, file, line, std::move(text), "" });
  }


  void Decision::AddStep(DecisionReason decided, std::string text, const char* suffix)
  {
    if (steps.empty())
    {
      steps.reserve(FIRST_CAPACITY);
    }
    reason = decided;
    // A null suffix becomes "", so that text + suffix can be formed from any step.
    steps.push_back(Step{ decided, std::move(text), suffix == nullptr ? "" : suffix });
  }


  void Decision::LogStep(const char* file, int line, DecisionReason decided, std::string text, const char* suffix)
  {
    if (lines.empty())
    {
      lines.reserve(FIRST_CAPACITY);
    }
    // The line takes a copy of the text because the step below moves it away; the order matters.
    lines.push_back(Line{ Vantiro::Logging::LogLevel_INFO, file, line, text, suffix });
    AddStep(decided, std::move(text), suffix);
  }


  void Decision::SetTokens(bool present)
  {
    tokensLookedAt = true;
    hasTokens = present;
  }


  void Decision::SetUser(const std::string& name, IdentitySource source)
  {
    if (!hasUser)
    {
      hasUser = true;
      user = name;
      identitySource = source;
    }
  }


  void Decision::SetResources(AccessedResource::List list)
  {
    hasResources = true;
    resources = std::move(list);
  }


  void Decision::AddListedResource(std::string level, std::string vantiroId, std::string dicomUid)
  {
    listedResources.push_back(ListedResource{ std::move(level), std::move(vantiroId), std::move(dicomUid) });
  }


  void Decision::SetRule(const std::string& pattern, const std::string& permissions)
  {
    hasRule = true;
    rulePattern = pattern;
    rulePermissions = permissions;
  }


  void Decision::Fail(const char* file, int line, const std::string& what)
  {
    Log(file, line, Vantiro::Logging::LogLevel_ERROR, what);
    SetError(what);
  }


  // Leaves granted, failed and reason as they were, unlike SetError().
  void Decision::SetRouteOutcome(const char* outcome, const std::string& why)
  {
    routeOutcome = outcome;
    error = why;
  }


  // Does not take over granted: the caller sets the outcome itself.
  void Decision::TakeFindings(const Decision& part)
  {
    if (part.tokensLookedAt)
    {
      SetTokens(part.hasTokens);
    }

    if (part.hasResources)
    {
      SetResources(part.resources);
      // With two resources listed here and one in the part, one remains; had the part no
      // resources, the insertion below would give three.
      listedResources.clear();
    }

    listedResources.insert(listedResources.end(), part.listedResources.begin(), part.listedResources.end());

    if (part.hasUser)
    {
      SetUser(part.user, part.identitySource);
    }

    if (part.hasRule)
    {
      SetRule(part.rulePattern, part.rulePermissions);
    }

    for (const Step& step : part.steps)
    {
      AddStep(step.reason, step.text, step.suffix);
    }

    // AddStep() above already moved the reason, but the part's own may come from SetReason() or
    // SetError(), without a step. None keeps the current one.
    if (part.reason != DecisionReason_None)
    {
      reason = part.reason;
    }

    for (const std::string& fingerprint : part.tokenFingerprints)
    {
      AddTokenFingerprint(fingerprint);
    }

    grantedLabels.insert(part.grantedLabels.begin(), part.grantedLabels.end());
    matchedPermissions.insert(part.matchedPermissions.begin(), part.matchedPermissions.end());
  }


  void Decision::AddTokenFingerprint(std::string fingerprint)
  {
    // A linear search keeps the order of testing, which a sorted set would lose.
    for (const std::string& known : tokenFingerprints)
    {
      if (known == fingerprint)
      {
        return;
      }
    }

    tokenFingerprints.push_back(std::move(fingerprint));
  }


  void Decision::SetError(const std::string& what)
  {
    granted = false;
    failed = true;
    error = what;
    reason = DecisionReason_Error;
  }
}
