/*
 * Reads patients, studies, series and instances from the host and turns its answers into typed
 * values. A valid resource pairs a level with a host identifier, which GetContent turns into a
 * REST path. GetDicomUid and GetHierarchy both go through GetContent and share one parser for the
 * DICOM identifier, so they judge a malformed answer alike. The static lookups go the other way,
 * from a DICOM value to host identifiers, one by a REST POST and the other by a plug-in service
 * call. A false or empty result means nothing usable was obtained, while an answer to GetContent
 * with the wrong shape raises an exception.
 */
#include "VantiroResource.h"

#include "../../Framework/InputChecks.h"
#include "../../Framework/VantiroException.h"
#include "../../PluginWrapper/HostRestApi.h"
#include "../../PluginWrapper/PluginContext.h"
#include "../../PluginWrapper/VantiroString.h"

namespace VantiroPlugins
{
  namespace
  {
    // Raised when the host did answer but its JSON lacks the expected shape, which keeps that case
    // apart from the false returned when no content was obtained.
    void ThrowPluginError()
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_PluginError);
    }

    // Null means that the level has no parent, and GetHierarchy then skips the parent altogether.
    // A value outside the four levels raises instead, so it can't pass for a patient.
    const char* GetParentMember(Vantiro::ResourceType level)
    {
      switch (level)
      {
        case Vantiro::ResourceType_Patient:
          return nullptr;
        case Vantiro::ResourceType_Study:
          return "ParentPatient";
        case Vantiro::ResourceType_Series:
          return "ParentStudy";
        case Vantiro::ResourceType_Instance:
          return "ParentSeries";
        default:
          throw Vantiro::VantiroException(Vantiro::ErrorCode_ParameterOutOfRange);
      }
    }

    // The mirror of GetParentMember: here the instance is the level that gives null, since nothing
    // lies below it.
    const char* GetChildrenMember(Vantiro::ResourceType level)
    {
      switch (level)
      {
        case Vantiro::ResourceType_Patient:
          return "Studies";
        case Vantiro::ResourceType_Study:
          return "Series";
        case Vantiro::ResourceType_Series:
          return "Instances";
        case Vantiro::ResourceType_Instance:
          return nullptr;
        default:
          throw Vantiro::VantiroException(Vantiro::ErrorCode_ParameterOutOfRange);
      }
    }

    VantiroPluginService GetLookupService(Vantiro::ResourceType level)
    {
      switch (level)
      {
        case Vantiro::ResourceType_Patient:
          return HostService_LookupPatient;
        case Vantiro::ResourceType_Study:
          return HostService_LookupStudy;
        case Vantiro::ResourceType_Series:
          return HostService_LookupSeries;
        case Vantiro::ResourceType_Instance:
          return HostService_LookupInstance;
        default:
          throw Vantiro::VantiroException(Vantiro::ErrorCode_ParameterOutOfRange);
      }
    }

  }


  // An invalid placeholder, needed so that a resource can be declared first and assigned later, as
  // newParent is in GetHierarchy. The patient level set here carries no meaning: the getters and
  // GetContent raise BadSequenceOfCalls until a valid resource is assigned.
  VantiroResource::VantiroResource() :
    valid_(false),
    level_(Vantiro::ResourceType_Patient)
  {
  }


  VantiroResource::VantiroResource(Vantiro::ResourceType level, const std::string& identifier) :
    valid_(true),
    level_(level),
    identifier_(identifier)
  {
  }


  Vantiro::ResourceType VantiroResource::GetLevel() const
  {
    if (!valid_)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadSequenceOfCalls);
    }

    return level_;
  }


  const std::string& VantiroResource::GetIdentifier() const
  {
    if (!valid_)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadSequenceOfCalls);
    }

    return identifier_;
  }


  const char* VantiroResource::GetRouteWord(Vantiro::ResourceType level)
  {
    switch (level)
    {
      case Vantiro::ResourceType_Patient:
        return "patients";
      case Vantiro::ResourceType_Study:
        return "studies";
      case Vantiro::ResourceType_Series:
        return "series";
      case Vantiro::ResourceType_Instance:
        return "instances";
      default:
        throw Vantiro::VantiroException(Vantiro::ErrorCode_ParameterOutOfRange);
    }
  }


  // Series "abc" is read from "/series/abc". The result is false both for an identifier refused
  // here and when RestApiGet returns false, so callers can't tell the two apart.
  bool VantiroResource::GetContent(Json::Value& content, IRestCallObserver* observer) const
  {
    if (!valid_)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadSequenceOfCalls);
    }

    const std::string uri = std::string("/") + GetRouteWord(level_) + "/" + identifier_;

    // The identifier is pasted into the path as it is, so one that is not a single path segment
    // could address another route. It is refused before any host call, and the observer then sees
    // nothing.
    if (!Vantiro::InputChecks::IsSafePathSegment(identifier_))
    {
      return false;
    }

    return RestApiGet(content, uri, observer);
  }


  void VantiroResource::GetDicomUidInternal(std::string& dicomUid,
                                            Vantiro::ResourceType level,
                                            const Json::Value& content)
  {
    const char* member;

    switch (level)
    {
      case Vantiro::ResourceType_Patient:
        member = "PatientID";
        break;
      case Vantiro::ResourceType_Study:
        member = "StudyInstanceUID";
        break;
      case Vantiro::ResourceType_Series:
        member = "SeriesInstanceUID";
        break;
      case Vantiro::ResourceType_Instance:
        member = "SOPInstanceUID";
        break;
      default:
        throw Vantiro::VantiroException(Vantiro::ErrorCode_ParameterOutOfRange);
    }

    // The order of the tests matters: JsonCpp allows a member lookup only on an object or null, so
    // the type is checked before MainDicomTags is looked up.
    if (!content.isObject() ||
        !content.isMember("MainDicomTags") ||
        !content["MainDicomTags"].isObject())
    {
      ThrowPluginError();
    }

    const Json::Value& tags = content["MainDicomTags"];

    // A missing tag is legitimate and gives an empty identifier, whereas a tag that is present but
    // not a string counts as a malformed answer.
    if (tags.isMember(member))
    {
      if (!tags[member].isString())
      {
        ThrowPluginError();
      }

      dicomUid = tags[member].asString();
    }
    else
    {
      dicomUid.clear();
    }
  }


  // True with an empty dicomUid means that the resource was read but has no such tag. On false,
  // dicomUid keeps its former value.
  bool VantiroResource::GetDicomUid(std::string& dicomUid, IRestCallObserver* observer) const
  {
    Json::Value content;
    if (!GetContent(content, observer))
    {
      return false;
    }

    GetDicomUidInternal(dicomUid, level_, content);
    return true;
  }


  // Gets everything from a single host read. For a series, the parent is a study taken from
  // "ParentStudy" and the children are instances taken from "Instances".
  bool VantiroResource::GetHierarchy(std::string& dicomUid,
                                     VantiroResource& parent,
                                     std::list<VantiroResource>& children,
                                     std::set<std::string>& labels,
                                     IRestCallObserver* observer) const
  {
    Json::Value content;
    if (!GetContent(content, observer))
    {
      return false;
    }

    const char* parentMember = GetParentMember(level_);
    const char* childrenMember = GetChildrenMember(level_);

    // Everything is read into locals first, so that a malformed answer leaves the outputs as they were
    std::string uid;
    // Must come before the member lookups below, because it is also the check that content is a
    // JSON object.
    GetDicomUidInternal(uid, level_, content);

    VantiroResource newParent;
    if (parentMember != nullptr)
    {
      if (!content.isMember(parentMember) ||
          !content[parentMember].isString())
      {
        ThrowPluginError();
      }

      newParent = VantiroResource(Vantiro::GetParentResourceType(level_), content[parentMember].asString());
    }

    std::list<VantiroResource> newChildren;
    if (childrenMember != nullptr)
    {
      if (!content.isMember(childrenMember) ||
          !content[childrenMember].isArray())
      {
        ThrowPluginError();
      }

      const Json::Value& items = content[childrenMember];
      const Vantiro::ResourceType childLevel = Vantiro::GetChildResourceType(level_);

      for (Json::Value::ArrayIndex i = 0; i < items.size(); i++)
      {
        if (!items[i].isString())
        {
          ThrowPluginError();
        }

        newChildren.push_back(VantiroResource(childLevel, items[i].asString()));
      }
    }

    // The set sorts the labels and merges duplicates: "b", "a", "b" becomes "a", "b".
    std::set<std::string> newLabels;
    if (content.isMember("Labels"))
    {
      // A host without labels sends no member at all; anything but an array of strings is malformed
      const Json::Value& items = content["Labels"];
      if (!items.isArray())
      {
        ThrowPluginError();
      }

      for (Json::Value::ArrayIndex i = 0; i < items.size(); i++)
      {
        if (!items[i].isString())
        {
          ThrowPluginError();
        }

        newLabels.insert(items[i].asString());
      }
    }

    // From here on the outputs are written, once no check is left that could raise.
    dicomUid.swap(uid);
    // A patient leaves the caller's parent untouched, so the caller must not read it as an answer.
    // The children of an instance, in contrast, are replaced by an empty list.
    if (parentMember != nullptr)
    {
      parent = newParent;
    }
    children.swap(newChildren);
    labels.swap(newLabels);

    return true;
  }


  // Returns a list because several patients may share one PatientID. A failed request, an answer
  // that is not an array and a search without match all give an empty list.
  std::vector<std::string> VantiroResource::LookupPatients(const std::string& patientId,
                                                           IRestCallObserver* observer)
  {
    std::vector<std::string> ids;

    Json::Value answer;
    if (patientId.find('\0') != std::string::npos ||
        !RestApiPost(answer, "/tools/lookup", patientId.c_str(), patientId.size(), observer) ||
        !answer.isArray())
    {
      return ids;
    }

    for (Json::Value::ArrayIndex i = 0; i < answer.size(); i++)
    {
      // The answer may hold matches of other levels, which are skipped, as are malformed items:
      // here a bad item does not raise. On a const value, a missing member reads as null and so
      // fails both tests.
      const Json::Value& item = answer[i];
      if (item.isObject() &&
          item["Type"] == "Patient" &&
          item["ID"].isString())
      {
        ids.push_back(item["ID"].asString());
      }
    }

    return ids;
  }


  bool VantiroResource::LookupVantiroId(std::string& identifier,
                                        Vantiro::ResourceType level,
                                        const std::string& dicomUid,
                                        IRestCallObserver* observer)
  {
    // Chosen before the text is examined, so an invalid level raises even when the UID would be
    // refused.
    const VantiroPluginService service = GetLookupService(level);

    if (dicomUid.find('\0') != std::string::npos)
    {
      // The host would only see the text up to the NUL, hence another resource
      return false;
    }

    // Starts as null so that a service that fails without writing a result leaves a defined
    // pointer for the checks below.
    char* result = nullptr;

    VantiroPluginRetrieveDynamicString params;
    params.result = &result;
    params.argument = dicomUid.c_str();

    VantiroPluginContext* context = GetGlobalContext();
    const VantiroPluginErrorCode code = context->InvokeService(context, service, &params);
    // Reported before the answer is judged, so failed lookups are counted too.
    if (observer != nullptr)
    {
      observer->OnRestCall(IRestCallObserver::RestCall_Lookup, code);
    }

    VantiroString answer;
    answer.Assign(result);

    // An empty answer counts as not found, even with a success code. In each of these cases
    // identifier keeps its former value.
    if (code != VantiroPluginErrorCode_Success ||
        answer.GetContent() == nullptr ||
        answer.GetContent()[0] == '\0')
    {
      return false;
    }

    identifier.assign(answer.GetContent());
    return true;
  }
}
