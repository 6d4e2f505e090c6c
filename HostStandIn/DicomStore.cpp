/*
 * Keeps patients, studies, series and instances in four maps keyed by id, one map per level, and
 * answers lookups and find queries on them, partly as JSON. The Add methods and LoadJson pass
 * through AddResource, which refuses a child whose parent is not stored, so data must go in from
 * the patient down. Links between levels are kept as ids and looked up again on use. The maps are
 * read and changed under mutex_; ToJson, FindTag and MatchesModalitiesInStudy expect their caller
 * to hold it, because one thread cannot lock a std::mutex twice.
 */
#include "DicomStore.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace HostStandIn
{
  namespace
  {
    // These tables are indexed by Level, so their order must follow the enum:
    // UID_TAGS[Level_Series], index 2, is "SeriesInstanceUID".
    const char* const UID_TAGS[4] = { "PatientID", "StudyInstanceUID", "SeriesInstanceUID", "SOPInstanceUID" };
    const char* const TYPE_NAMES[4] = { "Patient", "Study", "Series", "Instance" };
    // A patient has no parent and an instance has no children, so those two slots are null. ToJson
    // tests for null before it uses an entry as a member name.
    const char* const PARENT_MEMBERS[4] = { nullptr, "ParentPatient", "ParentStudy", "ParentSeries" };
    const char* const CHILDREN_MEMBERS[4] = { "Studies", "Series", "Instances", nullptr };

    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::string ToLower(const std::string& s)
    {
      std::string result(s);
      std::transform(result.begin(), result.end(), result.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      return result;
    }

    // Works as ToLower does. MatchConstraint applies it to both sides to ignore case, and
    // NormalizeTagKey uses it to accept hexadecimal digits in either case.
    std::string ToUpper(const std::string& s)
    {
      std::string result(s);
      std::transform(result.begin(), result.end(), result.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      return result;
    }

    // "*" matches any run of characters, "?" exactly one.
    bool MatchWildcard(const std::string& pattern, const std::string& value)
    {
      // starP remembers the last "*" and starV the value position where its run ends so far. With
      // "a*bc" and "abxbc", the star first takes nothing and "b" matches, then "x" fails against
      // "c"; the star grows to "b", then to "bx", and "bc" matches the rest.
      size_t p = 0, v = 0;
      size_t starP = std::string::npos, starV = 0;
      while (v < value.size())
      {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == value[v]))
        {
          p++;
          v++;
        }
        else if (p < pattern.size() && pattern[p] == '*')
        {
          starP = p++;
          starV = v;
        }
        else if (starP != std::string::npos)
        {
          // Resume just after the star with one more character given to it. Going back to the last
          // star is enough, since a longer run for an earlier star cannot open a match that this
          // one misses.
          p = starP + 1;
          v = ++starV;
        }
        else
        {
          return false;
        }
      }
      // The value is used up, so the rest of the pattern has to match empty text, which stars can
      // do. "ab*" matches "ab" here, while "ab?" stops at the "?" and fails.
      while (p < pattern.size() && pattern[p] == '*')
      {
        p++;
      }
      return p == pattern.size();
    }

    // The size test must come first: the subtraction is unsigned and would wrap round for a text
    // shorter than the suffix.
    bool EndsWith(const std::string& text, const std::string& suffix)
    {
      return text.size() >= suffix.size() &&
             text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
    }

    // Gives at least one entry: an empty value yields one empty alternative, and a trailing
    // separator adds an empty one at the end.
    std::vector<std::string> SplitAlternatives(const std::string& value)
    {
      std::vector<std::string> result;
      size_t start = 0;
      for (;;)
      {
        const size_t separator = value.find('\\', start);
        // substr takes a length, not an end position. For 1.2\1.3 the separator is at 3, so the
        // first piece has length 3 and the next search starts at 4.
        result.push_back(value.substr(start, separator == std::string::npos ? std::string::npos : separator - start));
        if (separator == std::string::npos)
        {
          return result;
        }
        start = separator + 1;
      }
    }

    /**
     * One constraint of a find query on one value, as the host matches it: a
     * list of alternatives separated by "\\" (any may match); for dates and
     * times an alternative "A-B", "-B" or "A-" is an inclusive range; other
     * alternatives are exact or use the wildcards "*" and "?" (UIDs match
     * exactly). caseSensitive false compares without regard to case.
     */
    bool MatchConstraint(const std::string& key, const std::string& constraint, const std::string& value,
                         bool caseSensitive)
    {
      // The kind of matching follows from how the key's name ends, which is why Find normalizes
      // numbered keys first: "0020,000D" does not end in "UID", but "StudyInstanceUID" does.
      const bool isUid = EndsWith(key, "UID");
      const bool isRange = EndsWith(key, "Date") || EndsWith(key, "Time");

      for (const std::string& alternative : SplitAlternatives(constraint))
      {
        // The first dash splits the range, so "20200101-20201231" gives the low end "20200101" and
        // the high end "20201231". A date without a dash goes on to the wildcard comparison.
        const size_t dash = alternative.find('-');
        if (isRange && dash != std::string::npos)
        {
          const std::string low = alternative.substr(0, dash);
          const std::string high = alternative.substr(dash + 1);
          // Ends are compared as text, which gives the right order for fixed-width digits. The
          // high end is compared with just as many leading characters of the value as it has
          // itself, so "2020-2021" includes "20210615": its first four characters equal "2021". A
          // resource without the tag has an empty value and falls in no range.
          if (!value.empty() &&
              (low.empty() || value >= low) &&
              (high.empty() || value.compare(0, high.size(), high) <= 0))
          {
            return true;
          }
        }
        else if (isUid)
        {
          // caseSensitive plays no part for UIDs, and wildcards are compared as plain characters.
          if (alternative == value)
          {
            return true;
          }
        }
        else if (caseSensitive ? MatchWildcard(alternative, value) :
                 MatchWildcard(ToUpper(alternative), ToUpper(value)))
        {
          return true;
        }
      }

      return false;
    }

    // Query keys may name the identifying tags by number ("0020,000D", "0020000d").
    std::string NormalizeTagKey(const std::string& key)
    {
      // Commas are dropped and case is folded for the comparison alone. A key that is none of the
      // four UID tags is returned as it came, so "PatientName" keeps its spelling for the lookup
      // in FindTag.
      std::string compact;
      for (char c : key)
      {
        if (c != ',')
        {
          compact += c;
        }
      }
      compact = ToUpper(compact);
      if (compact == "00100020") return "PatientID";
      if (compact == "0020000D") return "StudyInstanceUID";
      if (compact == "0020000E") return "SeriesInstanceUID";
      if (compact == "00080018") return "SOPInstanceUID";
      return key;
    }

    // Shared by LoadJson and Find, so both accept the same form: absent or null means no labels,
    // and anything but an array of strings throws. The set drops duplicates, which Find relies on
    // when it compares counts.
    std::set<std::string> ReadLabels(const Json::Value& value)
    {
      std::set<std::string> labels;
      if (value.isNull())
      {
        return labels;
      }
      if (!value.isArray())
      {
        throw std::invalid_argument("\"Labels\" must be an array of strings");
      }
      for (Json::ArrayIndex i = 0; i < value.size(); i++)
      {
        if (!value[i].isString())
        {
          throw std::invalid_argument("\"Labels\" must be an array of strings");
        }
        labels.insert(value[i].asString());
      }
      return labels;
    }
  }


  // Accepts the exact lower-case plural words, unlike the "Level" of a find query, which is
  // singular and ignores case. level is left unchanged when the word is unknown.
  bool DicomStore::ParseLevelWord(Level& level, const std::string& word)
  {
    if (word == "patients") level = Level_Patient;
    else if (word == "studies") level = Level_Study;
    else if (word == "series") level = Level_Series;
    else if (word == "instances") level = Level_Instance;
    else return false;
    return true;
  }


  // The inverse of ParseLevelWord. The results are string literals, so the caller neither frees
  // them nor has to worry about their lifetime.
  const char* DicomStore::GetLevelWord(Level level)
  {
    switch (level)
    {
      case Level_Patient: return "patients";
      case Level_Study: return "studies";
      case Level_Series: return "series";
      case Level_Instance: return "instances";
      default: throw std::invalid_argument("unknown level");
    }
  }


  namespace
  {
    // The common path of the four Add methods and of LoadJson. Checks come before changes, so a
    // resource that is refused leaves the maps as they were. It takes mutex itself and must be
    // called without it.
    void AddResource(std::mutex& mutex, std::map<std::string, DicomStore::Resource>* resources,
                     Level level, const std::string& id, const std::string& parent,
                     const std::string& uid, const std::set<std::string>& labels, const Json::Value& mainDicomTags)
    {
      if (!mainDicomTags.isNull() && !mainDicomTags.isObject())
      {
        throw std::invalid_argument("main DICOM tags must be an object");
      }

      std::lock_guard<std::mutex> lock(mutex);

      // Ids have to be unique within one level; the same id at another level is accepted, since
      // each level has its own map.
      if (resources[level].count(id) != 0)
      {
        throw std::invalid_argument("duplicate " + std::string(TYPE_NAMES[level]) + " id: " + id);
      }

      std::map<std::string, DicomStore::Resource>::iterator parentIt;
      if (level != Level_Patient)
      {
        // level - 1 is the parent's level, which is why patients skip this lookup. The iterator
        // stays valid until the link is made below, because the insertion goes into a different
        // map.
        parentIt = resources[level - 1].find(parent);
        if (parentIt == resources[level - 1].end())
        {
          throw std::invalid_argument("unknown parent " + std::string(TYPE_NAMES[level - 1]) + ": " + parent);
        }
      }

      DicomStore::Resource resource;
      resource.level = level;
      resource.id = id;
      resource.parent = parent;
      resource.labels = labels;
      // Starting from an empty object makes a resource without tags appear as {} in the answers
      // rather than as null.
      resource.mainDicomTags = Json::objectValue;
      if (!uid.empty())
      {
        resource.mainDicomTags[UID_TAGS[level]] = uid;
      }
      if (mainDicomTags.isObject())
      {
        for (const std::string& member : mainDicomTags.getMemberNames())
        {
          // Copied after the UID, so a member of the same name wins: uid "1.2" with
          // {"StudyInstanceUID": "1.3"} stores "1.3" for a study.
          resource.mainDicomTags[member] = mainDicomTags[member];
        }
      }

      resources[level][id] = resource;
      if (level != Level_Patient)
      {
        // The forward link must be written along with the resource, because Remove and
        // MatchesModalitiesInStudy go down the tree through children, not by searching for
        // parents.
        parentIt->second.children.push_back(id);
      }
    }
  }


  // Passes an empty parent, which AddResource does not look up at the patient level.
  void DicomStore::AddPatient(const std::string& id, const std::string& patientId,
                              const std::set<std::string>& labels, const Json::Value& mainDicomTags)
  {
    AddResource(mutex_, resources_, Level_Patient, id, "", patientId, labels, mainDicomTags);
  }


  void DicomStore::AddStudy(const std::string& id, const std::string& parentPatient, const std::string& studyInstanceUid,
                            const std::set<std::string>& labels, const Json::Value& mainDicomTags)
  {
    AddResource(mutex_, resources_, Level_Study, id, parentPatient, studyInstanceUid, labels, mainDicomTags);
  }


  void DicomStore::AddSeries(const std::string& id, const std::string& parentStudy, const std::string& seriesInstanceUid,
                             const std::set<std::string>& labels, const Json::Value& mainDicomTags)
  {
    AddResource(mutex_, resources_, Level_Series, id, parentStudy, seriesInstanceUid, labels, mainDicomTags);
  }


  void DicomStore::AddInstance(const std::string& id, const std::string& parentSeries, const std::string& sopInstanceUid,
                               const std::set<std::string>& labels, const Json::Value& mainDicomTags)
  {
    AddResource(mutex_, resources_, Level_Instance, id, parentSeries, sopInstanceUid, labels, mainDicomTags);
  }


  // Walks the nested description depth first, adding a resource before its children so that their
  // parent is known. The lock is taken for one resource at a time, so other threads can see a
  // partly loaded store, and what was added before an exception stays.
  void DicomStore::LoadJson(const Json::Value& data)
  {
    // Indexed by the level of the items inside the array, so the children of a study, level 1, are
    // read from entry 2, "Series".
    static const char* const childrenKeys[4] = { "Patients", "Studies", "Series", "Instances" };

    if (!data.isObject())
    {
      throw std::invalid_argument("the store description must be an object");
    }

    struct Loader
    {
      DicomStore& store;

      void Load(const Json::Value& items, Level level, const std::string& parent)
      {
        // A missing children array reads as null and ends this branch, so leaf resources need no
        // empty array.
        if (items.isNull())
        {
          return;
        }
        if (!items.isArray())
        {
          throw std::invalid_argument(std::string("\"") + childrenKeys[level] + "\" must be an array");
        }
        for (Json::ArrayIndex i = 0; i < items.size(); i++)
        {
          const Json::Value& item = items[i];
          // isObject has to be tested first, since looking up a member by name is not valid on a
          // number or a string.
          if (!item.isObject() || !item["ID"].isString())
          {
            throw std::invalid_argument("each resource needs a string \"ID\"");
          }
          const Json::Value& uid = item[UID_TAGS[level]];
          if (!uid.isNull() && !uid.isString())
          {
            throw std::invalid_argument(std::string("\"") + UID_TAGS[level] + "\" must be a string");
          }
          const std::string id = item["ID"].asString();
          const std::set<std::string> labels = ReadLabels(item["Labels"]);
          // A missing UID is null here, and asString turns it into an empty string, for which
          // AddResource leaves the tag out.
          AddResource(store.mutex_, store.resources_, level, id, parent, uid.asString(), labels, item["MainDicomTags"]);
          if (level != Level_Instance)
          {
            Load(item[childrenKeys[level + 1]], static_cast<Level>(level + 1), id);
          }
        }
      }
    };

    Loader loader{ *this };
    loader.Load(data["Patients"], Level_Patient, "");
  }


  // Unlinks the resource from its parent, then erases it and its descendants level by level. The
  // whole removal happens under one lock, so other threads do not see half a tree. No change
  // callback is called from here.
  bool DicomStore::Remove(Level level, const std::string& id)
  {
    std::lock_guard<std::mutex> lock(mutex_);

    std::map<std::string, Resource>::iterator found = resources_[level].find(id);
    if (found == resources_[level].end())
    {
      return false;
    }

    if (level != Level_Patient)
    {
      // Must come before the loop below, which erases the resource that found points to and with
      // it the parent id.
      std::map<std::string, Resource>::iterator parent = resources_[level - 1].find(found->second.parent);
      if (parent != resources_[level - 1].end())
      {
        std::vector<std::string>& siblings = parent->second.children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), id), siblings.end());
      }
    }

    // pending holds the ids to erase at the current level. For a study with 2 series of 3
    // instances each it goes from 1 id to 2, then to 6, and the loop ends after the instances.
    std::vector<std::string> pending(1, id);
    for (int current = level; current <= Level_Instance && !pending.empty(); current++)
    {
      std::vector<std::string> next;
      for (const std::string& item : pending)
      {
        std::map<std::string, Resource>::iterator it = resources_[current].find(item);
        if (it != resources_[current].end())
        {
          // The children are copied first, because erase destroys the vector that holds them.
          next.insert(next.end(), it->second.children.begin(), it->second.children.end());
          resources_[current].erase(it);
        }
      }
      pending.swap(next);
    }

    return true;
  }


  // The answer describes the moment of the call; another thread may remove the resource right
  // after. Use Get to test and read in one step.
  bool DicomStore::Exists(Level level, const std::string& id) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return resources_[level].count(id) != 0;
  }


  // Copies the resource while the lock is held, so the caller's copy stays usable after later
  // changes. target is untouched when the id is unknown.
  bool DicomStore::Get(Resource& target, Level level, const std::string& id) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, Resource>::const_iterator found = resources_[level].find(id);
    if (found == resources_[level].end())
    {
      return false;
    }
    target = found->second;
    return true;
  }


  // Returns a copy in the key order of the map, so the caller may remove resources while it walks
  // the list, as StandInHost::Reset does.
  std::vector<std::string> DicomStore::List(Level level) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> ids;
    ids.reserve(resources_[level].size());
    for (const auto& item : resources_[level])
    {
      ids.push_back(item.first);
    }
    return ids;
  }


  namespace
  {
    // Builds the answer shared by GetResourceJson and an expanded Find, so both give the same
    // members. resources is the array of maps, needed to reach a study's patient.
    Json::Value ToJson(const DicomStore::Resource& resource,
                       const std::map<std::string, DicomStore::Resource>* resources)
    {
      Json::Value result(Json::objectValue);
      result["ID"] = resource.id;
      result["Type"] = TYPE_NAMES[resource.level];
      result["MainDicomTags"] = resource.mainDicomTags;

      if (PARENT_MEMBERS[resource.level] != nullptr)
      {
        result[PARENT_MEMBERS[resource.level]] = resource.parent;
      }

      if (CHILDREN_MEMBERS[resource.level] != nullptr)
      {
        Json::Value children(Json::arrayValue);
        for (const std::string& child : resource.children)
        {
          children.append(child);
        }
        result[CHILDREN_MEMBERS[resource.level]] = children;
      }

      // A study also carries its patient's tags, read from the patient at the time of the answer
      // and not stored twice.
      if (resource.level == Level_Study)
      {
        std::map<std::string, DicomStore::Resource>::const_iterator patient = resources[Level_Patient].find(resource.parent);
        if (patient != resources[Level_Patient].end())
        {
          result["PatientMainDicomTags"] = patient->second.mainDicomTags;
        }
      }

      Json::Value labels(Json::arrayValue);
      for (const std::string& label : resource.labels)
      {
        labels.append(label);
      }
      result["Labels"] = labels;
      return result;
    }
  }


  bool DicomStore::GetResourceJson(Json::Value& target, Level level, const std::string& id) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, Resource>::const_iterator found = resources_[level].find(id);
    if (found == resources_[level].end())
    {
      return false;
    }
    target = ToJson(found->second, resources_);
    return true;
  }


  // Scans the whole level, since the maps are keyed by id and not by UID. Several resources may
  // share a UID, hence the list; its ids come in sorted order.
  std::vector<std::string> DicomStore::LookupUid(Level level, const std::string& uid) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& item : resources_[level])
    {
      // item is const, so looking up a missing tag gives null and does not insert an empty member.
      const Json::Value& value = item.second.mainDicomTags[UID_TAGS[level]];
      if (value.isString() && value.asString() == uid)
      {
        ids.push_back(item.first);
      }
    }
    return ids;
  }


  // Adding a label that is already there changes nothing and still returns true; false means that
  // the resource is unknown.
  bool DicomStore::AddLabel(Level level, const std::string& id, const std::string& label)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, Resource>::iterator found = resources_[level].find(id);
    if (found == resources_[level].end())
    {
      return false;
    }
    found->second.labels.insert(label);
    return true;
  }


  // Returns true for a known resource even if it did not carry the label.
  bool DicomStore::RemoveLabel(Level level, const std::string& id, const std::string& label)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, Resource>::iterator found = resources_[level].find(id);
    if (found == resources_[level].end())
    {
      return false;
    }
    found->second.labels.erase(label);
    return true;
  }


  // Collects over the four levels; a label used on several resources appears once.
  std::set<std::string> DicomStore::GetAllLabels() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<std::string> labels;
    for (int level = 0; level < 4; level++)
    {
      for (const auto& item : resources_[level])
      {
        labels.insert(item.second.labels.begin(), item.second.labels.end());
      }
    }
    return labels;
  }


  // Climbs from the resource through its parents: "PatientID" asked of a series is looked for in
  // the series, then its study, then its patient. The result points into the store, so it may be
  // used just as long as the caller holds the lock.
  const Json::Value* DicomStore::FindTag(const Resource& resource, const std::string& tag) const
  {
    const Resource* current = &resource;
    for (;;)
    {
      // Presence decides, not the value: a tag stored as null still ends the climb and hides the
      // parent's value.
      if (current->mainDicomTags.isMember(tag))
      {
        return &current->mainDicomTags[tag];
      }
      if (current->level == Level_Patient)
      {
        return nullptr;
      }
      std::map<std::string, Resource>::const_iterator parent = resources_[current->level - 1].find(current->parent);
      if (parent == resources_[current->level - 1].end())
      {
        return nullptr;
      }
      current = &parent->second;
    }
  }


  // One matching series is enough: CT\MR matches a study with a US and an MR series. A study
  // without series matches no constraint.
  bool DicomStore::MatchesModalitiesInStudy(const Resource& study, const std::string& constraint,
                                            bool caseSensitive) const
  {
    for (const std::string& id : study.children)
    {
      std::map<std::string, Resource>::const_iterator series = resources_[Level_Series].find(id);
      if (series != resources_[Level_Series].end())
      {
        const Json::Value& modality = series->second.mainDicomTags["Modality"];
        if (modality.isString() &&
            MatchConstraint("Modality", constraint, modality.asString(), caseSensitive))
        {
          return true;
        }
      }
    }
    return false;
  }


  // Reads and checks the whole query first, then walks one level in id order and puts a resource
  // through the tag constraints, the labels and the paging, in that order.
  Json::Value DicomStore::Find(const Json::Value& query) const
  {
    if (!query.isObject())
    {
      throw std::invalid_argument("the query must be a JSON object");
    }

    if (!query["Level"].isString())
    {
      throw std::invalid_argument("the query needs a string \"Level\"");
    }

    const std::string levelText = ToLower(query["Level"].asString());
    Level level;
    if (levelText == "patient") level = Level_Patient;
    else if (levelText == "study") level = Level_Study;
    else if (levelText == "series") level = Level_Series;
    else if (levelText == "instance") level = Level_Instance;
    else throw std::invalid_argument("unknown level: " + query["Level"].asString());

    // The constraints are combined with "and"; the alternatives inside one of them with "or".
    std::vector<std::pair<std::string, std::string> > constraints;
    const Json::Value& tags = query["Query"];
    if (!tags.isNull())
    {
      if (!tags.isObject())
      {
        throw std::invalid_argument("\"Query\" must be an object");
      }
      for (const std::string& key : tags.getMemberNames())
      {
        if (!tags[key].isString())
        {
          throw std::invalid_argument("the constraint on " + key + " must be a string");
        }
        constraints.push_back(std::make_pair(NormalizeTagKey(key), tags[key].asString()));
      }
    }

    const std::set<std::string> labels = ReadLabels(query["Labels"]);

    // The word is checked even when no labels are given, but it has an effect just when the label
    // set is not empty.
    std::string labelsConstraint = "All";
    if (!query["LabelsConstraint"].isNull())
    {
      if (!query["LabelsConstraint"].isString())
      {
        throw std::invalid_argument("\"LabelsConstraint\" must be a string");
      }
      labelsConstraint = query["LabelsConstraint"].asString();
      if (labelsConstraint != "All" && labelsConstraint != "Any" && labelsConstraint != "None")
      {
        throw std::invalid_argument("unknown labels constraint: " + labelsConstraint);
      }
    }

    // These two ignore a value that is not a boolean and keep their defaults, false for "Expand"
    // and true for "CaseSensitive", whereas "Since" and "Limit" throw on a wrong type.
    const bool expand = query["Expand"].isBool() && query["Expand"].asBool();
    const bool caseSensitive = !(query["CaseSensitive"].isBool() && !query["CaseSensitive"].asBool());

    Json::ArrayIndex since = 0;
    Json::ArrayIndex limit = 0;  // 0: no limit
    for (const char* member : { "Since", "Limit" })
    {
      const Json::Value& value = query[member];
      if (!value.isNull())
      {
        if (!value.isUInt())
        {
          throw std::invalid_argument(std::string("\"") + member + "\" must be a non-negative integer");
        }
        (std::string(member) == "Since" ? since : limit) = value.asUInt();
      }
    }

    // Taken after the checks, so a malformed query does not hold up other threads, and kept to the
    // end because FindTag's pointers and ToJson read the maps directly.
    std::lock_guard<std::mutex> lock(mutex_);

    Json::Value result(Json::arrayValue);
    for (const auto& item : resources_[level])
    {
      const Resource& resource = item.second;

      bool match = true;
      for (const auto& constraint : constraints)
      {
        // At the other levels the key is treated like an ordinary tag of that name.
        if (constraint.first == "ModalitiesInStudy" && level == Level_Study)
        {
          match = MatchesModalitiesInStudy(resource, constraint.second, caseSensitive);
        }
        else
        {
          const Json::Value* value = FindTag(resource, constraint.first);
          // A tag that is missing or not a string is compared as empty text: "*" matches it, while
          // "A*" or a date range does not.
          const std::string text = (value != nullptr && value->isString()) ? value->asString() : std::string();
          match = MatchConstraint(constraint.first, constraint.second, text, caseSensitive);
        }

        if (!match)
        {
          break;
        }
      }

      if (match && !labels.empty())
      {
        // Counts how many of the wanted labels the resource has. Wanting a and b from a resource
        // with b and c gives 1 of 2, which meets "Any" but neither "All" nor "None".
        size_t present = 0;
        for (const std::string& label : labels)
        {
          present += resource.labels.count(label);
        }
        if (labelsConstraint == "All")
        {
          match = (present == labels.size());
        }
        else if (labelsConstraint == "Any")
        {
          match = (present > 0);
        }
        else
        {
          match = (present == 0);
        }
      }

      // since is counted down on matches alone, so skipped resources are ones that would have been
      // in the answer.
      if (match && since > 0)
      {
        since--;
        continue;
      }

      if (match)
      {
        // Tested when a further match turns up. With "Since" 2, "Limit" 3 and 10 matches, the
        // first 2 are skipped, the next 3 are added and the sixth ends the loop.
        if (limit != 0 && result.size() == limit)
        {
          break;
        }
        if (expand)
        {
          result.append(ToJson(resource, resources_));
        }
        else
        {
          result.append(resource.id);
        }
      }
    }

    return result;
  }
}
