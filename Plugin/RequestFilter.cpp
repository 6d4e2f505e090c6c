#include "RequestFilter.h"

#include "AssociativeArray.h"
#include "AuditTrail.h"
#include "PermissionParser.h"
#include "PluginState.h"
#include "RequestDeadline.h"
#include "VantiroResource.h"

#include "../Framework/Logging.h"
#include "../Framework/RegexMatchHint.h"
#include "../Framework/Toolbox.h"
#include "../Framework/VantiroException.h"

#include <cstring>
#include <stdexcept>

namespace VantiroPlugins
{
  namespace
  {
    bool StartsWithSeparator(const std::string& uri, size_t position, size_t& length)
    {
      if (uri[position] == '/' || uri[position] == '\\')
      {
        length = 1;
        return true;
      }
      else if (uri[position] == '%' &&
               position + 2 < uri.size() &&
               ((uri[position + 1] == '2' && (uri[position + 2] == 'f' || uri[position + 2] == 'F')) ||
                (uri[position + 1] == '5' && (uri[position + 2] == 'c' || uri[position + 2] == 'C'))))
      {
        length = 3;
        return true;
      }
      else
      {
        return false;
      }
    }


    bool IsDotSegment(const std::string& segment)
    {
      // Counts the dots of a segment made only of "." and "%2e" (any case)
      size_t dots = 0;
      size_t i = 0;
      while (i < segment.size())
      {
        if (segment[i] == '.')
        {
          i += 1;
        }
        else if (segment[i] == '%' &&
                 i + 2 < segment.size() &&
                 segment[i + 1] == '2' &&
                 (segment[i + 2] == 'e' || segment[i + 2] == 'E'))
        {
          i += 3;
        }
        else
        {
          return false;
        }

        dots++;
        if (dots > 2)
        {
          return false;
        }
      }

      return dots == 1 || dots == 2;
    }


    /**
     * Whether the path holds a "." or ".." segment, its dots possibly written
     * "%2e" and its separators "\", "%2f" or "%5c". A host that normalises such a
     * path serves another route than the one the path seems to name, so the
     * unchecked folders and the single-resource patterns would judge the
     * wrong one. No legitimate route has such a segment (DICOM UIDs hold
     * dots but never consist of dots only).
     */
    bool HasDotSegment(const std::string& uri)
    {
      size_t start = 0;
      size_t i = 0;
      while (i < uri.size())
      {
        size_t length = 0;
        if (StartsWithSeparator(uri, i, length))
        {
          if (IsDotSegment(uri.substr(start, i - start)))
          {
            return true;
          }
          i += length;
          start = i;
        }
        else
        {
          i += 1;
        }
      }

      return IsDotSegment(uri.substr(start));
    }


    struct ArgumentGroup
    {
      std::vector<std::string> names;
      bool emptyIsAbsent;  // across the names of the group; the same name repeated must repeat its value
    };


    /** The GET arguments that decide which resources are judged, or who is calling. */
    std::vector<ArgumentGroup> GetDecidingArguments()
    {
      std::vector<ArgumentGroup> groups = {
        { { "resources" }, false },
        { { "0020000D", "StudyInstanceUID" }, true },
        { { "0020000E", "SeriesInstanceUID" }, true },
        { { "00080018", "SOPInstanceUID" }, true },
        { { "00100020", "PatientID" }, true }
      };

      for (const Token& token : tokens_)
      {
        if (token.GetType() == TokenType_GetArgument)
        {
          groups.push_back({ { token.GetKey() }, false });
        }
      }

      return groups;
    }


