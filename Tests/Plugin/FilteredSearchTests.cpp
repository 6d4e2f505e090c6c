// The label-filtered DICOMweb search below "DicomWebSearchRoot", called through
// the stand-in host over a small store of two departments ("cardio" and
// "neuro" studies, their ids interleaved so that pages cross departments),
// against a real test web service.

#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/TemporaryDirectory.h"
#include "Tests/Support/TestConfiguration.h"
#include "Tests/Support/TestWebService.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using HostStandIn::Pairs;
using HostStandIn::RestAnswer;
using VantiroTests::ParseJson;

namespace
{
  // Checks what the search routes return for different tokens, how queries are matched, paged and
  // rejected, and how the filter and the decision log treat the same requests. The fixture fills
  // the store and registers the users in SetUp; a test then calls Start, which hands the
  // configuration to the plugin, before it searches or asks the filter. Search returns the raw
  // answer and Values reduces a successful one to an ordered list, so most expectations are lists
  // worked out by hand from STORE. Tests that need another store or configuration build their own
  // service and host instead of using the fixture.
  const char* const ROOT = "/auth/dicom-web/";

  // These strings are sent as the "token" header. SetUp ties the first five to user profiles;
  // RESOURCE_TOKEN is granted without one, which sends its searches down a different path.
  const char* const CARDIO = "cardio-user";
  const char* const NEURO = "neuro-user";
  const char* const ALL = "all-labels-user";
  const char* const NO_LABELS = "no-labels-user";
  const char* const NO_VIEW = "no-view-user";
  const char* const RESOURCE_TOKEN = "resource-token";

