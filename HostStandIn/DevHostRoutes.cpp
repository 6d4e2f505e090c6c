#include "DevHostRoutes.h"

#include <json/writer.h>

#include <algorithm>
#include <cctype>

#include <set>
#include <vector>

namespace HostStandIn
{
  namespace
  {
    // One row of the table that turns a tag name, as the store keeps it, into the eight-digit tag
    // and value representation that DICOM JSON needs.
    struct TagInfo
    {
      const char* name;
      const char* tag;
      const char* vr;
    };

    // The tags that AddDicomJson() can write; a tag of the store without a row here never reaches
    // a DICOMweb answer. The third column also decides the shape of the value: PN becomes an
    // object, IS a number where possible, the others stay strings.
    const TagInfo TAGS[] = {
      { "PatientName",            "00100010", "PN" },
      { "PatientID",              "00100020", "LO" },
      { "PatientBirthDate",       "00100030", "DA" },
      { "PatientSex",             "00100040", "CS" },
      { "StudyDate",              "00080020", "DA" },
      { "StudyTime",              "00080030", "TM" },
      { "AccessionNumber",        "00080050", "SH" },
      { "ReferringPhysicianName", "00080090", "PN" },
      { "StudyDescription",       "00081030", "LO" },
      { "StudyInstanceUID",       "0020000D", "UI" },
      { "StudyID",                "00200010", "SH" },
      { "Modality",               "00080060", "CS" },
      { "SeriesDescription",      "0008103E", "LO" },
      { "BodyPartExamined",       "00180015", "CS" },
      { "SeriesInstanceUID",      "0020000E", "UI" },
      { "SeriesNumber",           "00200011", "IS" },
      { "SOPClassUID",            "00080016", "UI" },
      { "SOPInstanceUID",         "00080018", "UI" },
      { "InstanceNumber",         "00200013", "IS" }
    };

    std::string Serialize(const Json::Value& value)
    {
      Json::StreamWriterBuilder builder;
      builder["indentation"] = "  ";
      return Json::writeString(builder, value);
    }

    // Overwrites the four fields of the answer, so it can be called at any point of a handler. The
    // HTTP status is given twice, in the answer and in the JSON body, and the plug-in error code
    // goes along with it.
    void Fail(BuiltinAnswer& answer, int status, VantiroPluginErrorCode code, const std::string& message)
    {
      Json::Value body;
      body["HttpStatus"] = status;
      body["Message"] = message;
      answer.code = code;
      answer.status = status;
      answer.body = Serialize(body);
      answer.mimeType = "application/json";
    }

    // Code 0 marks success. The body is taken as it stands, so binary data with zero bytes passes
    // through.
    void SucceedWithBody(BuiltinAnswer& answer, const std::string& body, const std::string& mimeType)
    {
      answer.code = 0;
      answer.status = 200;
      answer.body = body;
      answer.mimeType = mimeType;
    }

    void Succeed(BuiltinAnswer& answer, const Json::Value& body, const char* mimeType)
    {
      SucceedWithBody(answer, Serialize(body), mimeType);
    }

    const char* const DICOM_JSON = "application/dicom+json";

    // Returns the first argument with this exact name. An absent argument and one given without a
    // value both yield an empty string, so callers treat "limit=" like no limit argument at all.
    std::string GetArgument(const Pairs& arguments, const std::string& name)
    {
      for (const auto& argument : arguments)
      {
        if (argument.first == name)
        {
          return argument.second;
        }
      }
      return std::string();
    }

    /** A "limit" or "offset" of a search: absent (left as is) or digits. */
    bool ReadCount(size_t& target, const std::string& text)
    {
      if (text.empty())
      {
        return true;
      }
      // At most nine digits are accepted, so the largest value is 999999999 and stoul() below can
      // neither overflow nor throw. A sign or a space is refused too: "-1" returns false. The cast
      // is needed because isdigit() is undefined for negative char values.
      if (text.size() > 9 ||
          !std::all_of(text.begin(), text.end(), [](char c) { return isdigit(static_cast<unsigned char>(c)); }))
      {
        return false;
      }
      target = static_cast<size_t>(std::stoul(text));
      return true;
    }

