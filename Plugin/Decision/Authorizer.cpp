/*
 * Decides whether a request, the creation of a token or a filtered search may go ahead, and owns
 * the one running Authorizer. Decide() normalises the path, opens a deadline and hands over to
 * DecideOrThrow(), which turns down contradictory requests first, then tries the user's
 * permissions and labels, and last the resource tokens. The Decision passed along is both the
 * working state and the result: its path and resources are read back by later steps.
 * DecideTokenCreation() and DecideFilteredSearch() judge the labels of the caller's profile
 * themselves, and fall back on nested Decide() calls where no profile settles the matter.
 * SetRunning() must come before GetRunningOrThrow().
 */
#include "Authorizer.h"

#include "AccessChecks.h"
#include "../Audit/DecisionLog.h"
#include "../Audit/Metrics.h"
#include "../Request/AssociativeArray.h"
#include "PermissionParser.h"
#include "../Request/RequestDeadline.h"
#include "../SharedLayer/KeyedHash.h"
#include "../SharedLayer/SharedLayer.h"
#include "../Request/TrustedProxies.h"
#include "../Hierarchy/VantiroResource.h"
#include "../WebService/FailFastRefusal.h"

#include "../../Framework/InputChecks.h"
#include "../../Framework/RegexMatchHint.h"
#include "../../Framework/Toolbox.h"
#include "../../Framework/VantiroException.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace VantiroPlugins
{
  namespace
  {
    /**
     * The values that the GET arguments of one group are given, as they come:
     * true when two of them differ. name is the argument seen; an empty value
     * stands for an absent one where emptyIsAbsent.
     */
    class GroupValues
    {
    private:
      // Set for the pairs of a tag and its keyword, where "PatientID=" next to "00100020=X" is no
      // contradiction.
      bool emptyIsAbsent_;
      // Points into the host's argument array without a copy, so the object must not outlive the
      // request.
      const char* first_ = nullptr;   // the first value that counts

    public:
      explicit GroupValues(bool emptyIsAbsent) : emptyIsAbsent_(emptyIsAbsent) {}

      // Compares with the first counted value only. That is enough to find a difference: if all
      // values equal the first, they equal one another.
      bool AddDiffers(const char* value)
      {
        if (value[0] == '\0' && emptyIsAbsent_)
        {
          return false;
        }
        else if (first_ == nullptr)
        {
          first_ = value;
          return false;
        }
        else
        {
          return strcmp(first_, value) != 0;
        }
      }
    };


    /**
     * Whether one group of deciding arguments is given more than once with
     * different values: the same name twice with two values (conflicting is
     * that name), or two of its names with two values that count (conflicting
     * is the last name of the group).
     */
    bool FindConflictInGroup(std::string& conflicting,
                             const char* const* names,
                             size_t namesCount,
                             bool emptyIsAbsent,
                             uint32_t count,
                             const char* const* keys,
                             const char* const* values)
    {
      // Shared by all the names of the group, whereas "first" below starts afresh for each name.
      // The two together tell a name repeated with two values from two names that disagree.
      GroupValues group(emptyIsAbsent);
      bool groupConflict = false;

      // With "0020000D=A&StudyInstanceUID=B", the first name stores A in the group, then the
      // second name brings B, which differs: the group conflicts and "StudyInstanceUID" is
      // reported.
      for (size_t n = 0; n < namesCount; n++)
      {
        const char* first = nullptr;

        for (uint32_t i = 0; i < count; i++)
        {
          // The host's arrays may hold null entries, and strcmp() needs both pointers, so the null
          // tests have to stay in front of it.
          if (keys[i] == nullptr || values[i] == nullptr || strcmp(names[n], keys[i]) != 0)
          {
            continue;
          }

          if (first == nullptr)
          {
            first = values[i];
          }
          else if (strcmp(first, values[i]) != 0)
          {
            // Two values under one name conflict even where emptyIsAbsent is set:
            // "PatientID=&PatientID=X" is refused, because the empty value is skipped only in the
            // comparison across names.
            conflicting = names[n];
            return true;
          }

          if (group.AddDiffers(values[i]))
          {
            // Only remembered, not returned at once, so that a name repeated with two values is
            // still reported in preference to the group.
            groupConflict = true;
          }
        }
      }

      if (groupConflict)
      {
        conflicting = names[namesCount - 1];
        return true;
      }

      return false;
    }


    /**
     * Whether a deciding argument (one that decides which resources are judged,
     * or who is calling) is given more than once with different values: the
     * plug-in would judge one of them while the host may serve another. A tag
     * and its keyword count as one argument, where an empty value stands for an
     * absent one. The groups are walked in place, without building them.
     */
    bool FindConflictingArgument(std::string& conflicting,
                                 const std::set<Token>& tokens,
                                 const HttpRequestView& request)
    {
      const uint32_t count = request.GetArgumentsCount();
      const char* const* keys = request.GetArgumentsKeys();
      const char* const* values = request.GetArgumentsValues();

      // One argument cannot contradict itself, and null arrays have nothing to compare.
      if (count < 2 || keys == nullptr || values == nullptr)
      {
        return false;
      }

      struct FixedGroup
      {
        // A group with a single name leaves the second entry null; namesCount keeps the scan from
        // reading it.
        const char* names[2];
        size_t namesCount;
        bool emptyIsAbsent;
      };

      // These arguments decide which resources are judged whatever tokens are configured, so they
      // are tested on each call; the names taken from the tokens follow below.
      static const FixedGroup FIXED_GROUPS[] = {
        { { "resources", nullptr }, 1, false },
        { { "0020000D", "StudyInstanceUID" }, 2, true },
        { { "0020000E", "SeriesInstanceUID" }, 2, true },
        { { "00080018", "SOPInstanceUID" }, 2, true },
        { { "00100020", "PatientID" }, 2, true }
      };

      for (const FixedGroup& group : FIXED_GROUPS)
      {
        if (FindConflictInGroup(conflicting, group.names, group.namesCount, group.emptyIsAbsent, count, keys, values))
        {
          return true;
        }
      }

      for (const Token& token : tokens)
      {
        // A name holding a NUL byte matches no argument of the host
        const char* name = token.GetKey().c_str();
        // Tokens carried in HTTP headers are skipped, since only GET arguments are scanned here.
        // The name is passed as an array of one, through the address of the local pointer.
        if (token.GetType() == TokenType_GetArgument &&
            token.GetKey().find('\0') == std::string::npos &&
            FindConflictInGroup(conflicting, &name, 1, false, count, keys, values))
        {
          return true;
        }
      }

      return false;
    }


    // Looks for the exact path first, then for a folder that the path starts with. Folders are
    // compared as plain bytes: "/app/" covers "/app/x.js" but not "/app".
    bool IsUnchecked(const Authorizer& authorizer, const std::string& uri)
    {
      if (authorizer.GetUncheckedResources().find(uri) != authorizer.GetUncheckedResources().end())
      {
        return true;
      }

      for (const std::string& folder : authorizer.GetUncheckedFolders())
      {
        // The length test must come first, or memcmp() would read past the end of a path shorter
        // than the folder.
        if (folder.size() <= uri.size() &&
            memcmp(folder.data(), uri.data(), folder.size()) == 0)
        {
          return true;
        }
      }

      return false;
    }


    /** Whether one of the routes matches: those acting on resources named in the body, or listing resources. */
    bool MatchesAnyRoute(const std::vector<RoutePattern>& routes, VantiroPluginHttpMethod method, const std::string& uri)
    {
      for (const RoutePattern& route : routes)
      {
        // The cheap method test spares the regular expression. regex_match() needs the whole path
        // to match, so a pattern for "/a" does not match "/a/b".
        if (route.method == method &&
            boost::regex_match(uri, route.pattern))
        {
          return true;
        }
      }

      return false;
    }


    // False for an empty list and for a list holding only system-level entries. JudgeProfile()
    // uses this to tell a search across the whole server from one narrowed to some resource.
    bool NamesAnyResource(const AccessedResource::List& resources)
    {
      for (const AccessedResource& access : resources)
      {
        if (access.GetLevel() != AccessLevel_System)
        {
          return true;
        }
      }

      return false;
    }


    /** The path that a request is judged on: a label-filtered search as the host's own DICOMweb search
     *  at the same place below its root, any other path as it is. */
    std::string GetJudgedPath(const Authorizer& authorizer, const std::string& uri)
    {
      // Maps the search route onto the path that the URI parser is given for the host's own
      // search, so that both are judged alike. With the root "/dicom-web/" and the remainder
      // "studies", the result is "/dicom-web/studies".
      SearchPath search;
      if (SearchPath::Parse(search, authorizer.GetSearchRoot(), uri))
      {
        return authorizer.GetDicomWebRoot() + search.remainder;
      }
      else
      {
        return uri;
      }
    }


    // What the permission test tells DecideOrThrow(). A refusal is final and keeps the resource
    // tokens from being tried; only the undecided answer lets them be.
    enum PermissionDecision
    {
      PermissionDecision_Granted,
      PermissionDecision_Refused,
      PermissionDecision_Undecided  // the resource tokens decide
    };


    /** A profile that a provider established, with the carrier that its token came in. */
    struct ProviderIdentity
    {
      Token carrier;
      // Used through a pointer, and dereferenced without a test by CheckUserPermissions(): an
      // entry is made only for a verified token.
      VerifiedTokenCache::Profile profile;
      Decision::IdentitySource source;
    };


    /** The profile test of the permission rule, as the web service's permission answers give it:
     *  an empty set is granted; otherwise any one permission held. */
    bool HoldsAnyPermission(const std::set<std::string>& anyOfPermissions,
                            const IAuthorizationService::UserProfile& profile)
    {
      if (anyOfPermissions.empty())
      {
        return true;
      }

      for (const std::string& permission : anyOfPermissions)
      {
        // One match is enough: a rule asking for "view" or "edit" is met by a profile holding only
        // "edit".
        if (profile.permissions.find(permission) != profile.permissions.end())
        {
          return true;
        }
      }

      return false;
    }


    /**
     * The identities that the providers' tokens of the request establish; the tokens that a
     * provider verified are taken out of authTokens, so that neither the web service nor the
     * resource-token test sees them. False when a token failed a check, or when no provider
     * claims a token that the web service will not judge either: the request is then refused.
     */
    bool IdentifyByProviders(const Authorizer& authorizer,
                             Decision& decision,
                             std::vector<ProviderIdentity>& identities,
                             std::vector<TokenAndValue>& authTokens,
                             const HttpRequestView& request)
    {
      // Dereferenced without a test: the caller must have checked that identity providers are
      // configured.
      IdentityProviders& providers = *authorizer.GetIdentityProviders();

      std::vector<TokenAndValue> found;
      // Reads the carriers of the providers, which may overlap with the tokens already in
      // authTokens but need not be the same set.
      GetAuthTokens(found, providers.GetCarriers(), request);

      // Without profiles from the web service, a token that no provider recognises has nobody left
      // to judge it, and the test further down then refuses the request.
      const bool webServiceProfiles = (authorizer.GetAuthorizationService() != nullptr &&
                                       authorizer.GetAuthorizationService()->HasUserProfile());

      for (const TokenAndValue& carried : found)
      {
        std::string bearer;
        if (!IdentityProviders::ExtractToken(bearer, carried.token, carried.value))
        {
          continue;  // another scheme ("Basic ..."), or nothing: no token of a provider
        }

        IdentityProviders::Identification identification;
        providers.IdentifyToken(identification, bearer);

        if (identification.outcome == IdentityProviders::Outcome_Verified)
        {
          identities.push_back(ProviderIdentity{
              carried.token, identification.profile,
              identification.introspected ? Decision::IdentitySource_Introspection : Decision::IdentitySource_Provider });

          // Token equality is derived from operator<: neither is less than the other. Every entry
          // of that carrier goes, whatever its value. erase() returns the iterator after the
          // removed element, so the loop must advance only when nothing was erased.
          for (std::vector<TokenAndValue>::iterator it = authTokens.begin(); it != authTokens.end(); )
          {
            it = (!(it->token < carried.token) && !(carried.token < it->token) ? authTokens.erase(it) : it + 1);
          }
          continue;
        }

        // All three conditions are needed to leave the token to the web service: no provider
        // claims it, the service gives profiles, and its carrier is one that the service is asked
        // about. The token then stays in authTokens.
        if (identification.outcome == IdentityProviders::Outcome_NotRecognised &&
            webServiceProfiles &&
            authorizer.GetTokens().find(carried.token) != authorizer.GetTokens().end())
        {
          continue;  // a token of the web service
        }

        // Left empty when the issuer is unknown, so that the log line reads on without a gap.
        const std::string issuer = (identification.issuer.empty() ? std::string() :
                                    " of the identity provider \"" + identification.issuer + "\"");
        decision.Log(DECISION_HERE, Vantiro::Logging::LogLevel_INFO,
                     "Authorization plugin: refusing the request for '" + decision.uri + "': the token in '" +
                     carried.token.GetKey() + "'" + issuer + " fails the check: " + identification.failedCheck);
        decision.AddStep(DecisionReason_UserPermission,
                         "token in '" + carried.token.GetKey() + "' fails the check: " + identification.failedCheck,
                         " -> not granted");
        // One failing token refuses the whole request, even when an earlier carrier was verified.
        return false;
      }

      return true;
    }


    // The verdict on one profile. CheckUserPermissions() stops at the first refusal, whereas the
    // other two values let it go on to the next profile.
    enum ProfileDecision
    {
      ProfileDecision_NotGranted,   // the next token may still grant
      ProfileDecision_Granted,
      ProfileDecision_Refused
    };


    /** The rule's permissions and the label test for the profile of one token. */
    ProfileDecision JudgeProfile(const Authorizer& authorizer,
                                 Decision& decision,
                                 VantiroPluginHttpMethod method,
                                 const std::string& uri,
                                 const std::string& carrierKey,
                                 const PermissionParser::Rule& rule,
                                 bool hasPermission,
                                 const IAuthorizationService::UserProfile& profile,
                                 const AssociativeArray& getArguments)
    {
      // May be null; the chain of cases below tests it before its first use.
      IAuthorizationParser* parser = authorizer.GetAuthorizationParser();
      const std::string& matchedPattern = rule.expression;
      const std::string& joined = rule.joinedPermissions;

      // Built once for either outcome and then moved into the step, so it must not be read after
      // LogStep().
      std::string permissionMessage =
        "Testing whether user has the required permissions '" + joined + "' based on the HTTP header '" +
        carrierKey + "' required to match '" + matchedPattern + "'";

      if (!hasPermission)
      {
        decision.LogStep(DECISION_HERE, DecisionReason_UserPermission, std::move(permissionMessage), " -> not granted");
        return ProfileDecision_NotGranted;
      }

      decision.LogStep(DECISION_HERE, DecisionReason_UserPermission, std::move(permissionMessage), " -> granted");
      // The matched permissions are gathered only when a decision log is there to use them.
      if (authorizer.GetDecisionLog() != nullptr)
      {
        // Both ranges have to be sorted in the same order for this algorithm. A rule with
        // "download" and "view" against a profile with "edit" and "view" adds "view". Inserting
        // into the set keeps what earlier profiles of the request have added.
        std::set_intersection(rule.permissions.begin(), rule.permissions.end(),
                              profile.permissions.begin(), profile.permissions.end(),
                              std::inserter(decision.matchedPermissions, decision.matchedPermissions.end()));
      }

      std::string labelsMessage =
        "Testing whether user has the authorized_labels to access '" + uri + "' based on the HTTP header '" +
        carrierKey + "'";

      AccessedResource::List resources;

      SearchPath search;

      // Comes ahead of the route tests on purpose of order: a holder of "*" may see everything, so
      // the refusals below for body-addressed and listing routes must not reach that profile.
      if (profile.authorizedLabels.find("*") != profile.authorizedLabels.end())
      {
        decision.LogStep(DECISION_HERE, DecisionReason_Labels, std::move(labelsMessage), " -> granted");
        decision.grantedLabels.insert("*");
        return ProfileDecision_Granted;
      }
      else if (method == VantiroPluginHttpMethod_Get &&
               SearchPath::Parse(search, authorizer.GetSearchRoot(), uri))
      {
        // The route answers only what the user's labels let her see
        decision.LogStep(DECISION_HERE, DecisionReason_FilteredSearch, std::move(labelsMessage), " -> granted");
        // Granting here relies on the search route restricting its own answer, which
        // DecideFilteredSearch() prepares through the scope. Only GET is covered; another method
        // on the same path goes on to the next cases.
        return ProfileDecision_Granted;
      }
      else if (MatchesAnyRoute(authorizer.GetBodyAddressedRoutes(), method, uri))
      {
        decision.LogStep(DECISION_HERE, DecisionReason_BodyAddressedRoute, std::move(labelsMessage), " -> not granted");
        // The path does not tell which resources the body names, so labels cannot be compared with
        // them. A profile without "*" is refused outright, not passed on to its other tokens.
        return ProfileDecision_Refused;
      }
      else if (MatchesAnyRoute(authorizer.GetListingRoutes(), method, uri))
      {
        decision.LogStep(DECISION_HERE, DecisionReason_ListOfResources, std::move(labelsMessage), " -> not granted");
        // Such an answer could include resources outside the user's labels, so the permission
        // alone does not suffice.
        return ProfileDecision_Refused;
      }
      else if (parser == nullptr ||
               !parser->Parse(resources, uri, getArguments.GetMap()))
      {
        decision.SetReason(DecisionReason_UserPermission);
        return ProfileDecision_Granted;
      }
      else if (method == VantiroPluginHttpMethod_Get &&
               (parser->IsListOfResources(uri) ||
                (parser->IsSearchOfResources(uri) && !NamesAnyResource(resources))))
      {
        // Every resource of the server, or of a level, would be listed
        decision.LogStep(DECISION_HERE, DecisionReason_ListOfResources, std::move(labelsMessage), " -> not granted");
        return ProfileDecision_Refused;
      }
      else
      {
        // The local list is moved from here on; the label test must read decision.resources
        // instead.
        decision.SetResources(std::move(resources));

        bool granted = false;
        if (!AccessChecks::HasAuthorizedLabelsForResource(authorizer, decision, granted, decision.resources, profile))
        {
          // False means that no label test was made, not that it failed. The permission
          // established above then decides alone.
          decision.SetReason(DecisionReason_UserPermission);
          return ProfileDecision_Granted;
        }
        else if (granted)
        {
          decision.LogStep(DECISION_HERE, DecisionReason_Labels, std::move(labelsMessage), " -> granted");
          return ProfileDecision_Granted;
        }
        else
        {
          decision.LogStep(DECISION_HERE, DecisionReason_Labels, std::move(labelsMessage), " -> not granted");
          // A failed label test is a refusal and not a mere absence of grant, so the resource
          // tokens cannot overturn it.
          return ProfileDecision_Refused;
        }
      }
    }


    /** The user-permission part of the decision; the permission parser and the service are set. */
    PermissionDecision CheckUserPermissions(const Authorizer& authorizer,
                                            Decision& decision,
                                            VantiroPluginHttpMethod method,
                                            const std::string& uri,
                                            const std::vector<ProviderIdentity>& identities,
                                            const std::vector<TokenAndValue>& authTokens,
                                            const AssociativeArray& getArguments)
    {
      // Dereferenced without a test, like the permission parser below: DecideOrThrow() calls this
      // only when both exist.
      IAuthorizationService& service = *authorizer.GetAuthorizationService();
      // Filled by FindRule() and handed to the match hint below. Its sub-matches are iterators
      // into uri, so that string must stay unchanged while they are in use.
      boost::smatch ruleMatch;

      // The rule is read in place: the parser outlives every request
      const PermissionParser::Rule* rule = authorizer.GetPermissionParser()->FindRule(method, uri, &ruleMatch);
      // A path without a rule is not refused here; the resource tokens may still grant it.
      if (rule == nullptr)
      {
        decision.SetReason(DecisionReason_NoRule);
        return PermissionDecision_Undecided;
      }

      const std::set<std::string>& requiredPermissions = rule->permissions;
      const std::string& matchedPattern = rule->expression;
      const std::string& joined = rule->joinedPermissions;

      // A rule of the single-resource patterns is the URI parser's own expression: it reuses this match
      const Vantiro::RegexMatchHint ruleMatchHint(uri, matchedPattern, ruleMatch);

      decision.SetRule(matchedPattern, joined);

      // Both lists must be empty for the caller to count as anonymous. authTokens alone is not
      // enough, because IdentifyByProviders() has taken the verified tokens out of it.
      if (authTokens.empty() &&
          identities.empty())
      {
        std::string message = "Testing whether anonymous user has any of the required permissions '" + joined + "'";
        decision.Log(DECISION_HERE, Vantiro::Logging::LogLevel_INFO, message);

        unsigned int validity = 0;
        if (service.HasAnonymousUserPermission(validity, requiredPermissions))
        {
          decision.LogStep(DECISION_HERE, DecisionReason_AnonymousPermission, std::move(message), " -> granted");
          return PermissionDecision_Granted;
        }
        else
        {
          decision.LogStep(DECISION_HERE, DecisionReason_AnonymousPermission, std::move(message), " -> not granted");
          // An anonymous user without the permission is left undecided, so that the resource
          // tokens can still be tested.
          return PermissionDecision_Undecided;
        }
      }

      bool hasPermission = false;

      // The provider identities come before the tokens of the web service, and are judged on the
      // profile already at hand, with no call to the service for the permission.
      for (const ProviderIdentity& identity : identities)
      {
        decision.SetUser(identity.profile->name, identity.source);

        switch (JudgeProfile(authorizer, decision, method, uri, identity.carrier.GetKey(), *rule,
                             HoldsAnyPermission(requiredPermissions, *identity.profile), *identity.profile,
                             getArguments))
        {
          case ProfileDecision_Refused:
            // Ends the whole test: neither the remaining identities nor the tokens are asked.
            return PermissionDecision_Refused;

          case ProfileDecision_Granted:
            hasPermission = true;
            break;

          default:
            hasPermission = false;
            break;
        }
      }

      for (const TokenAndValue& authToken : authTokens)
      {
        // The profile is read where the service keeps it, for as long as the lease lives
        IAuthorizationService::ProfileLease lease;
        // Filled by the two service calls; the duration that it receives is not used in this
        // decision.
        unsigned int validity = 0;
        if (service.ReadUserProfile(validity, lease, authToken.token, authToken.value))
        {
          decision.SetUser(lease.Get().name);
        }
        const IAuthorizationService::UserProfile& profile = lease.Get();

        validity = 0;
        // The service itself applies the permission rule to the profile that it gave, where the
        // provider identities go through HoldsAnyPermission().
        const bool holds = service.HasUserPermission(validity, requiredPermissions, profile);

        switch (JudgeProfile(authorizer, decision, method, uri, authToken.token.GetKey(), *rule, holds, profile,
                             getArguments))
        {
          case ProfileDecision_Refused:
            return PermissionDecision_Refused;

          case ProfileDecision_Granted:
            hasPermission = true;
            break;

          default:
            hasPermission = false;
            break;
        }
      }

      return hasPermission ? PermissionDecision_Granted : PermissionDecision_Undecided;
    }


    // Grants a request by its resource tokens: parses the path into resources, then asks for each
    // one at a checked level. When a provider took the only token of the request out of the list,
    // this test runs as for an anonymous user.
    bool CheckResourceTokens(const Authorizer& authorizer,
                             Decision& decision,
                             VantiroPluginHttpMethod method,
                             const std::string& uri,
                             const std::vector<TokenAndValue>& authTokens,
                             const AssociativeArray& getArguments)
    {
      if (authorizer.GetAuthorizationService() == nullptr ||
          authorizer.GetAuthorizationParser() == nullptr ||
          !authorizer.IsResourceTokensEnabled())
      {
        // Without a service, a parser or the resource-token option there is no way to grant, so
        // the answer is a refusal.
        return false;
      }

      AccessedResource::List accesses;
      if (!authorizer.GetAuthorizationParser()->Parse(accesses, GetJudgedPath(authorizer, uri),
                                                      getArguments.GetMap()))
      {
        decision.SetReason(DecisionReason_UnparsedUri);
        return false;
      }

      // The list moves into the decision before the loop, which therefore walks decision.resources
      // and not the emptied local.
      decision.SetResources(std::move(accesses));
      decision.SetReason(DecisionReason_ResourceTokens);

      // Every checked resource must be granted: the first that no token grants decides, the
      // others are not asked about
      unsigned int checked = 0;

      for (const AccessedResource& access : decision.resources)
      {
        // Unchecked levels are passed over and not counted, so they neither grant nor refuse.
        if (authorizer.IsLevelChecked(access.GetLevel()))
        {
          checked++;
          if (!AccessChecks::IsResourceAccessGranted(authorizer, decision, authTokens, method, access))
          {
            return false;
          }
        }
      }

      // Needs at least one tested resource. A patient at an unchecked level and a study at a
      // checked one, once granted, give 1 and true; with both levels unchecked the count stays 0
      // and the request is not granted.
      return checked > 0;
    }


    /** The level named by a token-creation request, as the caller may write it; false for anything else. */
    bool ReadListedLevel(Vantiro::ResourceType& level, const std::string& text)
    {
      std::string lower;
      // Lowers the case first, so that "Studies" and "STUDY" both give the study level.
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
        // The level is left as it was; ResolveListedResource() then looks at every level instead
        // of using it.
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
                               const IAuthorizationService::VantiroResource& resource,
                               IRestCallObserver* hostCalls)
    {
      static const Vantiro::ResourceType LEVELS[] = {
        Vantiro::ResourceType_Study,
        Vantiro::ResourceType_Patient,
        Vantiro::ResourceType_Series,
        Vantiro::ResourceType_Instance
      };

      if (!resource.vantiroId.empty())
      {
        // The identifier becomes a segment of the route built below, so its form is checked before
        // any lookup or concatenation.
        if (!Vantiro::InputChecks::IsHostIdentifier(resource.vantiroId))
        {
          return;
        }

        // Tries the levels in turn and stops at the first where the host knows the identifier, so
        // at most one route comes from it.
        for (Vantiro::ResourceType level : LEVELS)
        {
          std::string uid;
          // Serves as a test of existence at this level; the UID that it yields is not used.
          if (VantiroResource(level, resource.vantiroId).GetDicomUid(uid, hostCalls))
          {
            routes.push_back(std::string("/") + VantiroResource::GetRouteWord(level) + "/" + resource.vantiroId);
            break;
          }
        }

        // Relies on the caller passing an empty vector: an entry left from another resource would
        // make an unknown identifier look resolved.
        if (routes.empty())
        {
          return;  // unknown: the whole resource is refused
        }
      }

      if (!resource.dicomUid.empty())
      {
        Vantiro::ResourceType written = Vantiro::ResourceType_Study;
        const bool hasLevel = ReadListedLevel(written, resource.level);

        // Marks where the routes found through the UID begin, since a route from the host
        // identifier may stand before them.
        const size_t before = routes.size();
        for (Vantiro::ResourceType level : LEVELS)
        {
          std::string id;
          // The level test comes first, which spares the lookup at levels that the caller ruled
          // out. Unlike the loop above, this one does not stop at a hit, so one UID may give
          // several routes.
          if ((!hasLevel || level == written) &&
              VantiroResource::LookupVantiroId(id, level, resource.dicomUid, hostCalls) &&
              Vantiro::InputChecks::IsHostIdentifier(id))
          {
            routes.push_back(std::string("/") + VantiroResource::GetRouteWord(level) + "/" + id);
          }
        }

        // The two identifiers stand or fall together. If the host identifier gave one route and
        // the UID none, the size is still 1, the list is cleared, and DecideTokenCreation()
        // refuses the resource.
        if (routes.size() == before)
        {
          routes.clear();
        }
      }
    }


    // Names the resource for the log and the refusal, by the first identifier present: host
    // identifier, DICOM UID, then URL. A resource with only a URL gets a description here but no
    // route, so it is refused.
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


    /** A scraper's token cannot be judged while the web service is down; the health route then answers
     *  503 (its answer says no more than that the service does not answer), so that monitoring sees
     *  the outage rather than a refusal. */
    bool IsHealthAskedDuringAnOutage(const Metrics* metrics, VantiroPluginHttpMethod method, const std::string& path,
                                     const std::vector<TokenAndValue>& authTokens)
    {
      // The null test of metrics must precede its use, and the health figures are read only once
      // the method, the path and the presence of a token fit.
      return (method == VantiroPluginHttpMethod_Get &&
              path == "/auth/health" &&
              !authTokens.empty() &&
              metrics != nullptr &&
              !metrics->GetHealth(metrics->GetHealthWindow()).healthy);
    }


    // The plug-in's one process-wide state, which the host's C callbacks read (they are given
    // no context of their own): written at start-up and finalisation only
    std::unique_ptr<Authorizer> running_;


    /** The steps of Authorizer::Decide() over decision.uri, the path as judged; failures raise. */
    void DecideOrThrow(const Authorizer& authorizer,
                       Decision& decision,
                       VantiroPluginHttpMethod method,
                       const HttpRequestView& request)
    {
      // A reference into the decision, not a copy, so decision.uri must stay unchanged until this
      // function returns.
      const std::string& path = decision.uri;

      // Has to come before the unchecked paths: "/app/../patients" starts with "/app/" and would
      // otherwise pass as part of an unchecked folder.
      if (Vantiro::InputChecks::HasDotSegment(path))
      {
        decision.Log(DECISION_HERE, Vantiro::Logging::LogLevel_INFO,
                     "Authorization plugin: refusing the request for '" + path +
                     "': its path holds a \".\" or \"..\" segment");
        decision.SetReason(DecisionReason_DotSegment);
        return;
      }

      // Only GET is exempt; any other method on the same path goes through the full decision. No
      // token is read for an exempt path.
      if (method == VantiroPluginHttpMethod_Get &&
          IsUnchecked(authorizer, path))
      {
        decision.SetReason(DecisionReason_UncheckedPath);
        decision.granted = true;
        return;
      }

      std::string conflicting;
      // Runs before any token is read or argument parsed, because those steps settle on one value
      // per name. The carriers of the providers need a pass of their own, as they may not be among
      // the authorizer's tokens.
      if (FindConflictingArgument(conflicting, authorizer.GetTokens(), request) ||
          (authorizer.GetIdentityProviders() != nullptr &&
           FindConflictingArgument(conflicting, authorizer.GetIdentityProviders()->GetCarriers(), request)))
      {
        decision.Log(DECISION_HERE, Vantiro::Logging::LogLevel_INFO,
                     "Authorization plugin: refusing the request for '" + path + "': its GET argument '" +
                     conflicting + "' is given more than once with different values");
        decision.AddStep(DecisionReason_ConflictingArgument,
                         "GET argument '" + conflicting + "' given more than once with different values");
        return;
      }

      std::vector<TokenAndValue> authTokens;
      authorizer.GetAuthTokens(authTokens, request);

      // Must be filled after authTokens, since IdentifyByProviders() removes the entries that it
      // verified from that list.
      std::vector<ProviderIdentity> identities;
      if (authorizer.GetIdentityProviders() != nullptr &&
          !IdentifyByProviders(authorizer, decision, identities, authTokens, request))
      {
        // A token was there, although it failed its check; the decision should not read as one for
        // an anonymous caller.
        decision.SetTokens(true);
        return;
      }

      // Counts the identities too: a request whose only token was verified by a provider has an
      // empty authTokens by now.
      decision.SetTokens(!authTokens.empty() || !identities.empty());

      // Built after the conflict test, so a deciding argument that is repeated has one and the
      // same value each time, and it does not matter which occurrence the map keeps.
      const AssociativeArray getArguments(request.GetArgumentsCount(), request.GetArgumentsKeys(),
                                          request.GetArgumentsValues(), true);

      // Placed ahead of both ways of granting, so that neither a permission nor a resource token
      // can let through a path whose parent and child do not belong together.
      if (authorizer.GetAuthorizationParser() != nullptr &&
          !authorizer.GetAuthorizationParser()->IsHierarchyConsistent(path, getArguments.GetMap()))
      {
        decision.Log(DECISION_HERE, Vantiro::Logging::LogLevel_INFO,
                     "Authorization plugin: refusing the request for '" + path +
                     "': it names a series or an instance outside the study or the series that it names");
        decision.SetReason(DecisionReason_InconsistentHierarchy);
        return;
      }

      // Permissions need both the rules and the service. With either missing, the resource tokens
      // alone decide.
      if (authorizer.GetPermissionParser() != nullptr &&
          authorizer.GetAuthorizationService() != nullptr)
      {
        switch (CheckUserPermissions(authorizer, decision, method, path, identities, authTokens, getArguments))
        {
          case PermissionDecision_Granted:
            decision.granted = true;
            return;

          // Returns without trying the resource tokens, which could otherwise grant what the
          // labels have refused.
          case PermissionDecision_Refused:
            return;

          default:
            break;
        }
      }

      decision.granted = CheckResourceTokens(authorizer, decision, method, path, authTokens, getArguments);

      // Looked at only after a refusal by the resource tokens; a refusal by the labels has
      // returned above.
      if (!decision.granted &&
          IsHealthAskedDuringAnOutage(authorizer.GetMetrics(), method, path, authTokens))
      {
        decision.AddStep(DecisionReason_UncheckedPath, "the web service does not answer: the health route says so");
        decision.granted = true;
      }
    }
  }


  // Defaulted here, where the included headers complete the types of the parts, as smart pointers
  // need in order to destroy what they own.
  Authorizer::Parts::Parts() = default;
  Authorizer::Parts::~Parts() = default;
  Authorizer::Parts::Parts(Parts&&) = default;
  Authorizer::Parts& Authorizer::Parts::operator=(Parts&&) = default;


  // Takes the parts by value and moves them in, so the Authorizer becomes their owner.
  Authorizer::Authorizer(Parts parts) :
    parts_(std::move(parts))
  {
  }


  // Stops the shared layer while the other parts still exist, since members are destroyed only
  // after this body. The catch-all is needed because an exception leaving a destructor ends the
  // process.
  Authorizer::~Authorizer()
  {
    try
    {
      if (parts_.sharedLayer.get() != nullptr)
      {
        parts_.sharedLayer->Stop();  // no deletion reaches the parser after this
      }
    }
    catch (...)
    {
    }
  }


  // Null before start-up and after finalisation. The pointer stays owned by running_, so the
  // caller must not delete it or keep it beyond finalisation.
  Authorizer* Authorizer::GetRunning()
  {
    return running_.get();
  }


  // Replaces the running instance, or clears it when given null. The new pointer is in place
  // before the old instance is destroyed, so GetRunning() does not return an object under
  // destruction. The pointer is not synchronised: no request may be in progress meanwhile.
  void Authorizer::SetRunning(std::unique_ptr<Authorizer> running)
  {
    std::unique_ptr<Authorizer> previous = std::move(running_);
    running_ = std::move(running);
    previous.reset();
  }


  // For callers that cannot work without the plug-in running: an early or late call raises an
  // error instead of dereferencing null.
  Authorizer& Authorizer::GetRunningOrThrow()
  {
    if (running_ == nullptr)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadSequenceOfCalls);
    }

    return *running_;
  }


  std::string Authorizer::GetTokenFingerprint(const std::string& value) const
  {
    // The hash is optional; an empty string tells the caller that no fingerprint was computed.
    return parts_.tokenFingerprints ? parts_.tokenFingerprints->Compute(value) : std::string();
  }


  // For callers that need the parser, such as DecideTokenCreation(). The steps of Decide() use the
  // plain getter instead, because a missing parser is a case that they handle.
  IAuthorizationParser& Authorizer::GetAuthorizationParserOrThrow() const
  {
    if (parts_.authorizationParser.get() == nullptr)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadSequenceOfCalls);
    }

    return *parts_.authorizationParser;
  }


  // The counterpart for the web service, called by GetUserProfile() before it looks at any token.
  IAuthorizationService& Authorizer::GetAuthorizationServiceOrThrow() const
  {
    if (parts_.authorizationService.get() == nullptr)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadSequenceOfCalls);
    }

    return *parts_.authorizationService;
  }


  // The configuration lists the exceptions, so a level that is not in the set is checked.
  bool Authorizer::IsLevelChecked(AccessLevel level) const
  {
    return parts_.uncheckedLevels.find(level) == parts_.uncheckedLevels.end();
  }


  void Authorizer::GetAuthTokens(std::vector<TokenAndValue>& result, const HttpRequestView& request) const
  {
    // The qualification is required: inside the class, the member of the same name hides the free
    // function.
    VantiroPlugins::GetAuthTokens(result, parts_.tokens, request);
  }


  // Judges one request and reports failures through the returned Decision, not by an exception
  // from the steps. DecideTokenCreation() and DecideFilteredSearch() call it again for the paths
  // that they derive, and keep the results as nested decisions.
  Decision Authorizer::Decide(VantiroPluginHttpMethod method,
                              const char* uri,
                              const char* ip,
                              const HttpRequestView& request) const
  {
    Decision decision;
    decision.method = method;

    // The request is judged on the path as the host routes it: "//" as "/"
    try
    {
      // The strings are copied inside a try block of their own, as the copies allocate memory; a
      // null address becomes an empty client.
      decision.client = (ip == nullptr ? "" : ip);
      if (uri != nullptr)
      {
        std::string collapsed;
        decision.uri = (Vantiro::InputChecks::CollapseEmptySegments(collapsed, uri) ? collapsed : std::string(uri));
      }
    }
    catch (...)
    {
      decision.Fail(DECISION_HERE, "Unhandled internal exception");
      decision.recorded = false;
      return decision;
    }

    try
    {
      // A null path left decision.uri unset above; raising here sends it through the same handlers
      // as other failures.
      if (uri == nullptr)
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_NullPointer);
      }

      const RequestDeadline::Scope deadline;  // one timeout for all the exchanges of this decision
      DecideOrThrow(*this, decision, method, request);
      // Asked while the deadline scope is still open, and only for a grant: a refusal needs no
      // second look.
      if (decision.granted &&
          RequestDeadline::HasReachedExchangeLimit())
      {
        // An answer that was not asked for may have been the one that refuses
        decision.SetError("the request needs more exchanges with the web service than allowed");
      }
    }
    catch (const FailFastRefusal& e)
    {
      decision.SetError(e.What());  // not sent: the breaker counts these refusals in its own lines
    }
    catch (const Vantiro::VantiroException& e)
    {
      decision.Fail(DECISION_HERE, e.What());
    }
    catch (const std::runtime_error& e)
    {
      // Handlers are tried in order, so the specific types stand before the catch-all. A failed
      // allocation is no std::runtime_error and ends in the last one.
      decision.Fail(DECISION_HERE, e.what());
    }
    catch (...)
    {
      decision.Fail(DECISION_HERE, "Unhandled internal exception");
    }

    return decision;
  }


  // Allows a token only if the caller could reach every listed resource. Each resource is turned
  // into host routes, and each route must pass either the label test of the profile or a full
  // nested decision for a GET. The first refused resource ends the loop.
  bool Authorizer::DecideTokenCreation(Decision& decision,
                                       const std::list<IAuthorizationService::VantiroResource>& resources,
                                       const HttpRequestView& request) const
  {
    // Starts from granted, which the early returns below keep; only a resource that fails sets it
    // back.
    decision.granted = true;

    if ((!parts_.userTokensEnabled && !parts_.resourceTokensEnabled) ||
        resources.empty())
    {
      return true;
    }

    IAuthorizationService::UserProfile profile;
    // The profile is looked up only with user tokens enabled. Without one, the routes go through
    // Decide() further down.
    const bool hasProfile = (parts_.userTokensEnabled && GetUserProfile(decision, profile, request));

    if (hasProfile &&
        profile.authorizedLabels.find("*") != profile.authorizedLabels.end())
    {
      return true;
    }

    // Fetched after the shortcuts, so a missing parser raises only when some resource must really
    // be judged. That exception leaves this method, as the handler below covers the label test
    // alone.
    IAuthorizationParser& parser = GetAuthorizationParserOrThrow();

    for (const IAuthorizationService::VantiroResource& resource : resources)
    {
      std::vector<std::string> routes;
      ResolveListedResource(routes, resource, parts_.metrics.get());

      // No route means that the resource could not be resolved, which counts as a refusal.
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
            // A route that cannot be parsed is refused. Otherwise it passes if no label test was
            // made, or if the test granted: a test made with granted still false gives false.
            allowed = (parser.Parse(chain, route, std::map<std::string, std::string>()) &&
                       (!AccessChecks::HasAuthorizedLabelsForResource(*this, decision, granted, chain, profile) ||
                        granted));
          }
          catch (const Vantiro::VantiroException&)
          {
            // An error on one resource becomes the refusal of that resource, so it is reported
            // like any other.
            allowed = false;
          }
        }
        else
        {
          // The nested decision is stored first and read back after, so its steps stay available
          // to whoever reads the outer decision. The client is left empty, since this GET is not
          // one that was received.
          decision.nested.push_back(Decide(VantiroPluginHttpMethod_Get, route.c_str(), "", request));
          allowed = decision.nested.back().granted;
        }
      }

      if (!allowed)
      {
        decision.granted = false;
        decision.refusedResource = DescribeListedResource(resource);
        decision.Log(DECISION_HERE, Vantiro::Logging::LogLevel_INFO,
                     "Testing whether the caller may create a token for the resource " + decision.refusedResource +
                     " -> not granted");
        return false;
      }
    }

    return true;
  }


  // Settles how far a search may see. It is either answered whole, restricted through scope to the
  // labels of the profile, or, for a caller without labels, granted or refused as the host's own
  // search would be.
  bool Authorizer::DecideFilteredSearch(Decision& decision,
                                        SearchScope& scope,
                                        const SearchPath& path,
                                        const HttpRequestView& request) const
  {
    // Resets whatever the caller passed in, so that the returns which do not restrict the search
    // leave no labels of an earlier use behind.
    scope = SearchScope();
    decision.granted = true;

    if (!parts_.userTokensEnabled && !parts_.resourceTokensEnabled)
    {
      return true;
    }

    std::vector<TokenAndValue> authTokens;
    GetAuthTokens(authTokens, request);
    decision.SetTokens(!authTokens.empty());

    IAuthorizationService::UserProfile profile;
    // The order matters: GetUserProfile() fills the profile that the label test then reads. A
    // profile without labels goes on to the nested decision below.
    if (parts_.userTokensEnabled &&
        GetUserProfile(decision, profile, request) &&
        !profile.authorizedLabels.empty())
    {
      if (profile.authorizedLabels.find("*") != profile.authorizedLabels.end())
      {
        decision.AddStep(DecisionReason_Labels, "the search is answered whole for the labels \"*\"");
        return true;
      }

      static const AccessLevel LEVELS[] = { AccessLevel_Patient, AccessLevel_Study, AccessLevel_Series,
                                            AccessLevel_Instance };
      // Takes the first checked level from the patient down. With patients unchecked and studies
      // and series checked, the scope gets the study level.
      for (AccessLevel level : LEVELS)
      {
        if (IsLevelChecked(level))
        {
          scope.restricted = true;
          scope.labels = profile.authorizedLabels;
          scope.checkedLevel = level;
          std::string joined;
          Vantiro::Toolbox::JoinStrings(joined, profile.authorizedLabels, "|");
          decision.AddStep(DecisionReason_FilteredSearch, "the search is restricted to the labels '" + joined +
                           "' at the " + EnumerationToString(level) + " level");
          return true;
        }
      }

      decision.AddStep(DecisionReason_FilteredSearch, "the search is answered whole: no level is checked");
      return true;
    }

    // Rebuilt under the host's DICOMweb root, so that Decide() judges the equivalent host path
    // with its ordinary rules.
    const std::string hostPath = parts_.dicomWebRoot + path.remainder;
    decision.nested.push_back(Decide(VantiroPluginHttpMethod_Get, hostPath.c_str(), decision.client.c_str(), request));
    decision.granted = decision.nested.back().granted;
    // Copied up so that the outer decision explains itself by the reason that settled the nested
    // one.
    decision.SetReason(decision.nested.back().reason);
    return decision.granted;
  }


  // Finds the caller's profile for the label tests: first a token verified by an identity
  // provider, then the tokens known to the web service in the order of the configured set. The
  // first profile found wins, and profile is written only when the answer is true.
  bool Authorizer::GetUserProfile(Decision& decision,
                                  IAuthorizationService::UserProfile& profile,
                                  const HttpRequestView& request) const
  {
    IAuthorizationService& service = GetAuthorizationServiceOrThrow();

    request.CheckArrays();

    if (parts_.identityProviders.get() != nullptr)
    {
      std::vector<TokenAndValue> found;
      VantiroPlugins::GetAuthTokens(found, parts_.identityProviders->GetCarriers(), request);

      for (const TokenAndValue& carried : found)
      {
        IdentityProviders::Identification identification;
        parts_.identityProviders->Identify(identification, carried.token, carried.value);
        if (identification.outcome == IdentityProviders::Outcome_Verified)
        {
          decision.SetUser(identification.profile->name, identification.introspected ?
                           Decision::IdentitySource_Introspection : Decision::IdentitySource_Provider);
          // Copied out, because the identification that holds it ends with this iteration.
          profile = *identification.profile;
          return true;
        }
      }
    }

    // Applies only where providers are configured; without them the service is asked for each
    // token below, whatever it supports.
    if (parts_.identityProviders.get() != nullptr &&
        !service.HasUserProfile())
    {
      return false;  // no web service for the users
    }

    for (const Token& token : parts_.tokens)
    {
      std::string value;
      if (LookupToken(value, token, request))
      {
        // A separate object keeps a lookup that fails from leaving partial data in the caller's
        // profile.
        IAuthorizationService::UserProfile tokenProfile;
        unsigned int validity = 0;
        if (service.GetUserProfile(validity, tokenProfile, token, value))
        {
          decision.SetUser(tokenProfile.name);
          profile = tokenProfile;
          return true;
        }
      }
    }

    return false;
  }
}
