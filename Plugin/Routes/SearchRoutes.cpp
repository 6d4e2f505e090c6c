/*
 * Answers a DICOM JSON search with the resources that the caller's labels allow. FilteredSearch()
 * checks the method and the path, has the Authorizer decide, and only then parses the arguments.
 * The decision also fills a SearchScope, which tells SearchRun whether labels apply and at which
 * level they are checked. FindPage() uses it to let the host filter and page, or to do both itself
 * when the checked level is not the one searched. Describe() then writes each item, climbing to
 * parent resources through reads that are cached for this one call.
 */
#include "SearchRoutes.h"

#include "DicomAttributes.h"
#include "SearchQuery.h"
#include "../Audit/Metrics.h"
#include "../Boundary/DecisionWriter.h"
#include "../Boundary/RouteAnswers.h"
#include "../Decision/Authorizer.h"
#include "../Request/SearchPath.h"

#include "../../Framework/VantiroException.h"
#include "../../PluginWrapper/HostRestApi.h"
#include "../../PluginWrapper/PluginContext.h"

#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace VantiroPlugins
{
  namespace
  {
    // These three tables are indexed by AccessLevel and must keep its order. PARENT_MEMBERS gives
    // the member in which a resource of that level names its parent, so its patient entry is
    // empty.
    const char* const HOST_LEVELS[] = { "Patient", "Study", "Series", "Instance" };
    const char* const HOST_ROUTE_WORDS[] = { "patients", "studies", "series", "instances" };
    const char* const PARENT_MEMBERS[] = { "", "ParentPatient", "ParentStudy", "ParentSeries" };


    /** The host calls of a search are counted by the running Authorizer's metrics. */
    IRestCallObserver* GetHostCalls()
    {
      return Authorizer::GetRunningOrThrow().GetMetrics();
    }


    Json::Value FindOnHost(const Json::Value& query)
    {
      Json::Value answer;
      // A failed call and an answer that is not an array both raise an error, so a failure is
      // never taken for an empty result and callers can go through the items directly.
      if (!RestApiPost(answer, "/tools/find", query, GetHostCalls()) ||
          !answer.isArray())
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_InternalError,
                                        "Auth plugin: the host's find gave no list of resources", true);
      }
      return answer;
    }


    /** One search: the host's answers and the resources read to describe them, kept for the call. */
    class SearchRun
    {
    private:
      /** What a study's series give: their modalities ("\\"-separated, sorted) and their instances. */
      struct StudyContents
      {
        std::string modalities;
        Json::ArrayIndex instances;
      };

      // Kept as a reference, so the query must outlive the run.
      const SearchQuery& query_;
      std::vector<const DicomAttributes::Attribute*> returned_;
      // Insertion into a std::map does not move its elements, so the references that Read() hands
      // out stay valid while later reads add more.
      std::map<std::string, Json::Value> reads_[4];   // by level, then host identifier
      std::map<std::string, StudyContents> contents_; // by study identifier

      const Json::Value& Read(AccessLevel level, const std::string& id)
      {
        std::map<std::string, Json::Value>::iterator found = reads_[level].find(id);
        // An identifier is asked of the host once per level in a run, then served from the map. An
        // empty one is not asked for and gives an empty object, whose members read as null.
        if (found == reads_[level].end())
        {
          Json::Value resource(Json::objectValue);
          if (!id.empty())
          {
            RestApiGet(resource, std::string("/") + HOST_ROUTE_WORDS[level] + "/" + id, GetHostCalls());
          }
          found = reads_[level].emplace(id, std::move(resource)).first;
        }
        return found->second;
      }

      /** The resource at level above (or at) the item, which is at the searched level. */
      const Json::Value& GetAt(AccessLevel level, const Json::Value& item)
      {
        // Ends the climb. The level must not lie below the searched one, since the recursion goes
        // downwards and would never meet query_.level; IsReturned() keeps such attributes out of
        // returned_.
        if (level == query_.level)
        {
          return item;
        }

        // From an instance item, the study is reached in two reads: the item's "ParentSeries"
        // gives the series, and that one's "ParentStudy" gives the study. An absent parent member
        // turns into an empty identifier, and so into an empty object.
        const Json::Value& child = GetAt(static_cast<AccessLevel>(level + 1), item);
        return Read(level, child[PARENT_MEMBERS[level + 1]].asString());
      }

      // An absent or non-string value gives an empty text.
      std::string GetText(const Json::Value& tags, const char* keyword)
      {
        const Json::Value& value = tags[keyword];
        return value.isString() ? value.asString() : std::string();
      }

      /** Reads the study's series once for both its modalities and its count of instances. */
      const StudyContents& GetContents(const Json::Value& study)
      {
        const std::string id = study["ID"].asString();
        std::map<std::string, StudyContents>::const_iterator found = contents_.find(id);
        if (found != contents_.end())
        {
          return found->second;
        }

        const Json::Value& series = study["Series"];
        // The set drops repeats and sorts: series of MR, CT and MR give "CT\MR".
        std::set<std::string> modalities;
        StudyContents contents;
        contents.instances = 0;
        for (Json::ArrayIndex i = 0; i < series.size(); i++)
        {
          const Json::Value& one = Read(AccessLevel_Series, series[i].asString());
          // Counts the identifiers listed by the series, so no instance is read.
          contents.instances += one["Instances"].size();
          const std::string modality = GetText(one["MainDicomTags"], "Modality");
          if (!modality.empty())
          {
            modalities.insert(modality);
          }
        }

        for (const std::string& modality : modalities)
        {
          contents.modalities += (contents.modalities.empty() ? "" : "\\") + modality;
        }
        return contents_.emplace(id, std::move(contents)).first->second;
      }

      std::string Compute(const DicomAttributes::Attribute& attribute, const Json::Value& item)
      {
        // Handled first because it needs the series alone; in a search for series or instances
        // this spares reading the study.
        if (strcmp(attribute.keyword, "NumberOfSeriesRelatedInstances") == 0)
        {
          return std::to_string(GetAt(AccessLevel_Series, item)["Instances"].size());
        }

        const Json::Value& study = GetAt(AccessLevel_Study, item);

        if (strcmp(attribute.keyword, "NumberOfStudyRelatedSeries") == 0)
        {
          return std::to_string(study["Series"].size());
        }
        else if (strcmp(attribute.keyword, "NumberOfStudyRelatedInstances") == 0)
        {
          return std::to_string(GetContents(study).instances);
        }
        else
        {
          // Whatever is not one of the three counts is answered as the modalities, so a new
          // computed attribute needs its own branch above.
          return GetContents(study).modalities;
        }
      }

    public:
      // Chooses the attributes once, as the choice depends on the query and not on the item. The
      // addresses of GetAll()'s elements are kept, so these must outlive the run.
      explicit SearchRun(const SearchQuery& query) : query_(query)
      {
        for (const DicomAttributes::Attribute& attribute : DicomAttributes::GetAll())
        {
          if (query_.IsReturned(attribute))
          {
            returned_.push_back(&attribute);
          }
        }
      }

      /** Appends the item's answer, in DICOM JSON: its returned attributes in the order of their tags. */
      void Describe(std::string& target, const Json::Value& item)
      {
        target += '{';
        for (const DicomAttributes::Attribute* returned : returned_)
        {
          const DicomAttributes::Attribute& attribute = *returned;
          std::string value;
          if (attribute.computed)
          {
            value = Compute(attribute, item);
          }
          else if (attribute.level == AccessLevel_Patient)
          {
            // Patient attributes are taken from the copy that the study carries, so no patient is
            // read. This needs a searched level of study or below, from which GetAt() can climb to
            // the study.
            value = GetText(GetAt(AccessLevel_Study, item)["PatientMainDicomTags"], attribute.keyword);
          }
          else
          {
            value = GetText(GetAt(attribute.level, item)["MainDicomTags"], attribute.keyword);
          }

          if (returned != returned_.front())
          {
            target += ',';
          }
          DicomAttributes::AppendJson(target, attribute, value);
        }
        target += '}';
      }

      // False for a resource without labels, and for an empty set of labels. Entries that are not
      // strings are passed over.
      static bool CarriesOneOf(const Json::Value& resource, const std::set<std::string>& labels)
      {
        const Json::Value& carried = resource["Labels"];
        for (Json::ArrayIndex i = 0; i < carried.size(); i++)
        {
          if (carried[i].isString() &&
              labels.find(carried[i].asString()) != labels.end())
          {
            return true;
          }
        }
        return false;
      }

      /** The parent of each resource of one level, from one find of the whole level. */
      static std::map<std::string, std::string> GetParents(AccessLevel level)
      {
        Json::Value all(Json::objectValue);
        all["Level"] = HOST_LEVELS[level];
        all["Query"] = Json::objectValue;
        all["Expand"] = true;
        const Json::Value items = FindOnHost(all);

        std::map<std::string, std::string> parents;
        for (Json::ArrayIndex i = 0; i < items.size(); i++)
        {
          parents[items[i]["ID"].asString()] = items[i][PARENT_MEMBERS[level]].asString();
        }
        return parents;
      }

      /**
       * The resources of the searched level, above the checked one, that the user may see: as the
       * filter judges them, those whose descendants at the checked level all carry one of her labels
       * (and that have one at least).
       */
      std::set<std::string> GetVisibleAncestors(const Authorizer::SearchScope& scope)
      {
        // The query's own constraints are left out on purpose of this find: an ancestor is judged
        // on all its descendants at the checked level, not just on those that match the search.
        Json::Value find(Json::objectValue);
        find["Level"] = HOST_LEVELS[scope.checkedLevel];
        find["Query"] = Json::objectValue;
        find["Expand"] = true;
        const Json::Value checked = FindOnHost(find);

        std::vector<std::map<std::string, std::string> > parents;   // of the levels between, upwards
        // Collects the links needed to climb from the checked level. For studies checked on
        // instances, it holds one map, from series to study; for studies checked on series it
        // stays empty, since "ParentStudy" already names the study.
        for (int level = scope.checkedLevel - 1; level > query_.level; level--)
        {
          parents.push_back(GetParents(static_cast<AccessLevel>(level)));
        }

        std::set<std::string> visible, refused;
        for (Json::ArrayIndex i = 0; i < checked.size(); i++)
        {
          std::string ancestor = checked[i][PARENT_MEMBERS[scope.checkedLevel]].asString();
          for (const std::map<std::string, std::string>& links : parents)
          {
            std::map<std::string, std::string>::const_iterator found = links.find(ancestor);
            // An unknown link, possible when the host's content changes between the finds, gives
            // an empty identifier. It finds nothing in the next maps either.
            ancestor = (found == links.end() ? std::string() : found->second);
          }

          (CarriesOneOf(checked[i], scope.labels) ? visible : refused).insert(ancestor);
        }

        // One refused descendant outweighs the allowed ones: a study with a series labelled A and
        // another labelled B is in both sets for a user who has only A, and is removed here.
        for (const std::string& id : refused)
        {
          visible.erase(id);
        }
        return visible;
      }

      /** The matching resources of the page, as the host's find expands them. */
      std::vector<Json::Value> FindPage(const Authorizer::SearchScope& scope)
      {
        std::vector<Json::Value> page;
        // The path and the arguments contradict each other, so the answer is an empty list and the
        // host is not asked.
        if (query_.matchesNothing)
        {
          return page;
        }

        Json::Value find = query_.ToHostFind(query_.level);

        if (!scope.restricted ||
            scope.checkedLevel == query_.level)
        {
          // The host applies the labels before it pages
          if (scope.restricted)
          {
            find["Labels"] = Json::arrayValue;
            for (const std::string& label : scope.labels)
            {
              find["Labels"].append(label);
            }
            find["LabelsConstraint"] = "Any";
          }
          // An offset or limit of 0 is left out of the find, as 0 stands for no limit in the
          // query.
          if (query_.offset != 0)
          {
            find["Since"] = query_.offset;
          }
          if (query_.limit != 0)
          {
            find["Limit"] = query_.limit;
          }

          Json::Value items = FindOnHost(find);
          page.reserve(items.size());
          for (Json::ArrayIndex i = 0; i < items.size(); i++)
          {
            page.push_back(std::move(items[i]));
          }
          return page;
        }

        // The labels are judged where they are checked: on the parent there, or on the descendants there
        std::set<std::string> visibleAncestors;
        if (scope.checkedLevel > query_.level)
        {
          visibleAncestors = GetVisibleAncestors(scope);
        }

        // This find carries neither labels nor paging, so the host gives every match. Paging has
        // to wait until the hidden items are dropped, or pages would come out short.
        Json::Value items = FindOnHost(find);
        // Only visible items count towards the offset and the limit. With offset 2, limit 3 and
        // six visible matches, the first two are skipped, the next three are kept, and the sixth
        // ends the loop.
        uint32_t skipped = 0;
        for (Json::ArrayIndex i = 0; i < items.size(); i++)
        {
          // When the checked level is above, GetAt() reads the parent through the cache, so items
          // that share a parent cost one read.
          const bool visible = (scope.checkedLevel > query_.level ?
                                visibleAncestors.count(items[i]["ID"].asString()) != 0 :
                                CarriesOneOf(GetAt(scope.checkedLevel, items[i]), scope.labels));
          if (!visible)
          {
            continue;
          }
          else if (skipped < query_.offset)
          {
            skipped++;
          }
          else if (query_.limit != 0 && page.size() == query_.limit)
          {
            break;
          }
          else
          {
            page.push_back(std::move(items[i]));
          }
        }
        return page;
      }
    };


    void AnswerDicomJson(VantiroPluginRestOutput* output, const std::string& text)
    {
      // The size is handed over in 32 bits, so a longer answer raises an error instead of being
      // truncated.
      if (text.size() > std::numeric_limits<uint32_t>::max())
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_NotEnoughMemory);
      }

      VantiroPluginContext* context = GetGlobalContext();

      VantiroPluginAnswerBuffer params;
      params.output = output;
      params.answer = text.c_str();
      params.answerSize = static_cast<uint32_t>(text.size());
      params.mimeType = "application/dicom+json";

      context->InvokeService(context, HostService_AnswerBuffer, &params);
    }
  }


  void FilteredSearch(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request,
                      Decision& call)
  {
    if (request->method != VantiroPluginHttpMethod_Get)
    {
      SendMethodNotAllowed(output, "GET");
      return;
    }

    const Authorizer& authorizer = Authorizer::GetRunningOrThrow();

    SearchPath path;
    if (url == nullptr ||
        !SearchPath::Parse(path, authorizer.GetSearchRoot(), url))
    {
      AnswerHttpError(404, output);
      return;
    }

    const HttpRequestView view(*request);
    view.CheckArrays();

    Decision decision;
    decision.uri = url;
    Authorizer::SearchScope scope;
    // The callback fills both decision and scope, so scope has a meaning only once this has
    // returned true. A refusal leaves by the exception, before the arguments are parsed or the
    // host is searched.
    if (!DecisionWriter::Written(authorizer, call, decision, view, [&]() {
          return authorizer.DecideFilteredSearch(decision, scope, path, view); }))
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_ForbiddenAccess,
                                      "Auth plugin: this search is not allowed to the caller.", true);
    }

    // Tokens carried by GET arguments share the list with the search's own. Without this set,
    // Parse() would refuse them as unknown attributes. Tokens of other types are not in that list
    // and need no entry.
    std::set<std::string> ignored;
    for (const Token& token : authorizer.GetTokens())
    {
      if (token.GetType() == TokenType_GetArgument)
      {
        ignored.insert(token.GetKey());
      }
    }

    SearchQuery query;
    std::string error;
    if (!SearchQuery::Parse(query, error, path, request->getCount, request->getKeys, request->getValues, ignored))
    {
      SendJsonError(output, 400, error);
      return;
    }

    SearchRun run(query);
    std::string answer = "[";
    // The page returned by FindPage() lives until the loop ends, so its items can be used by
    // reference.
    for (const Json::Value& item : run.FindPage(scope))
    {
      // The text starts as "[", one character long, so the first item gets no comma; an empty page
      // ends as "[]".
      if (answer.size() > 1)
      {
        answer += ',';
      }
      run.Describe(answer, item);
    }
    answer += ']';

    AnswerDicomJson(output, answer);
  }
}