    /** FILE_SIZE bytes standing for the pixel data of an instance, the same for each call. */
    std::string MakePixelData(const std::string& instanceId, const std::string& header)
    {
      // The header comes first and counts towards FILE_SIZE; the identifier is then repeated until
      // the size is reached, and the final resize() cuts the last repetition. The bytes therefore
      // differ between instances but not between calls.
      std::string data = header;
      data.reserve(DevHostRoutes::FILE_SIZE);
      while (data.size() < DevHostRoutes::FILE_SIZE)
      {
        // An empty identifier would add nothing and the loop would never end, hence the "0".
        data += (instanceId.empty() ? std::string("0") : instanceId);
      }
      data.resize(DevHostRoutes::FILE_SIZE);
      return data;
    }


    // Splits at slashes and drops empty parts, so leading, trailing and doubled slashes make no
    // difference: "/instances/abc/file" and "instances//abc/file/" both give three parts. Handlers
    // can thus compare the number of parts directly.
    std::vector<std::string> SplitPath(const std::string& path)
    {
      std::vector<std::string> parts;
      std::string current;
      for (char c : path)
      {
        if (c == '/')
        {
          if (!current.empty())
          {
            parts.push_back(current);
          }
          current.clear();
        }
        else
        {
          current.push_back(c);
        }
      }
      if (!current.empty())
      {
        parts.push_back(current);
      }
      return parts;
    }

    // Makes the root start and end with a slash: "dicom-web" becomes "/dicom-web/", and an empty
    // root becomes "/". The result is never empty, which Handle() relies on when it takes off the
    // last character.
    std::string NormaliseRoot(const std::string& root)
    {
      std::string result = root;
      if (result.empty() || result[0] != '/')
      {
        result = "/" + result;
      }
      if (result.back() != '/')
      {
        result += "/";
      }
      return result;
    }
  }


  // The root is normalised once here, so that the prefix test and the substr() calls in Handle()
  // can count on its final slash.
  DevHostRoutes::DevHostRoutes(const DicomStore& store, const std::string& dicomWebRoot,
                               const Json::Value& systemInfo) :
    store_(store),
    dicomWebRoot_(NormaliseRoot(dicomWebRoot)),
    systemInfo_(systemInfo)
  {
  }


  // Adds the known tags to the target and keeps what it already holds, so several levels can be
  // gathered in one object by calling this once per level. A tag written twice takes the later
  // value.
  void DevHostRoutes::AddDicomJson(Json::Value& target, const Json::Value& mainDicomTags)
  {
    if (!mainDicomTags.isObject())
    {
      return;
    }
    for (const TagInfo& info : TAGS)
    {
      // A tag whose value is not a string is left out, as is an absent one.
      if (!mainDicomTags.isMember(info.name) || !mainDicomTags[info.name].isString())
      {
        continue;
      }
      const std::string value = mainDicomTags[info.name].asString();
      Json::Value element;
      element["vr"] = info.vr;
      // An empty value keeps its element with "vr" but gets no "Value" member, which is how DICOM
      // JSON shows a tag that is present but empty.
      if (!value.empty())
      {
        if (std::string(info.vr) == "PN")
        {
          Json::Value name;
          name["Alphabetic"] = value;
          element["Value"].append(name);
        }
        else if (std::string(info.vr) == "IS")
        {
          char* end = nullptr;
          long number = strtol(value.c_str(), &end, 10);
          // The number is used only when strtol() consumed the whole text: "12" is written as the
          // number 12, while "12a" or "12 " stays a string rather than losing its tail.
          if (*end == 0)
          {
            element["Value"].append(static_cast<Json::Int64>(number));
          }
          else
          {
            element["Value"].append(value);
          }
        }
        else
        {
          element["Value"].append(value);
        }
      }
      target[info.tag] = element;
    }
  }


