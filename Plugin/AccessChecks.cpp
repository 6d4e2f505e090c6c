/*
 * Decides whether a request may reach a resource, by asking the authorization service about the
 * request's tokens or by comparing the resource's labels with those of the user's profile. Label
 * tests take a flat list of resources, cut it into chains from parent to child and judge each
 * chain, going down to its descendants when none of its own levels is checked. Token creation
 * builds on this: each listed resource is turned into host routes, and each route must pass the
 * label test or, when there is no profile, the decision a GET would get. The service and the
 * parser must be set beforehand, since a check that needs a missing one throws BadSequenceOfCalls.
 * Outcomes of resource and label tests go to both the log and the audit trail.
 */
#include "AccessChecks.h"

#include "AuditTrail.h"
#include "PluginState.h"
#include "RequestFilter.h"
#include "VantiroResource.h"

#include "../Framework/InputChecks.h"
#include "../Framework/Logging.h"
#include "../Framework/Toolbox.h"
#include "../Framework/VantiroException.h"

#include <cstring>
#include <iterator>
#include <stdexcept>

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
      static const char PREFIX[] = "Testing whether access to ";
      // Kept in a named local because the table below holds raw pointers into it until the copy is
      // done. For the same reason message must not be the string passed as name or the identifier
      // inside access: resizing it would invalidate those pointers.
      const std::string level = EnumerationToString(access.GetLevel());

      const std::string& id = access.GetVantiroId();
      const struct
      {
        const char* text;
        // Lengths exclude the terminating NUL, hence sizeof(PREFIX) - 1, so the pieces join
        // without gaps.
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


    // A level is checked unless it is listed in uncheckedLevels_, so an empty set means that
    // labels are tested at every level.
    bool IsLevelChecked(AccessLevel level)
    {
      return uncheckedLevels_.find(level) == uncheckedLevels_.end();
    }


    // One label shared by the resource and the profile is enough, and the search stops at the
    // first. A resource without labels is therefore not granted. The "*" label has no special
    // meaning here; HasAuthorizedLabelsForResource handles it before any chain is tested.
    bool HasAuthorizedLabel(const AccessedResource& access,
                            const IAuthorizationService::UserProfile& profile)
    {
      // A buffer of the thread's own, which keeps its capacity: nothing below tests another label
      thread_local std::string message;
      DescribeLabelTest(message, access, profile);

      for (const std::string& label : access.GetLabels())
      {
        if (profile.authorizedLabels.find(label) != profile.authorizedLabels.end())
        {
          LOG(INFO) << message << " -> granted, at least one authorized labels";
          AuditTrail::AddStep(DecisionReason_Labels, message, " -> granted, at least one authorized labels");
          return true;
        }
      }

      LOG(INFO) << message << " -> not granted, no authorized labels";
      AuditTrail::AddStep(DecisionReason_Labels, message, " -> not granted, no authorized labels");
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
    bool TestChain(bool& granted,
                   AccessedResource::List::const_iterator begin,
                   AccessedResource::List::const_iterator end,
                   const IAuthorizationService::UserProfile& profile)
    {
      for (AccessedResource::List::const_iterator it = begin; it != end; ++it)
      {
        if (IsLevelChecked(it->GetLevel()))
        {
          granted = HasAuthorizedLabel(*it, profile);
          return true;
        }
      }

      // The chain must hold at least one resource, or std::prev would step before its beginning;
      // the caller closes a chain only after reading an element of it.
      const AccessedResource& last = *std::prev(end);
      if (last.GetLevel() == AccessLevel_System)
      {
        return false;
      }

      // Relies on the numeric order of the levels, where each child level is one above its parent.
      // With a patient as last resource, patients and studies unchecked and series checked, target
      // moves past study and stops at series.
      int target = last.GetLevel() + 1;
      while (target <= AccessLevel_Instance &&
             !IsLevelChecked(static_cast<AccessLevel>(target)))
      {
        target++;
      }

      if (target > AccessLevel_Instance)
      {
        return false;
      }

      if (authorizationParser_.get() == nullptr)
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_BadSequenceOfCalls);
      }

      // The descent goes one level per round: frontier holds the resources of the current level
      // and is replaced by all of their children. In the patient example above, the first round
      // yields the studies and the second the series, which are then tested.
      AccessedResource::List frontier;
      frontier.push_back(last);

      for (int level = last.GetLevel(); level < target; level++)
      {
        AccessedResource::List children;
        for (const AccessedResource& access : frontier)
        {
          // All parents of a round append to the same list, so only the growth since this point
          // tells whether this parent has children.
          const size_t before = children.size();
          authorizationParser_->AddChildren(children, access);

          if (children.size() == before)
          {
            const std::string message = "Testing whether access to " + DescribeResource(access) +
                                        " is allowed wrt Labels for User '" + profile.name + "'";
            const char* const outcome = " -> not granted, nothing below it to judge it by";
            LOG(INFO) << message << outcome;
            AuditTrail::AddStep(DecisionReason_Labels, message, outcome);
            granted = false;
            // Returns true because a refusal counts as a test that took place. Returning false
            // would mean "not tested", which token creation accepts.
            return true;
          }
        }

        frontier.swap(children);
      }

      // Every descendant must pass, so the first one without an authorized label settles the
      // result and the rest are not tested.
      for (const AccessedResource& access : frontier)
      {
        if (!HasAuthorizedLabel(access, profile))
        {
          granted = false;
          return true;
        }
      }

      granted = true;
      return true;
    }


    /** The level named by a token-creation request, as the caller may write it; false for anything else. */
    bool ReadListedLevel(Vantiro::ResourceType& level, const std::string& text)
    {
      std::string lower;
      Vantiro::Toolbox::ToLowerCase(lower, text);

      if (lower == "patient" || lower == "patients")
      {
        level = Vantiro::ResourceType_Patient;
      }
      else if (lower == "study" || lower == "studies")
      {
        level = Vantiro::ResourceType_Study;
      }
      else if (lower == "series")
      {
        level = Vantiro::ResourceType_Series;
      }
      else if (lower == "instance" || lower == "instances")
      {
        level = Vantiro::ResourceType_Instance;
      }
      else
      {
        return false;
      }

      return true;
    }


    /**
     * The host routes of the resources that one listed resource names: its host
     * identifier at the level where the host knows it (whatever level the caller
     * wrote), and its DICOM UID at the level written, or at every level where
     * the host knows it when none is.
     */
    void ResolveListedResource(std::vector<std::string>& routes,
                               const IAuthorizationService::VantiroResource& resource)
    {
      static const Vantiro::ResourceType LEVELS[] = {
        Vantiro::ResourceType_Study,
        Vantiro::ResourceType_Patient,
        Vantiro::ResourceType_Series,
        Vantiro::ResourceType_Instance
      };

      if (!resource.vantiroId.empty())
      {
        // The identifier is pasted into a route below, so text that does not have the form of a
        // host identifier stops here and leaves the list empty.
        if (!Vantiro::InputChecks::IsHostIdentifier(resource.vantiroId))
        {
          return;
        }

        for (Vantiro::ResourceType level : LEVELS)
        {
          std::string uid;
          // Success of the lookup is what shows that the host knows the identifier at this level;
          // the UID itself is not used. The first level that matches ends the search.
          if (VantiroResource(level, resource.vantiroId).GetDicomUid(uid))
          {
            routes.push_back(std::string("/") + VantiroResource::GetRouteWord(level) + "/" + resource.vantiroId);
            break;
          }
        }

        if (routes.empty())
        {
          return;  // unknown: the whole resource is refused
        }
      }

      if (!resource.dicomUid.empty())
      {
        // This starting value matters only when hasLevel is true, and then it has been
        // overwritten. An unrecognised or empty level makes the loop below try every level.
        Vantiro::ResourceType written = Vantiro::ResourceType_Study;
        const bool hasLevel = ReadListedLevel(written, resource.level);

        const size_t before = routes.size();
        for (Vantiro::ResourceType level : LEVELS)
        {
          std::string id;
          if ((!hasLevel || level == written) &&
              VantiroResource::LookupVantiroId(id, level, resource.dicomUid) &&
              Vantiro::InputChecks::IsHostIdentifier(id))
          {
            routes.push_back(std::string("/") + VantiroResource::GetRouteWord(level) + "/" + id);
          }
        }

        // A UID that matches nothing discards the route found for the host identifier too. For
        // example, with one route already present, before is 1 and the size is still 1, so the
        // list is cleared and the whole resource is refused.
        if (routes.size() == before)
        {
          routes.clear();
        }
      }
    }


    // Names the resource by the first field that is filled, in the order host identifier, DICOM
    // UID, URL, for the refusal message.
    std::string DescribeListedResource(const IAuthorizationService::VantiroResource& resource)
    {
      if (!resource.vantiroId.empty())
      {
        return "\"" + resource.vantiroId + "\"";
      }
      else if (!resource.dicomUid.empty())
      {
        return "with DICOM UID \"" + resource.dicomUid + "\"";
      }
      else if (!resource.url.empty())
      {
        return "with URL \"" + resource.url + "\"";
      }
      else
      {
        return "without identifier";
      }
    }
  }


  void AccessChecks::GetAuthTokens(std::vector<TokenAndValue>& result,
                                   const HttpRequestView& request)
  {
    // The qualified name is needed: inside this member function, the plain name would find the
    // member itself instead of the namespace function that takes tokens_.
    VantiroPlugins::GetAuthTokens(result, tokens_, request);
  }


  void AccessChecks::ReplaceAuthTokens(std::vector<TokenAndValue>& result,
                                       const HttpRequestView& request)
  {
    VantiroPlugins::ReplaceAuthTokens(result, tokens_, request);
  }


  // Tests a single resource with the tokens of the request. False covers both a refusal and an
  // unchecked level, and in the latter case neither the service is asked nor an audit step
  // written.
  bool AccessChecks::IsResourceAccessGranted(const std::vector<TokenAndValue>& authTokens,
                                             VantiroPluginHttpMethod method,
                                             const AccessedResource& access)
  {
    if (uncheckedLevels_.find(access.GetLevel()) != uncheckedLevels_.end())
    {
      return false;
    }

    if (authorizationService_.get() == nullptr)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadSequenceOfCalls);
    }

    // A buffer of the thread's own, which keeps its capacity: nothing below tests another resource
    thread_local std::string message;
    static const std::string NO_NAME;
    DescribeAccessTest(message, access, " is allowed with a resource token", NO_NAME, "");
    LOG(INFO) << message;

    bool granted = false;

    // A request without tokens is put to the service as an anonymous user. Otherwise one accepted
    // token is enough, and those after it are not tried.
    if (authTokens.empty())
    {
      unsigned int validity = 0;
      granted = authorizationService_->IsGrantedToAnonymousUser(validity, method, access);
    }
    else
    {
      for (const TokenAndValue& authToken : authTokens)
      {
        unsigned int validity = 0;
        if (authorizationService_->IsGranted(validity, method, access, authToken.token, authToken.value))
        {
          granted = true;
          break;
        }
      }
    }

    if (granted)
    {
      LOG(INFO) << message << " -> granted";
      AuditTrail::AddStep(DecisionReason_ResourceTokens, message, " -> granted");
    }
    else
    {
      LOG(INFO) << message << " -> not granted";
      AuditTrail::AddStep(DecisionReason_ResourceTokens, message, " -> not granted");
    }

    return granted;
  }


  // The return value tells whether a label test took place, and granted tells its outcome, so
  // callers must read both. A profile with the "*" label passes at once, even for an empty list;
  // without it, an empty list gives false for both.
  bool AccessChecks::HasAuthorizedLabelsForResource(bool& granted,
                                                    const AccessedResource::List& resources,
                                                    const IAuthorizationService::UserProfile& profile)
  {
    granted = false;

    if (profile.authorizedLabels.find("*") != profile.authorizedLabels.end())
    {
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

      // The chain ends where the next resource is not deeper than the current one. For patient,
      // study, patient, study, the second patient is not below the first study, so the list splits
      // into two chains of two. A system-level resource also ends its chain. By now it is one past
      // current, which makes it the exclusive end.
      if (it == resources.end() ||
          it->GetLevel() <= current.GetLevel() ||
          current.GetLevel() == AccessLevel_System)
      {
        bool chainGranted = false;
        if (TestChain(chainGranted, chain, it, profile))
        {
          tested = true;
          // One refused chain refuses the whole request, and granted is still false from the start
          // of the method. A chain that could not be tested is passed over and does not affect the
          // result.
          if (!chainGranted)
          {
            return true;
          }
        }

        chain = it;
      }
    }

    // Reached only when no tested chain was refused, so having tested at least one is the same as
    // being granted.
    granted = tested;
    return tested;
  }


  // Allows the token only if the caller could reach every listed resource. An empty list is
  // allowed, as is any list when both user and resource tokens are disabled. The refused text is
  // written only when the answer is false, and names the first resource that failed.
  bool AccessChecks::IsTokenCreationAllowed(std::string& refused,
                                            const std::list<IAuthorizationService::VantiroResource>& resources,
                                            const HttpRequestView& request)
  {
    if ((!userTokensEnabled_ && !resourceTokensEnabled_) ||
        resources.empty())
    {
      return true;
    }

    IAuthorizationService::UserProfile profile;
    const bool hasProfile = (userTokensEnabled_ && GetUserProfileInternal(profile, request));

    if (hasProfile &&
        profile.authorizedLabels.find("*") != profile.authorizedLabels.end())
    {
      return true;
    }

    if (authorizationParser_.get() == nullptr)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadSequenceOfCalls);
    }

    for (const IAuthorizationService::VantiroResource& resource : resources)
    {
      std::vector<std::string> routes;
      ResolveListedResource(routes, resource);

      // A resource that resolved to no route is refused without any test; otherwise all its routes
      // must pass, and the first failure ends the loop.
      bool allowed = !routes.empty();

      for (const std::string& route : routes)
      {
        if (!allowed)
        {
          break;
        }

        if (hasProfile)
        {
          // The label test that a GET of the resource would get; unknown resources raise
          try
          {
            AccessedResource::List chain;
            bool granted = false;
            // A route that the parser does not recognise is refused, while one whose chain has no
            // checked level to test is allowed.
            allowed = (authorizationParser_->Parse(chain, route, std::map<std::string, std::string>()) &&
                       (!HasAuthorizedLabelsForResource(granted, chain, profile) || granted));
          }
          catch (const Vantiro::VantiroException&)
          {
            // An exception of this type counts as a refusal of the resource instead of ending the
            // request; other types still propagate.
            allowed = false;
          }
        }
        else
        {
          // Without a profile, the route is decided as a GET made with the caller's own request.
          // Only the result 1 allows it; every other value refuses.
          allowed = (DecideHttpRequest(VantiroPluginHttpMethod_Get, route.c_str(), "", request) == 1);
        }
      }

      if (!allowed)
      {
        refused = DescribeListedResource(resource);
        LOG(INFO) << "Testing whether the caller may create a token for the resource " << refused << " -> not granted";
        return false;
      }
    }

    return true;
  }


  // Tries the configured tokens in the order of tokens_ and takes the first one for which the
  // service returns a profile. A token that is absent or yields no profile is passed over. When
  // none succeeds, profile is left as it was.
  bool AccessChecks::GetUserProfileInternal(IAuthorizationService::UserProfile& profile,
                                            const HttpRequestView& request)
  {
    if (authorizationService_.get() == nullptr)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadSequenceOfCalls);
    }

    request.CheckArrays();

    for (const Token& token : tokens_)
    {
      std::string value;
      if (LookupToken(value, token, request))
      {
        // A fresh profile for each token, so that a failed attempt leaves nothing behind in the
        // caller's profile.
        IAuthorizationService::UserProfile tokenProfile;
        unsigned int validity = 0;
        if (authorizationService_->GetUserProfile(validity, tokenProfile, token, value))
        {
          AuditTrail::SetUser(tokenProfile.name);
          profile = tokenProfile;
          return true;
        }
      }
    }

    return false;
  }
}