  // patient (labels) / study (labels, date, description) / series (labels, modality) / instances
  const char* const STORE = R"({"Patients": [
    {"ID": "a001", "PatientID": "P1", "MainDicomTags": {"PatientName": "Smith^Anna", "PatientSex": "F"},
     "Studies": [
      {"ID": "b001", "StudyInstanceUID": "1.2.840.1", "Labels": ["cardio"],
       "MainDicomTags": {"StudyDate": "20200110", "StudyDescription": "Echo", "InstitutionName": "North"},
       "Series": [{"ID": "c001", "SeriesInstanceUID": "1.2.840.1.1", "MainDicomTags": {"Modality": "US", "SeriesNumber": "1"},
                   "Instances": [{"ID": "d001", "SOPInstanceUID": "1.2.840.1.1.1", "MainDicomTags": {"InstanceNumber": "1"}},
                                 {"ID": "d002", "SOPInstanceUID": "1.2.840.1.1.2", "MainDicomTags": {"InstanceNumber": "2"}}]}]},
      {"ID": "b002", "StudyInstanceUID": "1.2.840.2", "Labels": ["neuro"],
       "MainDicomTags": {"StudyDate": "20200215", "StudyDescription": "Brain MR"},
       "Series": [{"ID": "c002", "SeriesInstanceUID": "1.2.840.2.1", "MainDicomTags": {"Modality": "MR"},
                   "Instances": [{"ID": "d003", "SOPInstanceUID": "1.2.840.2.1.1"}]}]}]},
    {"ID": "a002", "PatientID": "P2", "Labels": ["cardio"], "MainDicomTags": {"PatientName": "Jones^Bob"},
     "Studies": [
      {"ID": "b003", "StudyInstanceUID": "1.2.840.3", "Labels": ["cardio"],
       "MainDicomTags": {"StudyDate": "20210301", "StudyDescription": "Stress test"},
       "Series": [{"ID": "c003", "SeriesInstanceUID": "1.2.840.3.1", "MainDicomTags": {"Modality": "ECG"},
                   "Instances": [{"ID": "d004", "SOPInstanceUID": "1.2.840.3.1.1"}]},
                  {"ID": "c004", "SeriesInstanceUID": "1.2.840.3.2", "Labels": ["neuro"], "MainDicomTags": {"Modality": "US"},
                   "Instances": [{"ID": "d005", "SOPInstanceUID": "1.2.840.3.2.1"}]}]},
      {"ID": "b004", "StudyInstanceUID": "1.2.840.4", "Labels": ["neuro"],
       "MainDicomTags": {"StudyDate": "20210420", "StudyDescription": "Head CT"},
       "Series": [{"ID": "c005", "SeriesInstanceUID": "1.2.840.4.1", "Labels": ["neuro"], "MainDicomTags": {"Modality": "CT"},
                   "Instances": [{"ID": "d006", "SOPInstanceUID": "1.2.840.4.1.1"}]}]}]},
    {"ID": "a003", "PatientID": "P3", "MainDicomTags": {"PatientName": "smith^carl"},
     "Studies": [
      {"ID": "b005", "StudyInstanceUID": "1.2.840.5", "Labels": ["cardio"],
       "MainDicomTags": {"StudyDate": "20220105", "StudyDescription": "Echo follow-up"},
       "Series": [{"ID": "c006", "SeriesInstanceUID": "1.2.840.5.1", "MainDicomTags": {"Modality": "US"},
                   "Instances": [{"ID": "d007", "SOPInstanceUID": "1.2.840.5.1.1"}]}]},
      {"ID": "b006", "StudyInstanceUID": "1.2.840.6",
       "MainDicomTags": {"StudyDate": "20220301", "StudyDescription": "Unlabelled"},
       "Series": [{"ID": "c007", "SeriesInstanceUID": "1.2.840.6.1", "MainDicomTags": {"Modality": "CR"},
                   "Instances": [{"ID": "d008", "SOPInstanceUID": "1.2.840.6.1.1"}]}]}]}
  ]})";

  // Start is not called from SetUp, so that a test can choose the checked level first. Nothing may
  // be searched before it has run.
  class FilteredSearchTest : public PluginTest
  {
  protected:
    VantiroTests::TestWebService service_;

    void SetUp() override
    {
      // The expected lists follow the order of STORE. Study b006 carries no label, so it appears
      // for the "*" profile and not for cardio; study b003 is cardio but holds one series labelled
      // neuro, so study and series checking give different results.
      plugin_.GetStore().LoadJson(ParseJson(STORE));
      service_.AddUserProfile(CARDIO, "carl", { "view" }, { "cardio" });
      service_.AddUserProfile(NEURO, "nina", { "view" }, { "neuro" });
      service_.AddUserProfile(ALL, "ada", { "all" }, { "*" });
      service_.AddUserProfile(NO_LABELS, "nemo", { "view" }, {});
      // This user has the cardio label but not the "view" permission, so a refusal comes from the
      // permission and not from the labels.
      service_.AddUserProfile(NO_VIEW, "vic", { "upload" }, { "cardio" });
      // No user name, permission or label goes with this token: there is nothing to restrict a
      // search by, and the request must be granted or refused as a whole.
      service_.AddGrantedToken(RESOURCE_TOKEN);
    }

    /** checkedLevel empty: the default levels (the patient is checked first). */
    void Start(const std::string& checkedLevel = "study")
    {
      Json::Value extra(Json::objectValue);
      extra["DicomWebSearchRoot"] = ROOT;
      // An empty argument leaves the key out of the configuration instead of writing an empty
      // string, which is what lets the default levels apply.
      if (!checkedLevel.empty())
      {
        extra["CheckedLevel"] = checkedLevel;
      }
      StartPlugin(VantiroTests::MakeConfiguration(service_.GetRootUrl(), extra));
    }

    // The path is relative to ROOT, which ends in a slash, so it must not begin with one. The
    // route is called directly and the filter is not run first; tests of the filter use
    // CallFilter.
    RestAnswer Search(const std::string& token, const std::string& path, const Pairs& arguments = Pairs())
    {
      Pairs headers;
      // An empty token sends no header at all, which stands for an anonymous request and not for
      // one with a blank token.
      if (!token.empty())
      {
        headers.push_back(std::make_pair("token", token));
      }
      RestAnswer answer = Host().CallRoute(VantiroPluginHttpMethod_Get, ROOT + path, "", headers, arguments);
      // A path that matches no route is reported here, so it cannot be mistaken for a refusal. The
      // check is not fatal, because a function that returns a value cannot use ASSERT.
      EXPECT_TRUE(answer.routeFound) << path;
      return answer;
    }

    /** The first value of tag in each item of a successful answer, in order. */
    static std::vector<std::string> Values(const RestAnswer& answer, const std::string& tag)
    {
      std::vector<std::string> values;
      EXPECT_EQ(0, answer.result) << answer.errorDetails;
      EXPECT_EQ(200, answer.status) << answer.body;
      EXPECT_EQ("application/dicom+json", answer.mimeType);
      const Json::Value items = ParseJson(answer.body);
      for (Json::ArrayIndex i = 0; i < items.size(); i++)
      {
        // Because items is const, looking up a missing tag gives a null value, which becomes an
        // empty string. An item without the tag therefore shows up as a mismatch in the list
        // instead of being skipped.
        values.push_back(items[i][tag]["Value"][0].asString());
      }
      return values;
    }
  };

  typedef std::vector<std::string> Uids;

  // DICOM JSON keys an attribute by group and element as eight hexadecimal digits. The lookup is
  // exact, so the letters must stay in upper case.
  const char* const STUDY_UID = "0020000D";
  const char* const SERIES_UID = "0020000E";
  const char* const SOP_UID = "00080018";

  // One row of the search table: who asks, what is asked, and which values of one tag must come
  // back, in that order.
  struct SearchCase
  {
    // Becomes part of the test's name, so it must be unique in the table and use only letters,
    // digits and underscores.
    const char* name;
    const char* user;
    const char* path;
    Pairs arguments;
    const char* tag;
    Uids expected;
  };

  // GoogleTest prints a parameter through this operator; without it, a failing row would be shown
  // as raw bytes.
  std::ostream& operator<<(std::ostream& stream, const SearchCase& c)
  {
    return stream << c.name;
  }

  // Adds GetParam to the fixture, so the parameterized test keeps Start, Search and Values.
  class FilteredSearchCases : public FilteredSearchTest, public ::testing::WithParamInterface<SearchCase>
  {
  };

  // Paging counts only what the user may see. Cardio matches studies 1, 3 and 5, so offset 2 with
  // limit 2 leaves 5; paging the whole archive first would have picked 3 and 4 and shown her 3.
  // Her instances are 1.1.1, 1.1.2, 3.1.1, 3.2.1 and 5.1.1, so offset 1 with limit 3 gives the
  // middle three. Series 3.2 is listed although it is labelled neuro, because the study is what is
  // checked. Another department's study gives an empty list, not an error, and so do a path and an
  // argument naming different studies.
  const SearchCase SEARCH_CASES[] = {
    { "CardioSeesHerStudies", CARDIO, "studies", {}, STUDY_UID, { "1.2.840.1", "1.2.840.3", "1.2.840.5" } },
    { "NeuroSeesHers", NEURO, "studies", {}, STUDY_UID, { "1.2.840.2", "1.2.840.4" } },
    { "AllLabelsSeeEverything", ALL, "studies", {}, STUDY_UID,
      { "1.2.840.1", "1.2.840.2", "1.2.840.3", "1.2.840.4", "1.2.840.5", "1.2.840.6" } },
    { "FirstPageIsFull", CARDIO, "studies", { { "limit", "2" } }, STUDY_UID, { "1.2.840.1", "1.2.840.3" } },
    { "SecondPageCountsHerStudiesOnly", CARDIO, "studies", { { "limit", "2" }, { "offset", "2" } }, STUDY_UID,
      { "1.2.840.5" } },
    { "PageOfTheWholeArchive", ALL, "studies", { { "limit", "2" }, { "offset", "2" } }, STUDY_UID,
      { "1.2.840.3", "1.2.840.4" } },
    { "UidListWithCommas", CARDIO, "studies", { { "StudyInstanceUID", "1.2.840.1,1.2.840.2,1.2.840.3" } }, STUDY_UID,
      { "1.2.840.1", "1.2.840.3" } },
    { "UidListWithBackslashesByTag", CARDIO, "studies", { { "0020000D", "1.2.840.2\\1.2.840.5" } }, STUDY_UID,
      { "1.2.840.5" } },
    { "DateRange", CARDIO, "studies", { { "StudyDate", "20200101-20211231" } }, STUDY_UID,
      { "1.2.840.1", "1.2.840.3" } },
    { "DatesUpTo", ALL, "studies", { { "StudyDate", "-20200131" } }, STUDY_UID, { "1.2.840.1" } },
    { "DatesFrom", CARDIO, "studies", { { "StudyDate", "20210101-" } }, STUDY_UID, { "1.2.840.3", "1.2.840.5" } },
    { "WildcardIsCaseSensitive", CARDIO, "studies", { { "PatientName", "Smith*" } }, STUDY_UID, { "1.2.840.1" } },
    { "FuzzyMatchingIgnoresCase", CARDIO, "studies", { { "PatientName", "smith*" }, { "fuzzymatching", "true" } },
      STUDY_UID, { "1.2.840.1", "1.2.840.5" } },
    { "QuestionMarkWildcard", ALL, "studies", { { "StudyDescription", "Ech?" } }, STUDY_UID, { "1.2.840.1" } },
    { "ModalitiesInStudy", CARDIO, "studies", { { "ModalitiesInStudy", "ECG" } }, STUDY_UID, { "1.2.840.3" } },
    { "SeriesOfHerStudies", CARDIO, "series", {}, SERIES_UID,
      { "1.2.840.1.1", "1.2.840.3.1", "1.2.840.3.2", "1.2.840.5.1" } },
    { "SeriesPageAcrossDepartments", CARDIO, "series", { { "offset", "1" }, { "limit", "2" } }, SERIES_UID,
      { "1.2.840.3.1", "1.2.840.3.2" } },
    { "SeriesByModality", CARDIO, "series", { { "Modality", "US" } }, SERIES_UID, { "1.2.840.1.1", "1.2.840.3.2", "1.2.840.5.1" } },
    { "SeriesOfHerStudy", CARDIO, "studies/1.2.840.3/series", {}, SERIES_UID, { "1.2.840.3.1", "1.2.840.3.2" } },
    { "SeriesOfAnotherDepartmentsStudy", CARDIO, "studies/1.2.840.2/series", {}, SERIES_UID, {} },
    { "InstancesOfOneSeries", CARDIO, "studies/1.2.840.1/series/1.2.840.1.1/instances", {}, SOP_UID,
      { "1.2.840.1.1.1", "1.2.840.1.1.2" } },
    { "InstancesOfAStudy", CARDIO, "studies/1.2.840.3/instances", {}, SOP_UID, { "1.2.840.3.1.1", "1.2.840.3.2.1" } },
    { "InstancesOfAnotherDepartment", CARDIO, "studies/1.2.840.4/instances", {}, SOP_UID, {} },
    { "AllHerInstancesPaged", CARDIO, "instances", { { "limit", "3" }, { "offset", "1" } }, SOP_UID,
      { "1.2.840.1.1.2", "1.2.840.3.1.1", "1.2.840.3.2.1" } },
    { "PathAndArgumentsNameDifferentStudies", CARDIO, "studies/1.2.840.1/series", { { "StudyInstanceUID", "1.2.840.3" } },
      SERIES_UID, {} },
    { "ExactDate", ALL, "studies", { { "StudyDate", "20220301" } }, STUDY_UID, { "1.2.840.6" } }
  };

  TEST_P(FilteredSearchCases, AnswersTheWholeArchivesSearchRestrictedToTheLabels)
  {
    Start();
    const SearchCase& c = GetParam();
    // Whole vectors are compared, so a missing, extra or reordered item fails the row.
    EXPECT_EQ(c.expected, Values(Search(c.user, c.path, c.arguments), c.tag));
  }

  // The function at the end names each test after its row instead of its index, so a failure can
  // be found in the table even after rows are inserted.
  INSTANTIATE_TEST_SUITE_P(Queries, FilteredSearchCases, ::testing::ValuesIn(SEARCH_CASES),
                           [](const ::testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });
}