  // Returns false when the URI belongs to none of these routes, leaving the answer untouched for
  // the caller to decide. Returns true once an answer is filled in, be it a result or an error
  // such as 405 for a method other than GET.
  bool DevHostRoutes::Handle(BuiltinAnswer& answer, VantiroPluginHttpMethod method, const std::string& uri,
                             const Pairs& getArguments) const
  {
    if (uri == "/system")
    {
      if (method != VantiroPluginHttpMethod_Get)
      {
        Fail(answer, 405, VantiroPluginErrorCode_BadRequest, "Only GET is allowed on /system");
        return true;
      }
      Succeed(answer, systemInfo_, "application/json");
      return true;
    }

    if (uri == "/tools/create-archive" || uri == "/tools/create-archive/")
    {
      if (method != VantiroPluginHttpMethod_Get)
      {
        Fail(answer, 405, VantiroPluginErrorCode_BadRequest, "Only GET is allowed on /tools/create-archive");
        return true;
      }
      HandleArchive(answer, getArguments);
      return true;
    }

    // The method is tested first, so another method on an instance file gets no 405 here; it goes
    // on to the DICOMweb test and, outside that root, ends as not handled.
    if (method == VantiroPluginHttpMethod_Get &&
        HandleInstanceFile(answer, uri))
    {
      return true;
    }

    // The root is also recognised without its final slash. With "/dicom-web/", both "/dicom-web"
    // and "/dicom-web/studies" match, but "/dicom-webs" does not, because the slash is part of the
    // compared prefix.
    const std::string rootWithoutSlash = dicomWebRoot_.substr(0, dicomWebRoot_.size() - 1);
    if (uri == rootWithoutSlash || uri.compare(0, dicomWebRoot_.size(), dicomWebRoot_) == 0)
    {
      if (method != VantiroPluginHttpMethod_Get)
      {
        Fail(answer, 405, VantiroPluginErrorCode_BadRequest, "This DICOMweb subset only answers GET");
        return true;
      }
      // The size test keeps substr() within range for the root without its slash, which is one
      // character shorter than dicomWebRoot_. Both forms of the bare root give an empty path,
      // which HandleDicomWeb() turns down and which ends as a 404.
      const std::string path = (uri.size() > dicomWebRoot_.size() ? uri.substr(dicomWebRoot_.size()) : "");
      if (!HandleDicomWeb(answer, path, getArguments))
      {
        Fail(answer, 404, VantiroPluginErrorCode_UnknownResource,
             "Not part of the DICOMweb subset of the dev host: " + uri);
      }
      return true;
    }

    return false;
  }


  // Claims only paths of the form /instances/ID/file, where ID is the store's own identifier and
  // not a DICOM UID. Once the form fits, an unknown identifier is answered with 404 and still
  // counts as handled.
  bool DevHostRoutes::HandleInstanceFile(BuiltinAnswer& answer, const std::string& uri) const
  {
    const std::vector<std::string> parts = SplitPath(uri);
    if (parts.size() != 3 || parts[0] != "instances" || parts[2] != "file")
    {
      return false;
    }

    DicomStore::Resource instance;
    if (!store_.Get(instance, Level_Instance, parts[1]))
    {
      Fail(answer, 404, VantiroPluginErrorCode_UnknownResource, "Unknown instance: " + parts[1]);
      return true;
    }

    // The 128 zero bytes and "DICM" are the opening of a DICOM file; what follows is filler, not a
    // data set. The preamble is built with an explicit length because a literal would end at its
    // first zero byte.
    SucceedWithBody(answer, MakePixelData(instance.id, std::string(128, '\0') + "DICM"), "application/dicom");
    return true;
  }