    /**
     * Whether a deciding argument is given more than once with different
     * values: the plug-in would judge one of them while the host may serve
     * another. A tag and its keyword count as one argument, where an empty
     * value stands for an absent one.
     */
    bool FindConflictingArgument(std::string& conflicting,
                                 uint32_t count,
                                 const char* const* keys,
                                 const char* const* values)
    {
      if (count < 2 || keys == nullptr || values == nullptr)
      {
        return false;
      }

      for (const ArgumentGroup& group : GetDecidingArguments())
      {
        std::set<std::string> nonEmpty;

        for (const std::string& name : group.names)
        {
          const char* first = nullptr;

          for (uint32_t i = 0; i < count; i++)
          {
            if (keys[i] == nullptr || values[i] == nullptr || name != keys[i])
            {
              continue;
            }

            if (first == nullptr)
            {
              first = values[i];
            }
            else if (strcmp(first, values[i]) != 0)
            {
              conflicting = name;
              return true;
            }

            if (values[i][0] != '\0' || !group.emptyIsAbsent)
            {
              nonEmpty.insert(values[i]);
            }
          }
        }

        if (nonEmpty.size() > 1)
        {
          conflicting = group.names.back();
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
        if (uri.compare(0, folder.size(), folder) == 0)
        {
          return true;
        }
      }

      return false;
    }


    std::string JoinPermissions(const std::set<std::string>& permissions)
    {
      std::string joined;
      Vantiro::Toolbox::JoinStrings(joined, permissions, "|");
      return joined;
    }


    std::string DescribeResource(const AccessedResource& access)
    {
      return EnumerationToString(access.GetLevel()) + " \"" + access.GetVantiroId() + "\"";
    }


    /** The routes that act on resources named in the request body, which the label test cannot see. */
    bool IsBodyAddressedRoute(VantiroPluginHttpMethod method, const std::string& uri)
    {
      for (const RoutePattern& route : bodyAddressedRoutes_)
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


    bool IsLevelChecked(AccessLevel level)
    {
      return uncheckedLevels_.find(level) == uncheckedLevels_.end();
    }


    bool HasAuthorizedLabel(const AccessedResource& access,
                            const IAuthorizationService::UserProfile& profile)
    {
      const std::string message = "Testing whether access to " + DescribeResource(access) +
        " is allowed wrt Labels for User '" + profile.name + "'";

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
                   const AccessedResource::List& chain,
                   const IAuthorizationService::UserProfile& profile)
    {
      for (const AccessedResource& access : chain)
      {
        if (IsLevelChecked(access.GetLevel()))
        {
          granted = HasAuthorizedLabel(access, profile);
          return true;
        }
      }

      const AccessedResource& last = chain.back();
      if (last.GetLevel() == AccessLevel_System)
      {
        return false;
      }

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

      AccessedResource::List frontier;
      frontier.push_back(last);

      for (int level = last.GetLevel(); level < target; level++)
      {
        AccessedResource::List children;
        for (const AccessedResource& access : frontier)
        {
          const size_t before = children.size();
          authorizationParser_->AddChildren(children, access);

          if (children.size() == before)
          {
            LOG(INFO) << "Testing whether access to " << DescribeResource(access) << " is allowed wrt Labels for User '"
                      << profile.name << "' -> not granted, nothing below it to judge it by";
            AuditTrail::AddStep(DecisionReason_Labels, "Testing whether access to " + DescribeResource(access) +
                                " is allowed wrt Labels for User '" + profile.name + "'",
                                " -> not granted, nothing below it to judge it by");
            granted = false;
            return true;
          }
        }

        frontier.swap(children);
      }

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


    bool IsHostIdentifier(const std::string& id)
    {
      if (id.empty())
      {
        return false;
      }

      for (char c : id)
      {
        if (!((c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == '-'))
        {
          return false;
        }
      }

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


    const char* GetLevelRoute(Vantiro::ResourceType level)
    {
      switch (level)
      {
        case Vantiro::ResourceType_Patient:
          return "/patients/";
        case Vantiro::ResourceType_Study:
          return "/studies/";
        case Vantiro::ResourceType_Series:
          return "/series/";
        case Vantiro::ResourceType_Instance:
          return "/instances/";
        default:
          throw Vantiro::VantiroException(Vantiro::ErrorCode_InternalError);
      }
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
        if (!IsHostIdentifier(resource.vantiroId))
        {
          return;
        }

        for (Vantiro::ResourceType level : LEVELS)
        {
          std::string uid;
          if (VantiroResource(level, resource.vantiroId).GetDicomUid(uid))
          {
            routes.push_back(GetLevelRoute(level) + resource.vantiroId);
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
        Vantiro::ResourceType written = Vantiro::ResourceType_Study;
        const bool hasLevel = ReadListedLevel(written, resource.level);

        const size_t before = routes.size();
        for (Vantiro::ResourceType level : LEVELS)
        {
          std::string id;
          if ((!hasLevel || level == written) &&
              VantiroResource::LookupVantiroId(id, level, resource.dicomUid) &&
              IsHostIdentifier(id))
          {
            routes.push_back(GetLevelRoute(level) + id);
          }
        }

        if (routes.size() == before)
        {
          routes.clear();
        }
      }
    }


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


    enum PermissionDecision
    {
      PermissionDecision_Granted,
      PermissionDecision_Refused,
      PermissionDecision_Undecided  // the resource tokens decide
    };


    /** The user-permission part of the filter; permissionParser_ and authorizationService_ are set. */
    PermissionDecision CheckUserPermissions(VantiroPluginHttpMethod method,
                                            const std::string& uri,
                                            const std::vector<TokenAndValue>& authTokens,
                                            const AssociativeArray& getArguments)
    {
      std::set<std::string> requiredPermissions;
      std::string matchedPattern;
      boost::smatch ruleMatch;
      if (!permissionParser_->Parse(requiredPermissions, matchedPattern, method, uri, &ruleMatch))
      {
        AuditTrail::SetReason(DecisionReason_NoRule);
        return PermissionDecision_Undecided;
      }

      // A rule of the single-resource patterns is the URI parser's own expression: it reuses this match
      const Vantiro::RegexMatchHint ruleMatchHint(uri, matchedPattern, ruleMatch);

      const std::string joined = JoinPermissions(requiredPermissions);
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
        const std::string permissionMessage =
          "Testing whether user has the required permissions '" + joined +
          "' based on the HTTP header '" + authToken.token.GetKey() +
          "' required to match '" + matchedPattern + "'";

        IAuthorizationService::UserProfile profile;
        unsigned int validity = 0;
        if (authorizationService_->GetUserProfile(validity, profile, authToken.token, authToken.value))
        {
          AuditTrail::SetUser(profile.name);
        }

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

        const std::string labelsMessage =
          "Testing whether user has the authorized_labels to access '" + uri +
          "' based on the HTTP header '" + authToken.token.GetKey() + "'";

        AccessedResource::List resources;

        if (profile.authorizedLabels.find("*") != profile.authorizedLabels.end())
        {
          LOG(INFO) << labelsMessage << " -> granted";
          AuditTrail::AddStep(DecisionReason_Labels, labelsMessage, " -> granted");
          hasPermission = true;
        }
        else if (IsBodyAddressedRoute(method, uri))
        {
          LOG(INFO) << labelsMessage << " -> not granted";
          AuditTrail::AddStep(DecisionReason_BodyAddressedRoute, labelsMessage, " -> not granted");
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
          if (!HasAuthorizedLabelsForResource(granted, resources, profile))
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

      unsigned int checked = 0;
      unsigned int granted = 0;

      for (const AccessedResource& access : accesses)
      {
        if (uncheckedLevels_.find(access.GetLevel()) == uncheckedLevels_.end())
        {
          checked++;
          if (IsResourceAccessGranted(authTokens, method, access))
          {
            granted++;
          }
        }
      }

      return checked > 0 && granted == checked;
    }


    int32_t FilterHttpRequestsInternal(VantiroPluginHttpMethod method,
                                       const char* uri,
                                       uint32_t headersCount,
                                       const char* const* headersKeys,
                                       const char* const* headersValues,
                                       uint32_t getArgumentsCount,
                                       const char* const* getArgumentsKeys,
                                       const char* const* getArgumentsValues)
    {
      if (uri == nullptr)
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_NullPointer);
      }

      const std::string path(uri);

      if (HasDotSegment(path))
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
      if (FindConflictingArgument(conflicting, getArgumentsCount, getArgumentsKeys, getArgumentsValues))
      {
        LOG(INFO) << "Authorization plugin: refusing the request for '" << path << "': its GET argument '"
                  << conflicting << "' is given more than once with different values";
        AuditTrail::AddStep(DecisionReason_ConflictingArgument,
                            "GET argument '" + conflicting + "' given more than once with different values");
        return 0;
      }

      std::vector<TokenAndValue> authTokens;
      GetAuthTokens(authTokens, headersCount, headersKeys, headersValues,
                    getArgumentsCount, getArgumentsKeys, getArgumentsValues);
      AuditTrail::SetTokens(!authTokens.empty());

      const AssociativeArray getArguments(getArgumentsCount, getArgumentsKeys, getArgumentsValues, true);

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
        switch (CheckUserPermissions(method, path, authTokens, getArguments))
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
    AuditTrail::FilterScope audit(method, uri, ip, getArgumentsCount, getArgumentsKeys, getArgumentsValues);

    try
    {
      const RequestDeadline::Scope deadline;  // one timeout for all the exchanges of this decision
      return audit.Decide(FilterHttpRequestsInternal(method, uri, headersCount, headersKeys, headersValues,
                                                     getArgumentsCount, getArgumentsKeys, getArgumentsValues));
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


  void GetAuthTokens(std::vector<TokenAndValue>& result,
                     uint32_t headersCount,
                     const char* const* headersKeys,
                     const char* const* headersValues,
                     uint32_t getArgumentsCount,
                     const char* const* getArgumentsKeys,
                     const char* const* getArgumentsValues)
  {
    GetAuthTokens(result, tokens_, headersCount, headersKeys, headersValues,
                  getArgumentsCount, getArgumentsKeys, getArgumentsValues);
  }


  bool IsResourceAccessGranted(const std::vector<TokenAndValue>& authTokens,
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

    const std::string message = "Testing whether access to " + DescribeResource(access) +
      " is allowed with a resource token";
    LOG(INFO) << message;

    bool granted = false;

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


  bool HasAuthorizedLabelsForResource(bool& granted,
                                      const AccessedResource::List& resources,
                                      const IAuthorizationService::UserProfile& profile)
  {
    granted = false;

    if (profile.authorizedLabels.find("*") != profile.authorizedLabels.end())
    {
      granted = true;
      return true;
    }

    // The list holds one chain per resource named, each beginning at its patient (or at the system level)
    bool tested = false;
    AccessedResource::List chain;

    AccessedResource::List::const_iterator it = resources.begin();
    while (it != resources.end())
    {
      chain.push_back(*it);
      ++it;

      if (it == resources.end() ||
          it->GetLevel() <= chain.back().GetLevel() ||
          chain.back().GetLevel() == AccessLevel_System)
      {
        bool chainGranted = false;
        if (TestChain(chainGranted, chain, profile))
        {
          tested = true;
          if (!chainGranted)
          {
            return true;
          }
        }

        chain.clear();
      }
    }

    granted = tested;
    return tested;
  }


  bool IsTokenCreationAllowed(std::string& refused,
                              const std::list<IAuthorizationService::VantiroResource>& resources,
                              const VantiroPluginHttpRequest* request)
  {
    if (request == nullptr)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_NullPointer);
    }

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
            allowed = (authorizationParser_->Parse(chain, route, std::map<std::string, std::string>()) &&
                       (!HasAuthorizedLabelsForResource(granted, chain, profile) || granted));
          }
          catch (const Vantiro::VantiroException&)
          {
            allowed = false;
          }
        }
        else
        {
          allowed = (FilterHttpRequests(VantiroPluginHttpMethod_Get, route.c_str(), "",
                                        request->headersCount, request->headersKeys, request->headersValues,
                                        request->getCount, request->getKeys, request->getValues) == 1);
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


  bool GetUserProfileInternal(IAuthorizationService::UserProfile& profile,
                              const VantiroPluginHttpRequest* request)
  {
    if (request == nullptr)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_NullPointer);
    }

    if (authorizationService_.get() == nullptr)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadSequenceOfCalls);
    }

    const AssociativeArray headers(request->headersCount, request->headersKeys, request->headersValues, false);
    const AssociativeArray getArguments(request->getCount, request->getKeys, request->getValues, true);

    for (const Token& token : tokens_)
    {
      std::string value;
      if (LookupToken(value, token, headers, getArguments))
      {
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