// ---- bad queries are answered 400, before anything is searched

namespace
{
  // No user or expected status is stored, since the test sends these queries as the cardio user
  // and expects 400.
  struct BadQuery
  {
    const char* name;
    const char* path;
    Pairs arguments;
  };

  std::ostream& operator<<(std::ostream& stream, const BadQuery& c)
  {
    return stream << c.name;
  }

  // A separate class is needed because the parameter type belongs to the fixture, and these rows
  // are not SearchCase.
  class FilteredSearchBadQueries : public FilteredSearchTest, public ::testing::WithParamInterface<BadQuery>
  {
  };

  // "KeyGivenTwice" names one attribute by keyword and again by tag, so duplicates must be found
  // by attribute and not by comparing the key strings. SOPInstanceUID is rejected as a condition
  // on studies, though it is accepted in includefield. The bad identifier in the path must still
  // reach a route and be rejected there.
  const BadQuery BAD_QUERIES[] = {
    { "LimitNotANumber", "studies", { { "limit", "ten" } } },
    { "NegativeOffset", "studies", { { "offset", "-1" } } },
    { "UnknownKeyword", "studies", { { "PatientNickname", "x" } } },
    { "BadDate", "studies", { { "StudyDate", "2020-01-01" } } },
    { "WildcardInUid", "studies", { { "StudyInstanceUID", "1.2.*" } } },
    { "FuzzyMatchingNotABoolean", "studies", { { "fuzzymatching", "maybe" } } },
    { "InstanceAttributeOnStudies", "studies", { { "SOPInstanceUID", "1.2.840.1.1.1" } } },
    { "CountsCannotBeMatched", "studies", { { "NumberOfStudyRelatedSeries", "1" } } },
    { "UnknownIncludeField", "studies", { { "includefield", "PatientNickname" } } },
    { "KeyGivenTwice", "studies", { { "StudyDate", "20200110" }, { "00080020", "20200215" } } },
    { "BadUidInPath", "studies/1.2.x/series", {} }
  };