  // Lists the instances under each requested resource. The identifiers may name different levels
  // in one request, and a single unknown one turns the whole answer into a 404.
  void DevHostRoutes::HandleArchive(BuiltinAnswer& answer, const Pairs& getArguments) const
  {
    std::set<std::string> ids;
    const std::string list = GetArgument(getArguments, "resources");
    std::string current;
    // The loop runs one step past the end so that the last identifier is stored as well, having no
    // comma after it. Empty items are dropped and the set removes duplicates: "b,a,,b" gives a and
    // b, in sorted order rather than the order of the request.
    for (size_t i = 0; i <= list.size(); i++)
    {
      if (i == list.size() || list[i] == ',')
      {
        if (!current.empty())
        {
          ids.insert(current);
        }
        current.clear();
      }
      else
      {
        current.push_back(list[i]);
      }
    }

    if (ids.empty())
    {
      Fail(answer, 400, VantiroPluginErrorCode_BadRequest,
           "The GET argument \"resources\" must list the identifiers to archive, separated by commas");
      return;
    }

    Json::Value body;
    body["Resources"] = Json::arrayValue;
    std::set<std::string> instances;

    for (const std::string& id : ids)
    {
      Level level = Level_Patient;
      DicomStore::Resource resource;
      bool found = false;
      // The identifier does not tell its level, so the levels are tried from the patient down and
      // the first hit wins.
      for (Level candidate : { Level_Patient, Level_Study, Level_Series, Level_Instance })
      {
        if (store_.Get(resource, candidate, id))
        {
          level = candidate;
          found = true;
          break;
        }
      }
      if (!found)
      {
        Fail(answer, 404, VantiroPluginErrorCode_UnknownResource, "Unknown resource: " + id);
        return;
      }

      // Collects the instances under the resource, level by level.
      std::vector<DicomStore::Resource> frontier(1, resource);
      // Each pass replaces the frontier with its children, one level lower, until it holds
      // instances. A study with two series of three instances goes from 1 to 2 to 6 entries in two
      // passes; a requested instance needs no pass and lists itself. Children that the store does
      // not return are left out. This depends on the Level values being consecutive.
      for (int depth = level; depth < Level_Instance; depth++)
      {
        std::vector<DicomStore::Resource> next;
        for (const DicomStore::Resource& parent : frontier)
        {
          for (const std::string& child : parent.children)
          {
            DicomStore::Resource item;
            if (store_.Get(item, static_cast<Level>(depth + 1), child))
            {
              next.push_back(item);
            }
          }
        }
        frontier.swap(next);
      }

      Json::Value entry;
      entry["ID"] = id;
      static const char* const types[4] = { "Patient", "Study", "Series", "Instance" };
      // The level indexes the array directly, so the names must stay in the order of the Level
      // values.
      entry["Type"] = types[level];
      entry["Instances"] = Json::arrayValue;
      for (const DicomStore::Resource& instance : frontier)
      {
        entry["Instances"].append(instance.id);
        instances.insert(instance.id);
      }
      body["Resources"].append(entry);
    }

    // Counts distinct instances: when a study and one of its own series are both requested, their
    // shared instances appear under both entries but count once here.
    body["InstancesCount"] = static_cast<Json::UInt64>(instances.size());
    body["Note"] = "The dev host lists what the archive would hold; it builds no ZIP file.";
    Succeed(answer, body, "application/json");
  }


  // Goes from a DICOM UID to the store's identifier and then to the resource. When several
  // resources share the UID, the first one found is taken; callers that need a certain parent
  // check it themselves.
  bool DevHostRoutes::FindByUid(DicomStore::Resource& target, Level level, const std::string& uid) const
  {
    const std::vector<std::string> ids = store_.LookupUid(level, uid);
    return !ids.empty() && store_.Get(target, level, ids.front());
  }


