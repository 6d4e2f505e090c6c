/*
 * Decides whether a resource may be reached, either through resource tokens or through the labels
 * of a user profile, and notes in the Decision what was tested. The token test puts one resource
 * to the authorization service, token after token. The label test cuts the list of resources into
 * chains and hands each to TestChain, which may ask the parser for descendants; the first refused
 * chain ends it. Its return value says whether labels could judge at all and granted holds the
 * verdict, so a caller needs both to tell a refusal from no judgement.
 */
#include "AccessChecks.h"

#include "Authorizer.h"

#include "../../Framework/VantiroException.h"

#include <cstring>
#include <iterator>

namespace VantiroPlugins
{
  namespace
  {
    std::string DescribeResource(const AccessedResource& access)
    {
      return EnumerationToString(access.GetLevel()) + " \"" + access.GetVantiroId() + "\"";
    }


    /** "Testing whether access to <level> \"<id>\"" + middle + name + end, written over message
     *  (whose capacity is kept). */
    void DescribeAccessTest(std::string& message,
                            const AccessedResource& access,
                            const char* middle,
                            const std::string& name,
                            const char* end)
    {
      // An array rather than a pointer, so that sizeof gives the length: 27 bytes with the
      // terminator, hence 26 characters to copy.
      static const char PREFIX[] = "Testing whether access to ";
      // Kept in a named local because parts points into its buffer until the last copy.
      const std::string level = EnumerationToString(access.GetLevel());

      const std::string& id = access.GetVantiroId();
      // The entries only point at their texts. Neither name nor the identifier may live in
      // message, since the resize below can move or overwrite its buffer.
      const struct
      {
        const char* text;
        size_t size;
      } parts[] = {
        { PREFIX, sizeof(PREFIX) - 1 }, { level.data(), level.size() }, { " \"", 2 }, { id.data(), id.size() },
        { "\"", 1 }, { middle, strlen(middle) }, { name.data(), name.size() }, { end, strlen(end) }
      };

      size_t size = 0;
      for (const auto& part : parts)
      {
        size += part.size;
      }

      // Sized once (the same size as the last text costs nothing), then copied into
      message.resize(size);
      char* out = &message[0];
      for (const auto& part : parts)
      {
        memcpy(out, part.text, part.size);
        out += part.size;
      }
    }


    /** "Testing whether access to <resource> is allowed wrt Labels for User '<name>'". */
    void DescribeLabelTest(std::string& message,
                           const AccessedResource& access,
                           const IAuthorizationService::UserProfile& profile)
    {
      DescribeAccessTest(message, access, " is allowed wrt Labels for User '", profile.name, "'");
    }


    // One label shared with the profile is enough, and a resource without labels is refused. The
    // "*" label has no special meaning here; HasAuthorizedLabelsForResource deals with it
    // beforehand.
    bool HasAuthorizedLabel(Decision& decision,
                            const AccessedResource& access,
                            const IAuthorizationService::UserProfile& profile)
    {
      std::string message;
      DescribeLabelTest(message, access, profile);

      for (const std::string& label : access.GetLabels())
      {
        if (profile.authorizedLabels.find(label) != profile.authorizedLabels.end())
        {
          // Moving the message inside the loop is sound because the method returns right after.
          decision.LogStep(DECISION_HERE, DecisionReason_Labels, std::move(message),
                           " -> granted, at least one authorized labels");
          decision.grantedLabels.insert(label);
          return true;
        }
      }

      decision.LogStep(DECISION_HERE, DecisionReason_Labels, std::move(message), " -> not granted, no authorized labels");
      return false;
    }


    /**
     * The label test of one resource named by the request, given as its chain
     * (parents first). The first resource of the chain at a checked level is
     * tested; when none is, the last one is judged by all its descendants at
     * the first checked level below it, every one of which must pass (so a
     * patient is judged by all of its studies); a resource on the way down
     * without any child does not pass. False when no level below is checked.
     */
    bool TestChain(const Authorizer& authorizer,
                   Decision& decision,
                   bool& granted,
                   AccessedResource::List::const_iterator begin,
                   AccessedResource::List::const_iterator end,
                   const IAuthorizationService::UserProfile& profile)
    {
      // With a patient, a study and a series in the chain, and studies and series checked, the
      // study alone decides and the series is not looked at.
      for (AccessedResource::List::const_iterator it = begin; it != end; ++it)
      {
        if (authorizer.IsLevelChecked(it->GetLevel()))
        {
          granted = HasAuthorizedLabel(decision, *it, profile);
          return true;
        }
      }

      // Needs a chain of at least one resource; the caller passes a range that holds at least its
      // current entry.
      const AccessedResource& last = *std::prev(end);
      // A system entry is not expanded into what lies below it; it is left unjudged.
      if (last.GetLevel() == AccessLevel_System)
      {
        return false;
      }

      // Searches downwards for the nearest checked level. For an instance the search starts beyond
      // AccessLevel_Instance, so the loop does not run and the chain stays unjudged.
      int target = last.GetLevel() + 1;
      while (target <= AccessLevel_Instance &&
             !authorizer.IsLevelChecked(static_cast<AccessLevel>(target)))
      {
        target++;
      }

      if (target > AccessLevel_Instance)
      {
        return false;
      }

      // Fetched only once descendants are needed, so a chain that holds a checked level works
      // without a parser.
      IAuthorizationParser& parser = authorizer.GetAuthorizationParserOrThrow();

      AccessedResource::List frontier;
      frontier.push_back(last);

      // Each pass replaces the frontier by all the children of its entries, one level further
      // down. From a patient to series it runs twice: first to the studies, then to their series.
      for (int level = last.GetLevel(); level < target; level++)
      {
        AccessedResource::List children;
        for (const AccessedResource& access : frontier)
        {
          const size_t before = children.size();
          parser.AddChildren(children, access);

          // AddChildren appends to a list shared by the whole frontier, so an unchanged size means
          // that this entry added nothing. Without the refusal, a childless branch would vanish
          // from the frontier and go unnoticed by the final test.
          if (children.size() == before)
          {
            const std::string message = "Testing whether access to " + DescribeResource(access) +
                                        " is allowed wrt Labels for User '" + profile.name + "'";
            const char* const outcome = " -> not granted, nothing below it to judge it by";
            decision.LogStep(DECISION_HERE, DecisionReason_Labels, std::move(message), outcome);
            granted = false;
            return true;
          }
        }

        frontier.swap(children);
      }

      // The frontier is not empty here: the loop above ran at least once, and every entry it
      // expanded had a child. The first refusal settles the chain.
      for (const AccessedResource& access : frontier)
      {
        if (!HasAuthorizedLabel(decision, access, profile))
        {
          granted = false;
          return true;
        }
      }

      granted = true;
      return true;
    }
  }