  TEST_P(FilteredSearchBadQueries, AreAnswered400)
  {
    Start();
    // Recording is turned on before the search because the last expectation looks at the posts
    // made to the host.
    Host().SetUriRecords(true);
    const RestAnswer answer = Search(CARDIO, GetParam().path, GetParam().arguments);
    // The result is 0 because the route answered the request itself, with a 400. A refusal is
    // different: it returns an error code and leaves the request unanswered.
    EXPECT_EQ(0, answer.result);
    EXPECT_EQ(400, answer.status) << answer.body;
    // The status alone would not show this: a query could be searched first and rejected
    // afterwards.
    EXPECT_TRUE(Host().GetRestPostBodies("/tools/find").empty()) << "a bad query reached the host's find";
  }

  INSTANTIATE_TEST_SUITE_P(Queries, FilteredSearchBadQueries, ::testing::ValuesIn(BAD_QUERIES),
                           [](const ::testing::TestParamInfo<BadQuery>& info) { return std::string(info.param.name); });
}


TEST_F(FilteredSearchTest, StudyItemsCarryTheDefaultAttributesAndTheIncludedOnes)
{
  Start();
  // The includefield list mixes a keyword and a tag, separated by a comma.
  const Json::Value items = ParseJson(Search(CARDIO, "studies", { { "StudyInstanceUID", "1.2.840.3" },
                                                                  { "includefield", "InstitutionName,00081030" } }).body);
  // Fatal, because the checks below read the first item.
  ASSERT_EQ(1u, items.size());
  const Json::Value& study = items[0];

  EXPECT_EQ(ParseJson(R"({"vr": "UI", "Value": ["1.2.840.3"]})"), study["0020000D"]);
  EXPECT_EQ(ParseJson(R"({"vr": "DA", "Value": ["20210301"]})"), study["00080020"]);
  // A person name is an object with an "Alphabetic" member, not a plain string, which is why
  // Values is of no use for this tag.
  EXPECT_EQ(ParseJson(R"({"vr": "PN", "Value": [{"Alphabetic": "Jones^Bob"}]})"), study["00100010"]);
  EXPECT_EQ(ParseJson(R"({"vr": "LO", "Value": ["P2"]})"), study["00100020"]);
  // Computed from the study's series, c003 (ECG) and c004 (US). The latter is labelled neuro but
  // still counts, since the labels are checked on the study.
  EXPECT_EQ(ParseJson(R"({"vr": "CS", "Value": ["ECG", "US"]})"), study["00080061"]);
  // The two counts are JSON numbers, not strings: two series, c003 and c005's sibling c004 aside,
  // and two instances, d004 and d005.
  EXPECT_EQ(ParseJson(R"({"vr": "IS", "Value": [2]})"), study["00201206"]);
  EXPECT_EQ(ParseJson(R"({"vr": "IS", "Value": [2]})"), study["00201208"]);
  EXPECT_EQ(ParseJson(R"({"vr": "SH"})"), study["00080050"]) << "a default attribute without value is empty";
  EXPECT_EQ(ParseJson(R"({"vr": "LO"})"), study["00080080"]) << "an included attribute without value is empty";
  EXPECT_FALSE(study.isMember("00080060")) << "series attributes are not study attributes";

  // The same attribute on a study that has a value for it, to set against the empty one above.
  const Json::Value north = ParseJson(Search(CARDIO, "studies", { { "StudyInstanceUID", "1.2.840.1" },
                                                                  { "includefield", "InstitutionName" } }).body);
  EXPECT_EQ(ParseJson(R"({"vr": "LO", "Value": ["North"]})"), north[0]["00080080"]);
  // The same study without includefield: the attribute is gone, so it was there only because it
  // was asked for.
  const Json::Value plain = ParseJson(Search(CARDIO, "studies", { { "StudyInstanceUID", "1.2.840.1" } }).body);
  EXPECT_FALSE(plain[0].isMember("00080080")) << "InstitutionName is not a default attribute";

  // Attributes of a lower level have no value in a study's item
  const Json::Value lower = ParseJson(Search(CARDIO, "studies", { { "StudyInstanceUID", "1.2.840.1" },
                                                                  { "includefield", "Modality,SOPInstanceUID" } }).body);
  // The query is accepted and the study is still found. The attributes are left out entirely,
  // unlike a study attribute without value, which is present with only its "vr".
  ASSERT_EQ(1u, lower.size());
  EXPECT_FALSE(lower[0].isMember("00080060"));
  EXPECT_FALSE(lower[0].isMember("00080018"));
}