  // Appends one object with the tags of the instance and its three ancestors, since DICOMweb
  // metadata describes an instance in full. If any ancestor cannot be loaded, only the instance's
  // own tags are written.
  void DevHostRoutes::AddInstanceMetadata(Json::Value& target, const DicomStore::Resource& instance) const
  {
    Json::Value item = Json::objectValue;
    DicomStore::Resource series, study, patient;
    if (store_.Get(series, Level_Series, instance.parent) &&
        store_.Get(study, Level_Study, series.parent) &&
        store_.Get(patient, Level_Patient, study.parent))
    {
      // From the patient down, so that a tag held by more than one level ends with the value of
      // the lowest.
      AddDicomJson(item, patient.mainDicomTags);
      AddDicomJson(item, study.mainDicomTags);
      AddDicomJson(item, series.mainDicomTags);
    }
    AddDicomJson(item, instance.mainDicomTags);
    target.append(item);
  }


  void DevHostRoutes::AddSeriesMetadata(Json::Value& target, const DicomStore::Resource& series) const
  {
    for (const std::string& instanceId : series.children)
    {
      DicomStore::Resource instance;
      if (store_.Get(instance, Level_Instance, instanceId))
      {
        AddInstanceMetadata(target, instance);
      }
    }
  }


  // Fills in the 404 answer itself when it returns false, so the caller has only to return true.
  // An instance that exists but belongs to another series is reported as unknown.
  bool DevHostRoutes::FindInstanceInSeries(DicomStore::Resource& instance, BuiltinAnswer& answer,
                                           const DicomStore::Resource& series, const std::string& uid) const
  {
    if (FindByUid(instance, Level_Instance, uid) && instance.parent == series.id)
    {
      return true;
    }

    Fail(answer, 404, VantiroPluginErrorCode_UnknownResource, "Unknown instance in this series: " + uid);
    return false;
  }


  void DevHostRoutes::SearchStudies(BuiltinAnswer& answer, const Pairs& getArguments) const
  {
    // Each criterion may be given by tag number or by keyword; the number is looked at first, and
    // the keyword only when the number is absent or empty.
    std::string studyUid = GetArgument(getArguments, "0020000D");
    if (studyUid.empty())
    {
      studyUid = GetArgument(getArguments, "StudyInstanceUID");
    }
    std::string patientId = GetArgument(getArguments, "00100020");
    if (patientId.empty())
    {
      patientId = GetArgument(getArguments, "PatientID");
    }

    size_t paging[2] = { 0, 0 };   // limit (0: none), offset
    const char* const pagingNames[2] = { "limit", "offset" };
    for (size_t i = 0; i < 2; i++)
    {
      if (!ReadCount(paging[i], GetArgument(getArguments, pagingNames[i])))
      {
        Fail(answer, 400, VantiroPluginErrorCode_BadRequest,
             std::string("The argument \"") + pagingNames[i] + "\" must be a non-negative integer");
        return;
      }
    }
    const size_t limit = paging[0];
    size_t skipped = paging[1];

    // Other arguments are not matched: a search that names neither a study nor a patient answers
    // every study of the store, as a real server's unfiltered search would
    std::vector<std::string> candidates;
    if (studyUid.empty() && patientId.empty())
    {
      // The store pages the whole level itself, as a server's index would
      Json::Value find;
      find["Level"] = "Study";
      find["Since"] = static_cast<Json::UInt64>(skipped);
      find["Limit"] = static_cast<Json::UInt64>(limit);
      const Json::Value ids = store_.Find(find);
      for (Json::ArrayIndex i = 0; i < ids.size(); i++)
      {
        candidates.push_back(ids[i].asString());
      }
      // The offset has already been passed to the store as "Since"; left as it was, the loop below
      // would skip that many studies a second time.
      skipped = 0;
    }
    else if (!studyUid.empty())
    {
      // A study UID takes precedence for the lookup; a patient identifier given with it is applied
      // as a filter in the loop below.
      candidates = store_.LookupUid(Level_Study, studyUid);
    }
    else
    {
      for (const std::string& id : store_.LookupUid(Level_Patient, patientId))
      {
        DicomStore::Resource patient;
        if (store_.Get(patient, Level_Patient, id))
        {
          candidates.insert(candidates.end(), patient.children.begin(), patient.children.end());
        }
      }
    }

    Json::Value result = Json::arrayValue;
    for (const std::string& id : candidates)
    {
      // Tested before the next study is loaded, so nothing is read beyond a full page. A limit of
      // 0, given or by default, means no limit here.
      if (limit != 0 && result.size() == limit)
      {
        break;
      }

      DicomStore::Resource study, patient;
      if (!store_.Get(study, Level_Study, id) ||
          !store_.Get(patient, Level_Patient, study.parent))
      {
        continue;
      }
      // Matters when both criteria are given: a study found by its UID is dropped if it belongs to
      // another patient. The comparison is exact.
      if (!patientId.empty() && patient.mainDicomTags["PatientID"].asString() != patientId)
      {
        continue;
      }
      // Comes after the filters, so that the offset counts matching studies only. For a patient
      // with four studies, offset=1 and limit=2 skip the first, return the second and third, and
      // stop before the fourth.
      if (skipped > 0)
      {
        skipped--;
        continue;
      }
      Json::Value item = Json::objectValue;
      AddStudyAttributes(item, study, patient);
      result.append(item);
    }

    // On one line, as a server answers a search
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    SucceedWithBody(answer, Json::writeString(builder, result), DICOM_JSON);
  }


