/*
 * Answers the label-aware find and label-list routes by checking the caller first and then asking
 * the host. A find request passes the method, size and JSON checks, then is judged by the caller's
 * labels or, without any, by its resource tokens; only then is the query forwarded. The label
 * check may rewrite the query in place, so it has to run before forwarding. Refusals travel as
 * ForbiddenAccess exceptions up to AnswerRefusalOnOldHosts, which either answers them or passes
 * them on.
 */
#include "LabelRoutes.h"

#include "../Request/AccessedResource.h"
#include "../Decision/AccessChecks.h"
#include "../Audit/Metrics.h"
#include "../Decision/Authorizer.h"
#include "../Boundary/DecisionWriter.h"
#include "../Boundary/RouteAnswers.h"
#include "../Request/Token.h"
#include "../../Framework/ControlCharacters.h"
#include "../../Framework/Enumerations.h"
#include "../../Framework/Logging.h"
#include "../../Framework/SerializationToolbox.h"
#include "../../Framework/Toolbox.h"
#include "../../Framework/VantiroException.h"
#include "../../PluginWrapper/HostRestApi.h"
#include "../../PluginWrapper/PluginContext.h"

#include <boost/lexical_cast.hpp>

#include <set>
#include <string>
#include <vector>

namespace VantiroPlugins
{
  namespace
  {
    // These spellings are looked up exactly and in this order, and the first one present supplies
    // the UID that is checked. IsStudyInstanceUIDKey() accepts more, such as any letter case, so a
    // query holding only "studyinstanceuid" counts as having no UID and is refused where one is
    // required.
    const char* const STUDY_INSTANCE_UID_MEMBERS[] = { "StudyInstanceUID", "0020,000d", "0020,000D", "0020000D" };

    // Returns the exception instead of throwing it, so the throw stays visible at each call site.
    // AnswerRefusalOnOldHosts recognizes a refusal by this error code.
    Vantiro::VantiroException Forbidden(const std::string& details)
    {
      return Vantiro::VantiroException(Vantiro::ErrorCode_ForbiddenAccess, details, true);
    }

    // The entry "*" stands for every label; it is looked up as a literal member of the set, not
    // matched as a pattern.
    bool HasAllLabels(const IAuthorizationService::UserProfile& profile)
    {
      return profile.authorizedLabels.find("*") != profile.authorizedLabels.end();
    }

    /** The host calls of a route are counted by the running Authorizer's metrics. */
    IRestCallObserver* GetHostCalls()
    {
      return Authorizer::GetRunningOrThrow().GetMetrics();
    }

    /** The caller's profile, as the running Authorizer finds it; its name goes to the route's line. */
    bool GetProfile(Decision& call, IAuthorizationService::UserProfile& profile, const HttpRequestView& view)
    {
      const Authorizer& authorizer = Authorizer::GetRunningOrThrow();
      // The profile lookup gets a Decision of its own, separate from call, which belongs to the
      // route as a whole.
      Decision decision;
      return DecisionWriter::Written(authorizer, call, decision, view, [&]() {
        return authorizer.GetUserProfile(decision, profile, view); });
    }

    /** Whether a member of "Query" names the tag StudyInstanceUID, in any of the spellings the host accepts. */
    bool IsStudyInstanceUIDKey(const std::string& key)
    {
      // Dropping commas and ignoring case folds the spellings together: "0020,000d" becomes
      // "0020000D", and "StudyInstanceUID" becomes "STUDYINSTANCEUID".
      std::string compact;
      for (char c : key)
      {
        if (c != ',')
        {
          compact += c;
        }
      }

      Vantiro::Toolbox::ToUpperCase(compact);
      return compact == "0020000D" || compact == "STUDYINSTANCEUID";
    }

    /** The member of "Query" that gives the StudyInstanceUID of the query, or null. */
    const Json::Value* FindStudyInstanceUIDMember(const Json::Value& query)
    {
      if (!query.isMember("Query"))
      {
        return nullptr;
      }

      const Json::Value& tags = query["Query"];

      for (const char* member : STUDY_INSTANCE_UID_MEMBERS)
      {
        if (tags.isMember(member))
        {
          // The pointer refers into query itself, so it holds only as long as query lives and is
          // not modified.
          return &tags[member];
        }
      }

      return nullptr;
    }