TEST_F(FilteredSearchTest, SeriesOfOneStudyLeaveTheStudysAttributesOutUnlessAsked)
{
  Start();
  // The path already names the study, so repeating its attributes in the items would tell the
  // caller nothing new.
  const Json::Value inStudy = ParseJson(Search(CARDIO, "studies/1.2.840.1/series").body);
  ASSERT_EQ(1u, inStudy.size());
  EXPECT_EQ(ParseJson(R"({"vr": "CS", "Value": ["US"]})"), inStudy[0]["00080060"]);
  EXPECT_EQ(ParseJson(R"({"vr": "IS", "Value": [1]})"), inStudy[0]["00200011"]);
  // The number of instances in the series: d001 and d002.
  EXPECT_EQ(ParseJson(R"({"vr": "IS", "Value": [2]})"), inStudy[0]["00201209"]);
  EXPECT_FALSE(inStudy[0].isMember("00100010"));

  // Across the archive, series can come from different studies, so an item must say which study
  // and patient it belongs to.
  const Json::Value everywhere = ParseJson(Search(CARDIO, "series", { { "SeriesInstanceUID", "1.2.840.1.1" } }).body);
  ASSERT_EQ(1u, everywhere.size());
  EXPECT_EQ(ParseJson(R"({"vr": "UI", "Value": ["1.2.840.1"]})"), everywhere[0]["0020000D"]);
  EXPECT_EQ(ParseJson(R"({"vr": "PN", "Value": [{"Alphabetic": "Smith^Anna"}]})"), everywhere[0]["00100010"]);

  // "all" brings the study's attributes back even when the path names the study.
  const Json::Value all = ParseJson(Search(CARDIO, "studies/1.2.840.1/series", { { "includefield", "all" } }).body);
  EXPECT_EQ(ParseJson(R"({"vr": "LO", "Value": ["Echo"]})"), all[0]["00081030"]);
}