  bool AccessChecks::IsResourceAccessGranted(const Authorizer& authorizer,
                                             Decision& decision,
                                             const std::vector<TokenAndValue>& authTokens,
                                             VantiroPluginHttpMethod method,
                                             const AccessedResource& access)
  {
    // At an unchecked level tokens cannot grant anything: the service is not asked and nothing is
    // logged.
    if (!authorizer.IsLevelChecked(access.GetLevel()))
    {
      return false;
    }

    IAuthorizationService& service = authorizer.GetAuthorizationServiceOrThrow();

    std::string message;
    static const std::string NO_NAME;
    DescribeAccessTest(message, access, " is allowed with a resource token", NO_NAME, "");
    decision.Log(DECISION_HERE, Vantiro::Logging::LogLevel_INFO, message);

    bool granted = false;

    // Without tokens the question is put once, for the anonymous user; with tokens the anonymous
    // rights are not consulted.
    if (authTokens.empty())
    {
      unsigned int validity = 0;
      granted = service.IsGrantedToAnonymousUser(validity, method, access);
    }
    else
    {
      for (const TokenAndValue& authToken : authTokens)
      {
        // Fingerprints are computed only when there is a decision log. They are added before the
        // token is judged, so the log also covers refused tokens.
        if (authorizer.GetDecisionLog() != nullptr)
        {
          decision.AddTokenFingerprint(authorizer.GetTokenFingerprint(authToken.value));
        }

        unsigned int validity = 0;
        if (service.IsGranted(validity, method, access, authToken.token, authToken.value))
        {
          // The first accepted token is enough; those after it are neither asked about nor
          // fingerprinted.
          granted = true;
          break;
        }
      }
    }

    if (granted)
    {
      decision.LogStep(DECISION_HERE, DecisionReason_ResourceTokens, std::move(message), " -> granted");
    }
    else
    {
      decision.LogStep(DECISION_HERE, DecisionReason_ResourceTokens, std::move(message), " -> not granted");
    }

    return granted;
  }


  bool AccessChecks::HasAuthorizedLabelsForResource(const Authorizer& authorizer,
                                                    Decision& decision,
                                                    bool& granted,
                                                    const AccessedResource::List& resources,
                                                    const IAuthorizationService::UserProfile& profile)
  {
    granted = false;

    // The wildcard is settled before the resources are looked at, so it needs neither their labels
    // nor the parser.
    if (profile.authorizedLabels.find("*") != profile.authorizedLabels.end())
    {
      decision.grantedLabels.insert("*");
      granted = true;
      return true;
    }

    // The list holds one chain per resource named, each beginning at its patient (or at the system level);
    // each chain is judged in place
    bool tested = false;
    AccessedResource::List::const_iterator chain = resources.begin();

    AccessedResource::List::const_iterator it = resources.begin();
    while (it != resources.end())
    {
      const AccessedResource& current = *it;
      ++it;

      // A chain ends at the end of the list, where the next level is not deeper, or after a system
      // entry, which forms a chain of its own. Patient, study, patient, study is cut before the
      // second patient, giving two chains of two; two patients in a row give two chains of one.
      if (it == resources.end() ||
          it->GetLevel() <= current.GetLevel() ||
          current.GetLevel() == AccessLevel_System)
      {
        bool chainGranted = false;
        if (TestChain(authorizer, decision, chainGranted, chain, it, profile))
        {
          tested = true;
          // All judged chains must pass, so one refusal ends the test: true says that labels did
          // judge, while granted is still false.
          if (!chainGranted)
          {
            return true;
          }
        }

        // The next chain starts here whether or not this one could be judged.
        chain = it;
      }
    }

    // Reached without a refusal. When no chain was judged, as with an empty list, both the result
    // and granted are false.
    granted = tested;
    return tested;
  }
}