    /**
     * The access checks below are made for one StudyInstanceUID, while the host
     * searches with every spelling of that tag that the query holds. A query
     * that names the tag twice with different values is therefore refused, so
     * that the study that was checked is the only one searched.
     */
    void CheckSingleStudyInstanceUID(const Json::Value& query)
    {
      // Requires that the query names the tag in one of the listed spellings, otherwise this
      // pointer is null. LookupSingleStudy ensures it by fetching the UID first.
      const Json::Value* checked = FindStudyInstanceUIDMember(query);
      const Json::Value& tags = query["Query"];

      for (const std::string& key : tags.getMemberNames())
      {
        // The checked member equals itself and passes, as does a second spelling with the same
        // value; only a differing value leads to the refusal.
        if (IsStudyInstanceUIDKey(key) &&
            tags[key] != *checked)
        {
          throw Forbidden("Auth plugin: unable to call tools/find when the query holds more than one StudyInstanceUID.");
        }
      }
    }

    // Resolves the query's StudyInstanceUID to exactly one host study, or throws a refusal with
    // the caller's wording. The order matters: the UID must be found before
    // CheckSingleStudyInstanceUID compares the other spellings with it.
    void LookupSingleStudy(std::string& vantiroId,
                           std::string& studyInstanceUid,
                           const Json::Value& query,
                           const std::string& missingUidMessage,
                           const std::string& countMessagePrefix)
    {
      if (!GetStudyInstanceUIDFromQuery(studyInstanceUid, query))
      {
        throw Forbidden(missingUidMessage);
      }

      CheckSingleStudyInstanceUID(query);

      std::vector<std::string> ids;
      GetStudyVantiroIdFromStudyInstanceUID(ids, studyInstanceUid, GetHostCalls());

      // No match and several matches are both refused, because the access check that follows
      // judges a single study. The count completes the caller's prefix, as in "Found 2 vantiro
      // studies with this StudyInstanceUID".
      if (ids.size() != 1)
      {
        throw Forbidden(countMessagePrefix + boost::lexical_cast<std::string>(ids.size()) +
                        " vantiro studies with this StudyInstanceUID");
      }

      vantiroId = ids[0];
    }

    // Lets a search below study level through only when the caller's labels grant the parent
    // study. The query is not changed, so the search is confined by its StudyInstanceUID rather
    // than by added labels.
    void CheckSeriesOrInstanceQuery(Decision& call, const Json::Value& query,
                                    const IAuthorizationService::UserProfile& profile, const HttpRequestView& view)
    {
      // Callers with all labels leave before the lookup, so they may search series and instances
      // without naming a study.
      if (HasAllLabels(profile))
      {
        return;
      }

      std::string vantiroId, studyInstanceUid;
      LookupSingleStudy(vantiroId, studyInstanceUid, query,
                        "Auth plugin: unable to call tools/find at Series or Instance level when the user does not "
                        "have access to ALL labels or when there is no StudyInstanceUID in the query.",
                        "Auth plugin: when using tools/find at Series or Instance level, unable to get the vantiro "
                        "ID of StudyInstanceUID specified in the query. Found ");

      const Authorizer& authorizer = Authorizer::GetRunningOrThrow();
      IAuthorizationParser& parser = authorizer.GetAuthorizationParserOrThrow();

      AccessedResource::List resources;
      parser.AddDicomStudy(resources, studyInstanceUid);

      Decision decision;
      decision.SetResources(resources);
      // Two outcomes are kept apart: the returned bool tells whether the labels could be checked
      // at all, while granted carries the verdict. Both must be true to go on, and granted starts
      // out false.
      bool granted = false;
      if (!DecisionWriter::Written(authorizer, call, decision, view, [&]() {
            return AccessChecks::HasAuthorizedLabelsForResource(authorizer, decision, granted, resources, profile); }))
      {
        throw Forbidden("Auth plugin: when using tools/find at Series or Instance level, unable to check resource "
                        "access based on the authorized_labels.");
      }

      if (!granted)
      {
        throw Forbidden("Auth plugin: when using tools/find at Series or Instance level, the user shall have "
                        "access to the parent study.");
      }
    }

