#include "RequestFilter.h"

#include "AccessChecks.h"
#include "AssociativeArray.h"
#include "AuditTrail.h"
#include "PermissionParser.h"
#include "PluginState.h"
#include "RequestDeadline.h"
#include "VantiroResource.h"

#include "../Framework/InputChecks.h"
#include "../Framework/Logging.h"
#include "../Framework/RegexMatchHint.h"
#include "../Framework/Toolbox.h"
#include "../Framework/VantiroException.h"

#include <cstring>
#include <initializer_list>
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
      bool emptyIsAbsent_;
      const char* first_ = nullptr;   // the first value that counts

    public:
      explicit GroupValues(bool emptyIsAbsent) : emptyIsAbsent_(emptyIsAbsent) {}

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
      GroupValues group(emptyIsAbsent);
      bool groupConflict = false;

      for (size_t n = 0; n < namesCount; n++)
      {
        const char* first = nullptr;

        for (uint32_t i = 0; i < count; i++)
        {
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
            conflicting = names[n];
            return true;
          }

          if (group.AddDiffers(values[i]))
          {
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
                                 const HttpRequestView& request)
    {
      const uint32_t count = request.GetArgumentsCount();
      const char* const* keys = request.GetArgumentsKeys();
      const char* const* values = request.GetArgumentsValues();

      if (count < 2 || keys == nullptr || values == nullptr)
      {
        return false;
      }

      struct FixedGroup
      {
        const char* names[2];
        size_t namesCount;
        bool emptyIsAbsent;
      };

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

      for (const Token& token : tokens_)
      {
        // A name holding a NUL byte matches no argument of the host
        const char* name = token.GetKey().c_str();
        if (token.GetType() == TokenType_GetArgument &&
            token.GetKey().find('\0') == std::string::npos &&
            FindConflictInGroup(conflicting, &name, 1, false, count, keys, values))
        {
          return true;
        }
      }

      return false;
    }


    bool IsUnchecked(const std::string& uri)
    {
      if (uncheckedResources_.find(uri) != uncheckedResources_.end())
      {
        return true;
      }

      for (const std::string& folder : uncheckedFolders_)
      {
        if (folder.size() <= uri.size() &&
            memcmp(folder.data(), uri.data(), folder.size()) == 0)
        {
          return true;
        }
      }

      return false;
    }


    /** Writes the concatenation of the parts over target, whose capacity is kept (log lines of every decision). */
    void Concatenate(std::string& target, std::initializer_list<const std::string*> parts)
    {
      size_t size = 0;
      for (const std::string* part : parts)
      {
        size += part->size();
      }

      // Sized once (the same size as the last decision's text costs nothing), then copied into
      target.resize(size);
      char* out = &target[0];
      for (const std::string* part : parts)
      {
        memcpy(out, part->data(), part->size());
        out += part->size();
      }
    }


    /** Whether one of the routes matches: those acting on resources named in the body, or listing resources. */
    bool MatchesAnyRoute(const std::vector<RoutePattern>& routes, VantiroPluginHttpMethod method, const std::string& uri)
    {
      for (const RoutePattern& route : routes)
      {
        if (route.method == method &&
            boost::regex_match(uri, route.pattern))
        {
          return true;
        }
      }

      return false;
    }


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


    /** What one decision builds: the path, the tokens, the rule's match and the texts of its log lines. */
    struct DecisionBuffers
    {
      std::string path;
      std::vector<TokenAndValue> tokens;
      boost::smatch ruleMatch;
      std::string permissionMessage;
      std::string labelsMessage;
      bool busy = false;
    };


    /**
     * The buffers of the thread's decisions, reused from one decision to the
     * next so that their strings and the match keep their memory; a decision
     * made inside another one on the same thread gets fresh ones.
     */
    class ReusedBuffers
    {
    private:
      DecisionBuffers* buffers_;
      std::unique_ptr<DecisionBuffers> own_;

    public:
      ReusedBuffers()
      {
        thread_local DecisionBuffers kept;
        if (kept.busy)
        {
          own_ = std::make_unique<DecisionBuffers>();
          buffers_ = own_.get();
        }
        else
        {
          kept.busy = true;
          buffers_ = &kept;
        }
      }

      ~ReusedBuffers()
      {
        if (own_ == nullptr)
        {
          buffers_->busy = false;
        }
      }

      ReusedBuffers(const ReusedBuffers&) = delete;
      ReusedBuffers& operator=(const ReusedBuffers&) = delete;

      DecisionBuffers& Get() { return *buffers_; }
    };


    enum PermissionDecision
    {
      PermissionDecision_Granted,
      PermissionDecision_Refused,
      PermissionDecision_Undecided  // the resource tokens decide
    };


    /** The user-permission part of the filter; permissionParser_ and authorizationService_ are set. */
    PermissionDecision CheckUserPermissions(DecisionBuffers& buffers,
                                            VantiroPluginHttpMethod method,
                                            const std::string& uri,
                                            const std::vector<TokenAndValue>& authTokens,
                                            const AssociativeArray& getArguments)
    {
      boost::smatch& ruleMatch = buffers.ruleMatch;

      // The rule is read in place: the parser outlives every request
      const PermissionParser::Rule* rule = permissionParser_->FindRule(method, uri, &ruleMatch);
      if (rule == nullptr)
      {
        AuditTrail::SetReason(DecisionReason_NoRule);
        return PermissionDecision_Undecided;
      }

      const std::set<std::string>& requiredPermissions = rule->permissions;
      const std::string& matchedPattern = rule->expression;
      const std::string& joined = rule->joinedPermissions;

      // A rule of the single-resource patterns is the URI parser's own expression: it reuses this match
      const Vantiro::RegexMatchHint ruleMatchHint(uri, matchedPattern, ruleMatch);

      AuditTrail::SetRule(matchedPattern, joined);

      if (authTokens.empty())
      {
        const std::string message =
          "Testing whether anonymous user has any of the required permissions '" + joined + "'";
        LOG(INFO) << message;

        unsigned int validity = 0;
        if (authorizationService_->HasAnonymousUserPermission(validity, requiredPermissions))
        {
          LOG(INFO) << message << " -> granted";
          AuditTrail::AddStep(DecisionReason_AnonymousPermission, message, " -> granted");
          return PermissionDecision_Granted;
        }
        else
        {
          LOG(INFO) << message << " -> not granted";
          AuditTrail::AddStep(DecisionReason_AnonymousPermission, message, " -> not granted");
          return PermissionDecision_Undecided;
        }
      }

      bool hasPermission = false;

      for (const TokenAndValue& authToken : authTokens)
      {
        static const std::string PERMISSION_TEXTS[] = {
          "Testing whether user has the required permissions '", "' based on the HTTP header '",
          "' required to match '", "'"
        };
        std::string& permissionMessage = buffers.permissionMessage;
        Concatenate(permissionMessage, {
          &PERMISSION_TEXTS[0], &joined, &PERMISSION_TEXTS[1], &authToken.token.GetKey(),
          &PERMISSION_TEXTS[2], &matchedPattern, &PERMISSION_TEXTS[3] });

        // The profile is read where the service keeps it, for as long as the lease lives
        IAuthorizationService::ProfileLease lease;
        unsigned int validity = 0;
        if (authorizationService_->ReadUserProfile(validity, lease, authToken.token, authToken.value))
        {
          AuditTrail::SetUser(lease.Get().name);
        }
        const IAuthorizationService::UserProfile& profile = lease.Get();

        validity = 0;
        if (!authorizationService_->HasUserPermission(validity, requiredPermissions, profile))
        {
          LOG(INFO) << permissionMessage << " -> not granted";
          AuditTrail::AddStep(DecisionReason_UserPermission, permissionMessage, " -> not granted");
          hasPermission = false;
          continue;
        }

        LOG(INFO) << permissionMessage << " -> granted";
        AuditTrail::AddStep(DecisionReason_UserPermission, permissionMessage, " -> granted");

        static const std::string LABELS_TEXTS[] = {
          "Testing whether user has the authorized_labels to access '", "' based on the HTTP header '", "'"
        };
        std::string& labelsMessage = buffers.labelsMessage;
        Concatenate(labelsMessage, {
          &LABELS_TEXTS[0], &uri, &LABELS_TEXTS[1], &authToken.token.GetKey(), &LABELS_TEXTS[2] });

        AccessedResource::List resources;

        if (profile.authorizedLabels.find("*") != profile.authorizedLabels.end())
        {
          LOG(INFO) << labelsMessage << " -> granted";
          AuditTrail::AddStep(DecisionReason_Labels, labelsMessage, " -> granted");
          hasPermission = true;
        }
        else if (MatchesAnyRoute(bodyAddressedRoutes_, method, uri))
        {
          LOG(INFO) << labelsMessage << " -> not granted";
          AuditTrail::AddStep(DecisionReason_BodyAddressedRoute, labelsMessage, " -> not granted");
          return PermissionDecision_Refused;
        }
        else if (MatchesAnyRoute(listingRoutes_, method, uri))
        {
          LOG(INFO) << labelsMessage << " -> not granted";
          AuditTrail::AddStep(DecisionReason_ListOfResources, labelsMessage, " -> not granted");
          return PermissionDecision_Refused;
        }
        else if (authorizationParser_.get() == nullptr ||
                 authorizationService_.get() == nullptr ||
                 !authorizationParser_->Parse(resources, uri, getArguments.GetMap()))
        {
          AuditTrail::SetReason(DecisionReason_UserPermission);
          hasPermission = true;
        }
        else if (method == VantiroPluginHttpMethod_Get &&
                 (authorizationParser_->IsListOfResources(uri) ||
                  (authorizationParser_->IsSearchOfResources(uri) && !NamesAnyResource(resources))))
        {
          // Every resource of the server, or of a level, would be listed
          LOG(INFO) << labelsMessage << " -> not granted";
          AuditTrail::AddStep(DecisionReason_ListOfResources, labelsMessage, " -> not granted");
          return PermissionDecision_Refused;
        }
        else
        {
          AuditTrail::SetResources(resources);

          bool granted = false;
          if (!AccessChecks::HasAuthorizedLabelsForResource(granted, resources, profile))
          {
            AuditTrail::SetReason(DecisionReason_UserPermission);
            hasPermission = true;
          }
          else if (granted)
          {
            LOG(INFO) << labelsMessage << " -> granted";
            AuditTrail::AddStep(DecisionReason_Labels, labelsMessage, " -> granted");
            hasPermission = true;
          }
          else
          {
            LOG(INFO) << labelsMessage << " -> not granted";
            AuditTrail::AddStep(DecisionReason_Labels, labelsMessage, " -> not granted");
            return PermissionDecision_Refused;
          }
        }
      }

      return hasPermission ? PermissionDecision_Granted : PermissionDecision_Undecided;
    }


    bool CheckResourceTokens(VantiroPluginHttpMethod method,
                             const std::string& uri,
                             const std::vector<TokenAndValue>& authTokens,
                             const AssociativeArray& getArguments)
    {
      if (authorizationService_.get() == nullptr ||
          authorizationParser_.get() == nullptr ||
          !resourceTokensEnabled_)
      {
        return false;
      }

      AccessedResource::List accesses;
      if (!authorizationParser_->Parse(accesses, uri, getArguments.GetMap()))
      {
        AuditTrail::SetReason(DecisionReason_UnparsedUri);
        return false;
      }

      AuditTrail::SetResources(accesses);
      AuditTrail::SetReason(DecisionReason_ResourceTokens);

      // Every checked resource must be granted: the first that no token grants decides, the
      // others are not asked about
      unsigned int checked = 0;

      for (const AccessedResource& access : accesses)
      {
        if (uncheckedLevels_.find(access.GetLevel()) == uncheckedLevels_.end())
        {
          checked++;
          if (!AccessChecks::IsResourceAccessGranted(authTokens, method, access))
          {
            return false;
          }
        }
      }

      return checked > 0;
    }


    int32_t FilterHttpRequestsInternal(VantiroPluginHttpMethod method,
                                       const char* uri,
                                       const HttpRequestView& request)
    {
      if (uri == nullptr)
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_NullPointer);
      }

      // The path, the tokens and the texts of the decision go into buffers of the thread's own
      ReusedBuffers reused;
      DecisionBuffers& buffers = reused.Get();
      buffers.path.assign(uri);
      const std::string& path = buffers.path;

      if (Vantiro::InputChecks::HasDotSegment(path))
      {
        LOG(INFO) << "Authorization plugin: refusing the request for '" << path
                  << "': its path holds a \".\" or \"..\" segment";
        AuditTrail::SetReason(DecisionReason_DotSegment);
        return 0;
      }

      if (method == VantiroPluginHttpMethod_Get &&
          IsUnchecked(path))
      {
        AuditTrail::SetReason(DecisionReason_UncheckedPath);
        return 1;
      }

      std::string conflicting;
      if (FindConflictingArgument(conflicting, request))
      {
        LOG(INFO) << "Authorization plugin: refusing the request for '" << path << "': its GET argument '"
                  << conflicting << "' is given more than once with different values";
        AuditTrail::AddStep(DecisionReason_ConflictingArgument,
                            "GET argument '" + conflicting + "' given more than once with different values");
        return 0;
      }

      std::vector<TokenAndValue>& authTokens = buffers.tokens;
      AccessChecks::ReplaceAuthTokens(authTokens, request);
      AuditTrail::SetTokens(!authTokens.empty());

      const AssociativeArray getArguments(request.GetArgumentsCount(), request.GetArgumentsKeys(),
                                          request.GetArgumentsValues(), true);

      if (authorizationParser_.get() != nullptr &&
          !authorizationParser_->IsHierarchyConsistent(path, getArguments.GetMap()))
      {
        LOG(INFO) << "Authorization plugin: refusing the request for '" << path
                  << "': it names a series or an instance outside the study or the series that it names";
        AuditTrail::SetReason(DecisionReason_InconsistentHierarchy);
        return 0;
      }

      if (permissionParser_.get() != nullptr &&
          authorizationService_.get() != nullptr)
      {
        switch (CheckUserPermissions(buffers, method, path, authTokens, getArguments))
        {
          case PermissionDecision_Granted:
            return 1;

          case PermissionDecision_Refused:
            return 0;

          default:
            break;
        }
      }

      return CheckResourceTokens(method, path, authTokens, getArguments) ? 1 : 0;
    }
  }


  int32_t FilterHttpRequests(VantiroPluginHttpMethod method,
                             const char* uri,
                             const char* ip,
                             uint32_t headersCount,
                             const char* const* headersKeys,
                             const char* const* headersValues,
                             uint32_t getArgumentsCount,
                             const char* const* getArgumentsKeys,
                             const char* const* getArgumentsValues)
  {
    return DecideHttpRequest(method, uri, ip,
                             HttpRequestView(headersCount, headersKeys, headersValues,
                                             getArgumentsCount, getArgumentsKeys, getArgumentsValues));
  }


  int32_t DecideHttpRequest(VantiroPluginHttpMethod method,
                            const char* uri,
                            const char* ip,
                            const HttpRequestView& request)
  {
    // The request is judged on the path as the host routes it: "//" as "/"
    std::string collapsed;
    const char* path = uri;
    try
    {
      if (uri != nullptr &&
          Vantiro::InputChecks::CollapseEmptySegments(collapsed, uri))
      {
        path = collapsed.c_str();
      }
    }
    catch (...)
    {
      LOG_ERROR_NO_THROW("Unhandled internal exception");
      return 0;
    }

    AuditTrail::FilterScope audit(method, path, ip, request.GetArgumentsCount(), request.GetArgumentsKeys(),
                                  request.GetArgumentsValues());

    try
    {
      const RequestDeadline::Scope deadline;  // one timeout for all the exchanges of this decision
      const int32_t decision = FilterHttpRequestsInternal(method, path, request);
      if (decision == 1 &&
          RequestDeadline::HasReachedExchangeLimit())
      {
        // An answer that was not asked for may have been the one that refuses
        return audit.Fail("the request needs more exchanges with the web service than allowed");
      }
      return audit.Decide(decision);
    }
    catch (const Vantiro::VantiroException& e)
    {
      LOG_ERROR_NO_THROW(e.What());
      return audit.Fail(e.What());
    }
    catch (const std::runtime_error& e)
    {
      LOG_ERROR_NO_THROW(e.what());
      return audit.Fail(e.what());
    }
    catch (...)
    {
      LOG_ERROR_NO_THROW("Unhandled internal exception");
      return audit.Fail("Unhandled internal exception");
    }
  }
}
