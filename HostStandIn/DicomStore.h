/**
 * The stand-in host's in-memory DICOM store: patients, studies, series and
 * instances with their main DICOM tags, parent/children links and labels,
 * answered in the shapes of the host's REST API.
 *
 * Thread-safe: one mutex guards every operation (the dev host and the tests
 * call it from many threads).
 */
#pragma once

#include <json/value.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace HostStandIn
{
  enum Level
  {
    Level_Patient = 0,
    Level_Study = 1,
    Level_Series = 2,
    Level_Instance = 3
  };

  class DicomStore
  {
  public:
    struct Resource
    {
      Level level;
      std::string id;                    // host identifier (lower-case hex and "-")
      std::string parent;                // empty for a patient
      std::vector<std::string> children; // in insertion order
      Json::Value mainDicomTags;         // object, e.g. {"PatientID": "..."} / {"StudyInstanceUID": "..."}
      std::set<std::string> labels;
    };

  private:
    mutable std::mutex mutex_;
    std::map<std::string, Resource> resources_[4];

    /** The tag's value in the resource's main tags, else in those of the nearest parent that has it. */
    const Json::Value* FindTag(const Resource& resource, const std::string& tag) const;

    /** Whether one series of the study has a "Modality" that the constraint matches. */
    bool MatchesModalitiesInStudy(const Resource& study, const std::string& constraint, bool caseSensitive) const;

  public:
    /** Each Add raises std::invalid_argument on a duplicate id or an unknown parent.
     *  mainDicomTags, when given, is merged over the UID tag; an empty UID leaves the tag out. */
    void AddPatient(const std::string& id, const std::string& patientId,
                    const std::set<std::string>& labels = {}, const Json::Value& mainDicomTags = Json::Value());
    void AddStudy(const std::string& id, const std::string& parentPatient, const std::string& studyInstanceUid,
                  const std::set<std::string>& labels = {}, const Json::Value& mainDicomTags = Json::Value());
    void AddSeries(const std::string& id, const std::string& parentStudy, const std::string& seriesInstanceUid,
                   const std::set<std::string>& labels = {}, const Json::Value& mainDicomTags = Json::Value());
    void AddInstance(const std::string& id, const std::string& parentSeries, const std::string& sopInstanceUid,
                     const std::set<std::string>& labels = {}, const Json::Value& mainDicomTags = Json::Value());

    /** Loads {"Patients": [{"ID", "PatientID", "Labels", "MainDicomTags", "Studies": [... "Series": [... "Instances": [...]]]}]}. */
    void LoadJson(const Json::Value& data);

    /** Removes the resource and all its descendants; false when unknown. */
    bool Remove(Level level, const std::string& id);

    bool Exists(Level level, const std::string& id) const;
    bool Get(Resource& target, Level level, const std::string& id) const;

    /** Ids of one level, sorted. */
    std::vector<std::string> List(Level level) const;

    /** The host's REST answer of "/<level word>/<id>": "ID", "Type", "MainDicomTags", the parent member
     *  ("ParentPatient", "ParentStudy", "ParentSeries"), the children member ("Studies", "Series", "Instances")
     *  and "Labels" (sorted). False when unknown. */
    bool GetResourceJson(Json::Value& target, Level level, const std::string& id) const;

    /** Ids whose UID tag (PatientID, StudyInstanceUID, SeriesInstanceUID, SOPInstanceUID) equals uid. */
    std::vector<std::string> LookupUid(Level level, const std::string& uid) const;

    bool AddLabel(Level level, const std::string& id, const std::string& label);
    bool RemoveLabel(Level level, const std::string& id, const std::string& label);

    /** Every label in use, sorted. */
    std::set<std::string> GetAllLabels() const;

    /** The host's "/tools/find": {"Level", "Query" (main tags, exact or "*" wildcards), "Labels",
     *  "LabelsConstraint" ("All", "Any", "None"; default "All")}. Answers an array of ids.
     *  A malformed query raises std::invalid_argument.
     *  Also: "Query" keys may be tag numbers of the four UID tags ("0020,000D"); a tag that the
     *  resource lacks is matched on its nearest parent that has it (a patient's or a study's tags at
     *  lower levels); a value may list alternatives separated by "\" (UID lists); the values of tags
     *  named "...Date" or "...Time" match the ranges "A-B", "-B" and "A-"; "...UID" tags match
     *  exactly, the others with the wildcards "*" and "?"; "ModalitiesInStudy" at the study level
     *  matches the "Modality" of its series; "CaseSensitive": false ignores case; "Expand": true
     *  answers the resources as GetResourceJson; "Since" and "Limit" page through the matches,
     *  sorted by id, after the labels are applied. */
    Json::Value Find(const Json::Value& query) const;

    /** "patients" / "studies" / "series" / "instances"; false for another word. */
    static bool ParseLevelWord(Level& level, const std::string& word);
    static const char* GetLevelWord(Level level);
  };
}