TEST_F(FilteredSearchTest, PatientLevelCheckingShowsTheStudiesOfHerPatients)
{
  Start("patient");
  EXPECT_EQ(Uids({ "1.2.840.3", "1.2.840.4" }), Values(Search(CARDIO, "studies"), STUDY_UID));
  // The instances of a002 are 3.1.1, 3.2.1 and 4.1.1; skipping two leaves the last.
  EXPECT_EQ(Uids({ "1.2.840.4.1.1" }), Values(Search(CARDIO, "instances", { { "offset", "2" } }), SOP_UID));
  // No patient carries the neuro label. The answer is an empty list and not a refusal, because the
  // user does have a profile with labels.
  EXPECT_EQ(Uids(), Values(Search(NEURO, "series"), SERIES_UID));
}


TEST_F(FilteredSearchTest, SeriesLevelCheckingFiltersSeriesAndTheStudiesAboveThemAsTheFilterJudgesThem)
{
  Start("series");
  // The two series labelled neuro, c004 and c005. The first lies in a cardio study, which plays no
  // part at this level.
  EXPECT_EQ(Uids({ "1.2.840.3.2", "1.2.840.4.1" }), Values(Search(NEURO, "series"), SERIES_UID));
  EXPECT_EQ(Uids({ "1.2.840.3.2.1" }), Values(Search(NEURO, "studies/1.2.840.3/instances"), SOP_UID));

  // A study is judged by all its series: one of study b003's is not hers
  EXPECT_EQ(Uids({ "1.2.840.4" }), Values(Search(NEURO, "studies"), STUDY_UID));
  // The filter must agree with the search on the same two studies: b003 also holds c003, which is
  // not neuro, while the only series of b004 is.
  EXPECT_EQ(0, Host().CallFilter(VantiroPluginHttpMethod_Get, "/studies/b003", { { "token", NEURO } }));
  EXPECT_EQ(1, Host().CallFilter(VantiroPluginHttpMethod_Get, "/studies/b004", { { "token", NEURO } }));
}


TEST_F(FilteredSearchTest, WithoutAProfileTheHostsSearchIsJudgedAsTheFilterWould)
{
  Start();
  // A resource token that grants the study may search in it, not the whole archive
  EXPECT_EQ(Uids({ "1.2.840.2" }),
            Values(Search(RESOURCE_TOKEN, "studies", { { "StudyInstanceUID", "1.2.840.2" } }), STUDY_UID));
  // The same query put to the filter, so that the route and the filter cannot drift apart.
  EXPECT_EQ(1, Host().CallFilter(VantiroPluginHttpMethod_Get, std::string(ROOT) + "studies",
                                 { { "token", RESOURCE_TOKEN } }, { { "StudyInstanceUID", "1.2.840.2" } }));

  // Three ways to have no labels to filter by: a granted token that names no study, a profile with
  // an empty label list, and no token at all.
  for (const char* refused : { RESOURCE_TOKEN, NO_LABELS, "" })
  {
    const RestAnswer answer = Search(refused, "studies");
    // Here the route returns an error and writes no response, so the caller cannot take the
    // refusal for an empty result.
    EXPECT_EQ(45, answer.result) << refused;
    EXPECT_FALSE(answer.answered) << refused;
  }
  EXPECT_EQ(0, Host().CallFilter(VantiroPluginHttpMethod_Get, std::string(ROOT) + "studies",
                                 { { "token", RESOURCE_TOKEN } }));

  const RestAnswer neuroStudy = Search(NO_LABELS, "studies", { { "StudyInstanceUID", "1.2.840.2" } });
  EXPECT_EQ(45, neuroStudy.result) << "a profile without labels is judged on the study's labels";
}