    // Picks the check by the level searched. Patient searches need all labels, study searches are
    // narrowed through their label filter, and series or instance searches depend on access to the
    // parent study. Only the study case modifies query, so it is not const.
    void CheckLabelQuery(Decision& call, Json::Value& query, const IAuthorizationService::UserProfile& profile,
                         const HttpRequestView& view)
    {
      const std::string level = (query.isMember("Level") ? query["Level"].asString() : std::string());

      switch (Vantiro::StringToResourceType(level.c_str()))
      {
        case Vantiro::ResourceType_Patient:
          if (!HasAllLabels(profile))
          {
            throw Forbidden("Auth plugin: unable to call tools/find at Patient level when the user does not have "
                            "access to ALL labels.");
          }
          break;

        case Vantiro::ResourceType_Study:
          AdjustToolsFindQueryLabels(query, profile);
          break;

        case Vantiro::ResourceType_Series:
        case Vantiro::ResourceType_Instance:
          CheckSeriesOrInstanceQuery(call, query, profile, view);
          break;

        default:
          throw Vantiro::VantiroException(Vantiro::ErrorCode_ParameterOutOfRange);
      }
    }

    // Judges a find by the request's tokens when no label applies. Whatever the level, the query
    // must name one known study, and the tokens must grant it; the query is then forwarded as it
    // came.
    void CheckResourceTokenQuery(Decision& call, const Json::Value& query, const VantiroPluginHttpRequest* request)
    {
      std::string vantiroId, studyInstanceUid;
      LookupSingleStudy(vantiroId, studyInstanceUid, query,
                        "Auth plugin: unable to call tools/find when the user does not have access to any labels "
                        "and if there is no StudyInstanceUID in the query.",
                        "Auth plugin: when using tools/find with a resource token, unable to get the vantiro ID "
                        "of StudyInstanceUID specified in the query. Found ");

      const Authorizer& authorizer = Authorizer::GetRunningOrThrow();
      const HttpRequestView view(*request);
      std::vector<TokenAndValue> authTokens;
      authorizer.GetAuthTokens(authTokens, view);

      // The study is described by both its host ID and its DICOM UID, with an empty label set,
      // since this path decides by token and not by label.
      const AccessedResource study(AccessLevel_Study, vantiroId, studyInstanceUid, std::set<std::string>());

      Decision decision;
      decision.AddListedResource("study", vantiroId, studyInstanceUid);
      if (!DecisionWriter::Written(authorizer, call, decision, view, [&]() {
            // The method is POST here, because ToolsFindBody turns other methods away before any
            // check.
            return AccessChecks::IsResourceAccessGranted(authorizer, decision, authTokens, request->method, study); }))
      {
        throw Forbidden("Auth plugin: when using tools/find with a resource token, the resource must grant "
                        "access to the StudyInstanceUID specified in the query.");
      }
    }

    /**
     * Hosts older than 1.12.2 do not pass the details of a refusal to the
     * client, so there the refusal is answered here, as a 403 with its text.
     */
    template <typename Body>
    void AnswerRefusalOnOldHosts(VantiroPluginRestOutput* output, Decision& call, Body body)
    {
      try
      {
        body();
      }
      catch (Vantiro::VantiroException& e)
      {
        // Both conditions are needed: other errors, and refusals on hosts from 1.12.2 on, are
        // rethrown unchanged for the caller to handle.
        if (e.GetErrorCode() == Vantiro::ErrorCode_ForbiddenAccess &&
            !CheckMinimalVantiroVersion(1, 12, 2))
        {
          SendHttpStatus(output, 403, Vantiro::ControlCharacters::Escape(e.GetDetails()));
          // The exception ends here, so the refusal has to be recorded on call now; nothing
          // further up will see it.
          call.SetRouteOutcome("refused", e.GetDetails());
        }
        else
        {
          throw;
        }
      }
    }