  // Adds the attributes that a study search returns beyond the stored tags: the modalities and the
  // numbers of series and instances, all worked out from the children at each call.
  void DevHostRoutes::AddStudyAttributes(Json::Value& target, const DicomStore::Resource& study,
                                         const DicomStore::Resource& patient) const
  {
    AddDicomJson(target, patient.mainDicomTags);
    AddDicomJson(target, study.mainDicomTags);

    // A set, so each modality is listed once and in sorted order: series with MR, CT and MR give
    // CT and MR. Without any modality the element keeps its "vr" and has no "Value".
    std::set<std::string> modalities;
    size_t instances = 0;
    for (const std::string& id : study.children)
    {
      DicomStore::Resource series;
      if (store_.Get(series, Level_Series, id))
      {
        instances += series.children.size();
        const Json::Value& modality = series.mainDicomTags["Modality"];
        if (modality.isString() && !modality.asString().empty())
        {
          modalities.insert(modality.asString());
        }
      }
    }

    Json::Value& inStudy = target["00080061"];
    inStudy["vr"] = "CS";
    for (const std::string& modality : modalities)
    {
      inStudy["Value"].append(modality);
    }
    target["00201206"]["vr"] = "IS";
    // Counts the children listed by the study, whereas the number of instances adds up only the
    // series that could be loaded.
    target["00201206"]["Value"].append(static_cast<Json::UInt64>(study.children.size()));
    target["00201208"]["vr"] = "IS";
    target["00201208"]["Value"].append(static_cast<Json::UInt64>(instances));
  }