TEST_F(FilteredSearchTest, TheFilterLetsUsersWithViewIntoTheRoutesOnly)
{
  Start();
  for (const char* path : { "studies", "series", "instances", "studies/1.2.840.1/series", "studies/1.2.840.1/instances",
                            "studies/1.2.840.1/series/1.2.840.1.1/instances" })
  {
    // The filter only decides who may enter; the search then narrows the results. It therefore
    // lets this user in without looking at which studies the path names.
    EXPECT_EQ(1, Host().CallFilter(VantiroPluginHttpMethod_Get, std::string(ROOT) + path, { { "token", CARDIO } }))
      << path;
    EXPECT_EQ(0, Host().CallFilter(VantiroPluginHttpMethod_Get, std::string(ROOT) + path, { { "token", NO_VIEW } }))
      << path;
  }

  // Lying below the root is not enough: "patients" is not one of the search routes, so it gets no
  // such grant.
  EXPECT_EQ(0, Host().CallFilter(VantiroPluginHttpMethod_Get, std::string(ROOT) + "patients", { { "token", CARDIO } }));
  EXPECT_TRUE(HasLineContaining(2, "Testing whether user has the authorized_labels to access '/auth/dicom-web/studies' "
                                   "based on the HTTP header 'token' -> granted"));
  // The host's own search stays refused to her: only the filtered one answers her
  EXPECT_EQ(0, Host().CallFilter(VantiroPluginHttpMethod_Get, "/dicom-web/studies", { { "token", CARDIO } }));
}


TEST_F(FilteredSearchTest, OtherMethodsAreNotAllowed)
{
  Start();
  // The user may view, so the 405 is due to the method and not to missing rights.
  const RestAnswer answer = Host().CallRoute(VantiroPluginHttpMethod_Post, std::string(ROOT) + "studies", "{}",
                                             { { "token", CARDIO } });
  EXPECT_EQ(405, answer.status);
  EXPECT_EQ("GET", answer.allowedMethods);
}


TEST(FilteredSearchOptions, NoRootNoRoutes)
{
  VantiroTests::TestWebService service;
  PluginTestHost plugin;
  // No "DicomWebSearchRoot" is set, and the plugin must still start.
  ASSERT_EQ(0, plugin.Start(VantiroTests::MakeConfiguration(service.GetRootUrl())));
  for (const std::string& route : plugin.GetHost().GetRestRoutes())
  {
    // Three of the six search paths contain "instances", so the word serves to spot them without
    // knowing a root.
    EXPECT_EQ(std::string::npos, route.find("instances")) << route;
  }
}


TEST(FilteredSearchOptions, ARootThatHidesTheHostsRoutesIsRefused)
{
  for (const char* root : { "/", "/dicom-web/", "dicom-web" })
  {
    // A new service and host for each root, so one failed start cannot influence the next.
    VantiroTests::TestWebService service;
    PluginTestHost plugin;
    Json::Value extra(Json::objectValue);
    extra["DicomWebSearchRoot"] = root;
    // The start itself must fail, with whatever code; starting without the search routes would not
    // do.
    EXPECT_NE(0, plugin.Start(VantiroTests::MakeConfiguration(service.GetRootUrl(), extra))) << root;
  }
}


// A PatientID is not unique: a DICOMweb search by PatientID answers the studies of every patient
// that carries it, so each of them must pass the label test, not only the one the host's lookup gives.
TEST(PatientIdSearch, IsJudgedOnEveryPatientWithThatPatientId)
{
  VantiroTests::TestWebService service;
  service.AddUserProfile(CARDIO, "carl", { "view" }, { "cardio" });
  service.AddUserProfile(NEURO, "nina", { "view" }, { "neuro" });
  service.AddUserProfile("both", "bea", { "view" }, { "cardio", "neuro" });

  // Declared after the service and so destroyed before it, which keeps the service available while
  // the plugin shuts down.
  PluginTestHost plugin;
  // Two patients share PX, one with a cardio study and one with a neuro study; PY belongs to a
  // single patient.
  plugin.GetStore().LoadJson(ParseJson(R"({"Patients": [
    {"ID": "a001", "PatientID": "PX", "Studies": [{"ID": "b001", "StudyInstanceUID": "1.2.1", "Labels": ["cardio"]}]},
    {"ID": "a002", "PatientID": "PX", "Studies": [{"ID": "b002", "StudyInstanceUID": "1.2.2", "Labels": ["neuro"]}]},
    {"ID": "a003", "PatientID": "PY", "Studies": [{"ID": "b003", "StudyInstanceUID": "1.2.3", "Labels": ["cardio"]}]}]})"));

  // No search root is set: the host's own DICOMweb route is under test, judged by the filter.
  Json::Value extra(Json::objectValue);
  extra["CheckedLevel"] = "study";
  ASSERT_EQ(0, plugin.Start(VantiroTests::MakeConfiguration(service.GetRootUrl(), extra)));

  // For PX, cardio passes on b001 and fails on b002, and neuro the other way round. Had only one
  // patient been looked up, one of the two users would be granted, whichever patient it was. The
  // user with both labels passes, and PY shows that a search by PatientID is not refused as such.
  // The tag must be judged like the keyword.
  const struct
  {
    const char* user;
    const char* key;
    const char* patientId;
    int32_t expected;
  } cases[] = {
    { CARDIO, "PatientID", "PX", 0 },
    { NEURO, "PatientID", "PX", 0 },
    { CARDIO, "00100020", "PX", 0 },
    { "both", "PatientID", "PX", 1 },
    { CARDIO, "PatientID", "PY", 1 },
  };

  for (const auto& c : cases)
  {
    for (int round = 0; round < 2; round++)   // cold, then from the caches
    {
      EXPECT_EQ(c.expected, plugin.GetHost().CallFilter(VantiroPluginHttpMethod_Get, "/dicom-web/studies",
                                                        { { "token", c.user } }, { { c.key, c.patientId } }))
        << c.user << " " << c.key << "=" << c.patientId << " round " << round;
    }
  }
}