    void ToolsFindBody(VantiroPluginRestOutput* output, const VantiroPluginHttpRequest* request, Decision& call)
    {
      if (request->method != VantiroPluginHttpMethod_Post)
      {
        SendMethodNotAllowed(output, "POST");
        return;
      }

      // The size is tested before parsing, so an oversized body never reaches the JSON reader.
      // AcceptBodySize receives output, and this function sends nothing more when it returns
      // false.
      if (!AcceptBodySize(output, "/tools/find", request, MAX_FIND_BODY_SIZE))
      {
        return;
      }

      Json::Value query;
      if (!ReadJson(query, request->body, request->bodySize))
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat, "A JSON payload was expected", true);
      }

      const HttpRequestView view(*request);
      IAuthorizationService::UserProfile profile;
      // The labels are read only if a profile was found. Having no profile and having a profile
      // without labels lead to the same place, the resource-token check.
      if (GetProfile(call, profile, view) &&
          !profile.authorizedLabels.empty())
      {
        CheckLabelQuery(call, query, profile, view);
      }
      else
      {
        CheckResourceTokenQuery(call, query, request);
      }

      Json::Value answer;
      // Sends the parsed query, not the original body, because CheckLabelQuery may have narrowed
      // its labels. Forwarding request->body would lose that restriction.
      if (RestApiPost(answer, "/tools/find", query, GetHostCalls()))
      {
        AnswerJson(answer, output);
      }
      else
      {
        AnswerHttpError(404, output);  // the host reports nothing at its own route
      }
    }

    void ToolsLabelsBody(VantiroPluginRestOutput* output, const VantiroPluginHttpRequest* request, Decision& call)
    {
      if (request->method != VantiroPluginHttpMethod_Get)
      {
        SendMethodNotAllowed(output, "GET");
        return;
      }

      IAuthorizationService::UserProfile profile;
      if (!GetProfile(call, profile, HttpRequestView(*request)))
      {
        // Unlike the find route, this one has no fallback to resource tokens: without a profile
        // the list is refused.
        throw Forbidden("Auth plugin: no user profile found, access to tools/labels is forbidden.");
      }

      if (profile.authorizedLabels.empty())
      {
        // A profile without labels gets a JSON null, and the host is not asked.
        AnswerJson(Json::nullValue, output);
        return;
      }

      Json::Value labels;
      if (!RestApiGet(labels, "/tools/labels", GetHostCalls()))
      {
        AnswerHttpError(404, output);  // the host reports nothing at its own route
        return;
      }

      std::set<std::string> hostLabels;
      Vantiro::SerializationToolbox::ReadSetOfStrings(hostLabels, labels);

      if (!HasAllLabels(profile))
      {
        // Keeps the labels found on both sides. With host labels A, B and C and a profile of B and
        // D, the answer is ["B"]; if nothing matches, it is an empty array.
        labels = Json::arrayValue;
        for (const std::string& label : hostLabels)
        {
          if (profile.authorizedLabels.find(label) != profile.authorizedLabels.end())
          {
            labels.append(label);
          }
        }
      }

      AnswerJson(labels, output);
    }
  }


  // Restricts a study-level query so that it can match only studies carrying an authorized label.
  // It edits query in place or throws a refusal, and it leaves the query untouched for callers
  // with all labels. The two label members are validated first, so even those callers must give
  // both or neither.
  void AdjustToolsFindQueryLabels(Json::Value& query, const IAuthorizationService::UserProfile& profile)
  {
    std::set<std::string> labels;
    std::string constraint;

    const bool hasLabels = query.isMember("Labels");
    const bool hasConstraint = query.isMember("LabelsConstraint");

    if (hasLabels && hasConstraint)
    {
      Vantiro::SerializationToolbox::ReadSetOfStrings(labels, query, "Labels");
      constraint = Vantiro::SerializationToolbox::ReadString(query, "LabelsConstraint");
    }
    else if (hasLabels || hasConstraint)
    {
      throw Forbidden("Auth plugin: unable to transform tools/find query, both 'Labels' and 'LabelsConstraint' "
                      "must be defined together if one of them is defined.");
    }

    // ToolsFindBody sends callers without labels down the token path, but this function is also
    // visible outside this file and so keeps the rule itself.
    if (profile.authorizedLabels.empty())
    {
      throw Forbidden("Auth plugin: unable to call tools/find when the user does not have access to any labels.");
    }

    if (HasAllLabels(profile))
    {
      return;
    }

    // An absent list and an empty one are treated alike: the whole authorized set becomes the
    // filter. The constraint is overwritten too, so an empty list with "None" and a profile of A
    // and B turns into A, B with "Any".
    if (labels.empty())
    {
      query.removeMember("Labels");
      Vantiro::SerializationToolbox::WriteSetOfStrings(query, profile.authorizedLabels, "Labels");
      query["LabelsConstraint"] = "Any";
    }
    else if (constraint == "All")
    {
      // If every listed label is authorized, a study carrying all of them carries an authorized
      // one, so the query can stay as it is.
      for (const std::string& label : labels)
      {
        if (profile.authorizedLabels.find(label) == profile.authorizedLabels.end())
        {
          throw Forbidden("Auth plugin: unable to transform tools/find query with 'All' labels constraint when "
                          "the user does not have access to all listed labels.");
        }
      }
    }
    else if (constraint == "Any")
    {
      // Cuts the list down to its authorized part and keeps the "Any" constraint: a query for A
      // and C with a profile of A and B goes on with A alone.
      std::set<std::string> authorized;
      for (const std::string& label : labels)
      {
        if (profile.authorizedLabels.find(label) != profile.authorizedLabels.end())
        {
          authorized.insert(label);
        }
      }

      // An empty intersection must not be written back, since an empty list means no label filter,
      // as in the first branch.
      if (authorized.empty())
      {
        throw Forbidden("Auth plugin: unable to transform tools/find query with 'Any' labels constraint when "
                        "the user does not have access to any of the listed labels.");
      }

      query.removeMember("Labels");
      Vantiro::SerializationToolbox::WriteSetOfStrings(query, authorized, "Labels");
    }
    else if (constraint == "None")
    {
      // "None" selects studies by the labels they lack, so a match need not carry any authorized
      // label.
      throw Forbidden("Auth plugin: unable to transform tools/find query with 'None' labels constraint when the "
                      "user only has authorized_labels.");
    }
  }


  // Reports whether the member is present, not whether its value is usable: an empty string still
  // returns true. When it returns false, studyInstanceUid is left as it was.
  bool GetStudyInstanceUIDFromQuery(std::string& studyInstanceUid, const Json::Value& query)
  {
    const Json::Value* member = FindStudyInstanceUIDMember(query);

    if (member == nullptr)
    {
      return false;
    }
    else
    {
      studyInstanceUid = member->asString();
      return true;
    }
  }


  void GetStudyVantiroIdFromStudyInstanceUID(std::vector<std::string>& ids, const std::string& studyInstanceUid,
                                             IRestCallObserver* hostCalls)
  {
    // Cleared first, so a failed lookup leaves an empty list, which LookupSingleStudy treats as
    // zero studies.
    ids.clear();

    Json::Value answer;
    // The UID is posted as the raw body, not as a JSON string.
    if (!RestApiPost(answer, "/tools/lookup", studyInstanceUid.c_str(), studyInstanceUid.size(), hostCalls))
    {
      return;
    }

    for (Json::Value::ArrayIndex i = 0; i < answer.size(); i++)
    {
      const Json::Value& item = answer[i];
      // Entries of other types are skipped, so ids holds study IDs only.
      if (item["Type"] == "Study")
      {
        ids.push_back(item["ID"].asString());
      }
    }
  }


  void ToolsFind(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request,
                 Decision& call)
  {
    // Set before the body runs, so that a refused or failed call carries the reason as well.
    call.routeReason = "find";
    AnswerRefusalOnOldHosts(output, call, [&]() { ToolsFindBody(output, request, call); });
  }


  void ToolsLabels(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request,
                   Decision& call)
  {
    call.routeReason = "labels_list";
    // The lambda captures by reference, which holds because the wrapper runs it before returning.
    AnswerRefusalOnOldHosts(output, call, [&]() { ToolsLabelsBody(output, request, call); });
  }
}