  // Takes the path below the DICOMweb root and resolves it from left to right: study, then series,
  // then instance. Returns false for a path outside the subset, which Handle() turns into a 404;
  // unknown UIDs get their own 404 here and return true.
  bool DevHostRoutes::HandleDicomWeb(BuiltinAnswer& answer, const std::string& path,
                                     const Pairs& getArguments) const
  {
    const std::vector<std::string> parts = SplitPath(path);
    if (parts.empty() || parts[0] != "studies")
    {
      return false;
    }

    if (parts.size() == 1)
    {
      SearchStudies(answer, getArguments);
      return true;
    }

    DicomStore::Resource study;
    // The study is looked up before the rest of the path is judged, so an unknown study is
    // reported as such even when the remaining path is not supported.
    if (!FindByUid(study, Level_Study, parts[1]))
    {
      Fail(answer, 404, VantiroPluginErrorCode_UnknownResource, "Unknown study: " + parts[1]);
      return true;
    }

    if (parts.size() == 3 && parts[2] == "series")
    {
      Json::Value result = Json::arrayValue;
      for (const std::string& id : study.children)
      {
        DicomStore::Resource series;
        if (store_.Get(series, Level_Series, id))
        {
          Json::Value item = Json::objectValue;
          AddDicomJson(item, series.mainDicomTags);
          // The study's UID belongs to the study level and is not among the series' own tags, so
          // it is added from the path to each entry.
          item["0020000D"]["vr"] = "UI";
          item["0020000D"]["Value"].append(parts[1]);
          item["00201209"]["vr"] = "IS";
          item["00201209"]["Value"].append(static_cast<Json::UInt64>(series.children.size()));
          result.append(item);
        }
      }
      Succeed(answer, result, DICOM_JSON);
      return true;
    }

    if (parts.size() == 3 && parts[2] == "metadata")
    {
      Json::Value result = Json::arrayValue;
      for (const std::string& seriesId : study.children)
      {
        DicomStore::Resource series;
        if (store_.Get(series, Level_Series, seriesId))
        {
          AddSeriesMetadata(result, series);
        }
      }
      Succeed(answer, result, DICOM_JSON);
      return true;
    }

    // Below this point a series UID is required. It also ends "studies/UID" without a further
    // part, which is not in the subset, and it guarantees that parts[3] exists.
    if (parts.size() < 4 || parts[2] != "series")
    {
      return false;
    }

    DicomStore::Resource series;
    // The parent is compared as well, so a series of another study is not served under this one.
    if (!FindByUid(series, Level_Series, parts[3]) || series.parent != study.id)
    {
      Fail(answer, 404, VantiroPluginErrorCode_UnknownResource, "Unknown series in this study: " + parts[3]);
      return true;
    }

    if (parts.size() == 5 && parts[4] == "metadata")
    {
      Json::Value result = Json::arrayValue;
      AddSeriesMetadata(result, series);
      Succeed(answer, result, DICOM_JSON);
      return true;
    }

    // The eight parts are studies, UID, series, UID, instances, UID, frames and the frame number.
    // The number is compared as text, so "01" or a list such as "1,2" is answered with 404.
    if (parts.size() == 8 && parts[4] == "instances" && parts[6] == "frames")
    {
      DicomStore::Resource instance;
      if (!FindInstanceInSeries(instance, answer, series, parts[5]))
      {
        return true;
      }
      if (parts[7] != "1")
      {
        Fail(answer, 404, VantiroPluginErrorCode_UnknownResource, "The instances of the dev host have one frame");
        return true;
      }

      // One part, as a server answers a frame request
      const std::string boundary = "vantiro-devhost-frame";
      // The frame has no file header, so its filler starts at the first byte. The boundary in the
      // body and in the content type must be the same text, and the last one ends with two more
      // dashes to close the multipart body.
      SucceedWithBody(answer, "--" + boundary + "\r\nContent-Type: application/octet-stream\r\n\r\n" +
                      MakePixelData(instance.id, "") + "\r\n--" + boundary + "--\r\n",
                      "multipart/related; type=\"application/octet-stream\"; boundary=" + boundary);
      return true;
    }

    if (parts.size() == 7 && parts[4] == "instances" && parts[6] == "metadata")
    {
      DicomStore::Resource instance;
      if (!FindInstanceInSeries(instance, answer, series, parts[5]))
      {
        return true;
      }
      // DICOMweb metadata is an array even for a single instance, so the one object is wrapped
      // like those of a series or study.
      Json::Value result = Json::arrayValue;
      AddInstanceMetadata(result, instance);
      Succeed(answer, result, DICOM_JSON);
      return true;
    }

    return false;
  }
}