// The decision log (its writer is a thread of its own) knows the search routes like any other
TEST(FilteredSearchDecisionLog, HoldsTheFiltersLineAndTheRoutesWithTheHostSearchJudgedForATokenWithoutProfile)
{
  // Declared first and so destroyed last, after the plugin that writes its log there.
  VantiroTests::TemporaryDirectory directory;
  VantiroTests::TestWebService service;
  service.AddUserProfile(CARDIO, "carl", { "view" }, { "cardio" });
  service.AddGrantedToken(RESOURCE_TOKEN);

  PluginTestHost plugin;
  plugin.GetStore().LoadJson(ParseJson(STORE));
  Json::Value extra(Json::objectValue);
  extra["DicomWebSearchRoot"] = ROOT;
  extra["CheckedLevel"] = "study";
  extra["DecisionLog"]["Path"] = directory.GetFile("decisions.log");
  ASSERT_EQ(0, plugin.Start(VantiroTests::MakeConfiguration(service.GetRootUrl(), extra)));

  const std::string studies = std::string(ROOT) + "studies";
  // The filter and the route are called separately, as two steps of one request, and each leaves a
  // line of its own.
  EXPECT_EQ(1, plugin.GetHost().CallFilter(VantiroPluginHttpMethod_Get, studies, { { "token", CARDIO } }));
  EXPECT_EQ(0, plugin.GetHost().CallRoute(VantiroPluginHttpMethod_Get, studies, "", { { "token", CARDIO } }).result);
  EXPECT_EQ(45, plugin.GetHost().CallRoute(VantiroPluginHttpMethod_Get, studies, "", { { "token", RESOURCE_TOKEN } }).result);
  // The log is written by another thread, so the plugin is stopped before the file is read;
  // otherwise the last lines might not be there yet.
  plugin.Stop();

  std::vector<Json::Value> lines;
  for (const std::string& line : VantiroTests::TemporaryDirectory::ReadLines(directory.GetFile("decisions.log")))
  {
    lines.push_back(ParseJson(line));
  }
  // One line for the filter call, one for the first route call and two for the second, which also
  // records the judgement of the host's search. Fatal, because the lines are read by index below.
  ASSERT_EQ(4u, lines.size());

  EXPECT_EQ("filter", lines[0]["kind"].asString());
  EXPECT_EQ(studies, lines[0]["uri"].asString());
  EXPECT_EQ("granted", lines[0]["decision"].asString());
  EXPECT_EQ("filtered_search", lines[0]["reason"].asString());
  EXPECT_EQ("carl", lines[0]["user"].asString());

  EXPECT_EQ("route", lines[1]["kind"].asString());
  EXPECT_EQ("answered", lines[1]["decision"].asString());
  EXPECT_EQ("filtered_search", lines[1]["reason"].asString());

  // Without a profile, the host's own search is judged first, as the filter would judge it
  EXPECT_EQ("filter", lines[2]["kind"].asString());
  // The address logged is that of the host's search and not of the route called, which shows what
  // the refusal was based on.
  EXPECT_EQ("/dicom-web/studies", lines[2]["uri"].asString());
  EXPECT_EQ("refused", lines[2]["decision"].asString());
  EXPECT_EQ("route", lines[3]["kind"].asString());
  EXPECT_EQ("refused", lines[3]["decision"].asString());
  // There is no profile to take a user name from, so the kind of token is logged in its place.
  EXPECT_EQ("resource token", lines[3]["user"].asString());
}
