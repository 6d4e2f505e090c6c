#include "Plugin/Boundary/ChangeListener.h"
#include "Plugin/Caches/MemoryCache.h"
#include "Plugin/Decision/Authorizer.h"
#include "Plugin/Startup/PluginWiring.h"
#include "Plugin/Hierarchy/ResourceHierarchyCache.h"
#include "Plugin/Hierarchy/VantiroResource.h"
#include "Framework/VantiroException.h"
#include "Tests/Support/ErrorCapture.h"
#include "Tests/Support/LogLines.h"
#include "Tests/Support/ManualClock.h"
#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/RecordingCacheFactory.h"
#include "Tests/Support/TestHost.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Sample;
using Vantiro::ResourceType;
using Vantiro::ResourceType_Patient;
using Vantiro::ResourceType_Study;
using Vantiro::ResourceType_Series;
using Vantiro::ResourceType_Instance;
using VantiroPlugins::ICache;
using VantiroPlugins::ICacheFactory;
using VantiroPlugins::MemoryCache;
using VantiroPlugins::ResourceHierarchyCache;
using VantiroPlugins::VantiroResource;

namespace
{
  // Journal lines begin with one of these names, as in "parents 2|bbbb0001=aaaa0001 (0)". The
  // expected journals below spell them out, so a changed name has to be changed there too.
  const std::vector<std::string> CACHE_NAMES = { "parents", "uids", "ids", "labels" };

  // Hands out a null pointer in place of a cache, for the test that the constructor of the
  // hierarchy cache notices it.
  class NullFactory : public ICacheFactory
  {
  public:
    std::unique_ptr<ICache> Create() override
    {
      return nullptr;
    }
  };

  // Joins the parts without escaping, so "studies" and "bbbb0001" give "/studies/bbbb0001", the
  // form under which the host counts its GET requests.
  std::string Uri(const char* word, const std::string& id)
  {
    return std::string("/") + word + "/" + id;
  }
}


class ResourceHierarchyTest : public ::testing::Test
{
protected:
  VantiroTests::TestHost& core_ = VantiroTests::TestHost::Get();
  HostStandIn::StandInHost& host_ = core_.GetHost();
  ManualClock clock_;
  // Built from clock_, so it has to stay declared after it: members are initialised in the order
  // of their declaration.
  VantiroTests::RecordingCacheFactory factory_{clock_.AsClock(), CACHE_NAMES};
  // Built in SetUp and not here, so that construction happens on a host already reset and filled.
  // Being declared last, it is destroyed before the factory and the clock.
  std::unique_ptr<ResourceHierarchyCache> cache_;

  void SetUp() override
  {
    // The host is one object shared by the tests, so what an earlier test left has to go before
    // the records are switched on and the sample is filled in.
    core_.Reset();
    host_.SetUriRecords(true);
    FillSampleStore(core_.GetStore());
    cache_ = std::make_unique<ResourceHierarchyCache>(factory_);
  }

  // Counts the GET requests for one resource since the counts were last reset. The word is the
  // path segment in the plural, such as "patients" or "studies"; a wrong word would count another
  // path and give a misleading zero.
  unsigned int Gets(const char* word, const std::string& id)
  {
    return host_.GetRestGetCount(Uri(word, id));
  }
};


// ---- VantiroResource: one read of the host, no caching

TEST_F(ResourceHierarchyTest, PatientHierarchyListsItsStudiesAndLeavesTheParentAlone)
{
  core_.GetStore().AddLabel(HostStandIn::Level_Patient, PATIENT_1, "vip");

  std::string uid;
  VantiroResource parent;
  std::list<VantiroResource> children;
  std::set<std::string> labels;
  ASSERT_TRUE(VantiroResource(ResourceType_Patient, PATIENT_1).GetHierarchy(uid, parent, children, labels));

  EXPECT_EQ(PATIENT_ID_1, uid);
  // A patient is the top level, so the call succeeds without giving a parent, and the
  // default-constructed resource stays invalid.
  EXPECT_FALSE(parent.IsValid());
  ASSERT_EQ(2u, children.size());
  EXPECT_EQ(ResourceType_Study, children.front().GetLevel());
  EXPECT_EQ(STUDY_CARDIO, children.front().GetIdentifier());
  EXPECT_EQ(STUDY_NEURO, children.back().GetIdentifier());
  EXPECT_EQ(std::set<std::string>({"vip"}), labels);
  // The UID, the children and the labels all come out of a single answer of the host.
  EXPECT_EQ(1u, Gets("patients", PATIENT_1));
}


TEST_F(ResourceHierarchyTest, InstanceHierarchyGivesItsSeriesAndNoChildren)
{
  std::string uid;
  VantiroResource parent;
  // The stale child and the stale label show that the outputs are replaced and not added to: an
  // instance has no children and this one no labels, so both must end up empty.
  std::list<VantiroResource> children = { VantiroResource(ResourceType_Study, "stale") };
  std::set<std::string> labels = { "stale" };
  ASSERT_TRUE(VantiroResource(ResourceType_Instance, INSTANCE_CARDIO_1).GetHierarchy(uid, parent, children, labels));

  EXPECT_EQ(INSTANCE_UID_CARDIO_1, uid);
  ASSERT_TRUE(parent.IsValid());
  EXPECT_EQ(ResourceType_Series, parent.GetLevel());
  EXPECT_EQ(SERIES_CARDIO, parent.GetIdentifier());
  EXPECT_TRUE(children.empty());
  EXPECT_TRUE(labels.empty());
}


TEST_F(ResourceHierarchyTest, AnswersOfHostsWithoutLabelsOrWithRepeatedLabels)
{
  struct Case
  {
    // Spliced into the JSON body just before its closing brace, so a fragment that is not empty
    // has to begin with a comma.
    const char* labelsMember;
    std::set<std::string> expected;
  };

  const Case cases[] = {
    { "", {} },                                   // a host without labels sends no member
    { R"(, "Labels": ["b", "a", "b"])", { "a", "b" } },
    { R"(, "Labels": [])", {} }
  };

  for (const Case& c : cases)
  {
    core_.SetCannedGet("/series/eeee0001",
                       std::string(R"({"MainDicomTags": {"SeriesInstanceUID": "9.9"}, "ParentStudy": "bbbb0001",)"
                                   R"( "Instances": [])") + c.labelsMember + "}");

    std::string uid;
    VantiroResource parent;
    std::list<VantiroResource> children;
    // Has to vanish in all three cases, even where the answer has no "Labels" member. In the
    // second case the set also folds the repeated "b", leaving "a" and "b".
    std::set<std::string> labels = { "stale" };
    ASSERT_TRUE(VantiroResource(ResourceType_Series, "eeee0001").GetHierarchy(uid, parent, children, labels));
    EXPECT_EQ(c.expected, labels) << c.labelsMember;
    EXPECT_EQ("9.9", uid);
  }
}


// A missing UID member is accepted and gives an empty UID with a result of true, whereas a UID
// member that is not a string is refused in the next test. The previous value is overwritten, so a
// caller cannot mistake it for the answer.
TEST_F(ResourceHierarchyTest, AStudyWithoutItsUidMemberHasAnEmptyUid)
{
  core_.SetCannedGet("/studies/eeee0001", R"({"MainDicomTags": {"StudyDescription": "x"},
                                              "ParentPatient": "aaaa0001", "Series": []})");
  std::string uid = "previous";
  EXPECT_TRUE(VantiroResource(ResourceType_Study, "eeee0001").GetDicomUid(uid));
  EXPECT_EQ("", uid);
}


TEST_F(ResourceHierarchyTest, MalformedAnswersAreRefusedAndLeaveTheOutputsAlone)
{
  struct Case
  {
    const char* body;
    Vantiro::ErrorCode expected;
  };

  // Text that is not JSON has its own code, BadFileFormat; JSON of the wrong shape gives
  // PluginError. A study needs its tags, its parent and its list of series. Labels may be left
  // out, but once present they must be an array of strings, so even null is refused.
  const Case cases[] = {
    { R"([])", Vantiro::ErrorCode_PluginError },
    { R"("text")", Vantiro::ErrorCode_PluginError },
    { R"({})", Vantiro::ErrorCode_PluginError },
    { R"({"MainDicomTags": 3, "ParentPatient": "p", "Series": []})", Vantiro::ErrorCode_PluginError },
    { R"({"MainDicomTags": {"StudyInstanceUID": 3}, "ParentPatient": "p", "Series": []})",
      Vantiro::ErrorCode_PluginError },
    { R"({"MainDicomTags": {}, "Series": []})", Vantiro::ErrorCode_PluginError },
    { R"({"MainDicomTags": {}, "ParentPatient": 1, "Series": []})", Vantiro::ErrorCode_PluginError },
    { R"({"MainDicomTags": {}, "ParentPatient": "p"})", Vantiro::ErrorCode_PluginError },
    { R"({"MainDicomTags": {}, "ParentPatient": "p", "Series": "s"})", Vantiro::ErrorCode_PluginError },
    { R"({"MainDicomTags": {}, "ParentPatient": "p", "Series": ["s", 2]})", Vantiro::ErrorCode_PluginError },
    { R"({"MainDicomTags": {}, "ParentPatient": "p", "Series": [], "Labels": ["a", 1]})",
      Vantiro::ErrorCode_PluginError },
    { R"({"MainDicomTags": {}, "ParentPatient": "p", "Series": [], "Labels": "a"})",
      Vantiro::ErrorCode_PluginError },
    { R"({"MainDicomTags": {}, "ParentPatient": "p", "Series": [], "Labels": null})",
      Vantiro::ErrorCode_PluginError },
    { "", Vantiro::ErrorCode_PluginError },         // an empty body parses to nothing
    { "{not json", Vantiro::ErrorCode_BadFileFormat }
  };

  for (const Case& c : cases)
  {
    core_.SetCannedGet("/studies/eeee0001", c.body);

    // Each of the four outputs starts with a recognisable value. The broken member often comes
    // after good ones, as in the cases with bad labels, so an implementation that wrote its
    // outputs while still checking would be caught here.
    std::string uid = "kept";
    VantiroResource parent(ResourceType_Patient, "kept");
    std::list<VantiroResource> children = { VantiroResource(ResourceType_Series, "kept") };
    std::set<std::string> labels = { "kept" };

    const VantiroResource study(ResourceType_Study, "eeee0001");
    EXPECT_EQ(c.expected, VantiroTests::ErrorCodeOf([&]() { study.GetHierarchy(uid, parent, children, labels); })) << c.body;
    EXPECT_EQ("kept", uid) << c.body;
    EXPECT_EQ("kept", parent.GetIdentifier()) << c.body;
    EXPECT_EQ(1u, children.size()) << c.body;
    EXPECT_EQ(std::set<std::string>({"kept"}), labels) << c.body;

    // Nothing of a malformed answer reaches the caches either
    factory_.ClearJournal();
    std::string parentId;
    // The same answer is now read through the cache. The error has to come out unchanged, and the
    // empty journal shows that the whole answer is checked before the first entry is stored.
    EXPECT_EQ(c.expected, VantiroTests::ErrorCodeOf([&]() { cache_->LookupParent(parentId, study); })) << c.body;
    EXPECT_TRUE(factory_.GetJournal().empty()) << c.body;
  }
}


// Asking for something the host does not know is an ordinary outcome: the result is false, the
// outputs keep their values and nothing is logged. Callers therefore have to look at the result
// and not at the output.
TEST_F(ResourceHierarchyTest, UnknownResourcesAreNotErrors)
{
  std::string uid = "kept";
  VantiroResource parent;
  std::list<VantiroResource> children;
  std::set<std::string> labels;
  Json::Value content = "kept";

  const VantiroResource unknown(ResourceType_Study, "ffff0000");
  EXPECT_FALSE(unknown.GetContent(content));
  EXPECT_FALSE(unknown.GetDicomUid(uid));
  EXPECT_FALSE(unknown.GetHierarchy(uid, parent, children, labels));
  EXPECT_EQ("kept", uid);
  EXPECT_EQ("kept", content.asString());
  EXPECT_FALSE(VantiroResource::LookupVantiroId(uid, ResourceType_Instance, "9.9.9"));
  EXPECT_EQ("kept", uid);
  EXPECT_TRUE(host_.GetLogs().empty());
}


TEST_F(ResourceHierarchyTest, HostErrorsOtherThanUnknownCarryTheHostCode)
{
  // The code 11 has to arrive in the exception as it is, not turned into a general error of the
  // plugin. Contrast this with an unknown resource, which only gives false.
  host_.SetServiceError(HostService_RestApiGet, 11);
  std::string uid;
  EXPECT_EQ(11, VantiroTests::ErrorCodeOf([&]() { VantiroResource(ResourceType_Study, STUDY_CARDIO).GetDicomUid(uid); }));

  // The lookup services report a host error as "not found"
  host_.SetServiceError(HostService_LookupStudy, -1);
  EXPECT_FALSE(VantiroResource::LookupVantiroId(uid, ResourceType_Study, STUDY_UID_CARDIO));
}


TEST_F(ResourceHierarchyTest, LookupOfHostIdentifiersByUid)
{
  struct Case
  {
    ResourceType level;
    const char* uid;
    const char* expected;   // nullptr: not found
    // The one host service that the level has to use; its count below shows that no other level's
    // lookup was taken instead.
    VantiroPluginService service;
  };

  const Case cases[] = {
    { ResourceType_Patient, PATIENT_ID_2, PATIENT_2, HostService_LookupPatient },
    { ResourceType_Study, STUDY_UID_NEURO, STUDY_NEURO, HostService_LookupStudy },
    { ResourceType_Series, SERIES_UID_BOTH, SERIES_BOTH, HostService_LookupSeries },
    { ResourceType_Instance, INSTANCE_UID_PLAIN, INSTANCE_PLAIN, HostService_LookupInstance },
    { ResourceType_Instance, "1.2.3.4.1.9", nullptr, HostService_LookupInstance },
    { ResourceType_Study, STUDY_PLAIN, nullptr, HostService_LookupStudy },   // an identifier is no UID
    { ResourceType_Study, "", nullptr, HostService_LookupStudy }
  };

  for (const Case& c : cases)
  {
    // Without this reset the counts of earlier cases with the same service would add up and the
    // expected single call would not hold.
    host_.ResetCounts();
    std::string id = "kept";
    EXPECT_EQ(c.expected != nullptr, VantiroResource::LookupVantiroId(id, c.level, c.uid)) << c.uid;
    EXPECT_EQ(c.expected != nullptr ? c.expected : "kept", id) << c.uid;
    // One call is expected even for the empty UID: it is passed on to the host, which finds
    // nothing, and is not sorted out beforehand.
    EXPECT_EQ(1u, host_.GetServiceCount(c.service)) << c.uid;
  }

  // Checked once after all cases, found and not found: whatever the host allocated for its answers
  // has been given back.
  EXPECT_EQ(0, host_.GetOutstandingAllocations());
}


TEST_F(ResourceHierarchyTest, InvalidResourcesAndLevelsAreRefused)
{
  const VantiroResource invalid;
  Json::Value content;
  std::string text;
  EXPECT_EQ(Vantiro::ErrorCode_BadSequenceOfCalls, VantiroTests::ErrorCodeOf([&]() { invalid.GetLevel(); }));
  EXPECT_EQ(Vantiro::ErrorCode_BadSequenceOfCalls, VantiroTests::ErrorCodeOf([&]() { invalid.GetIdentifier(); }));
  EXPECT_EQ(Vantiro::ErrorCode_BadSequenceOfCalls, VantiroTests::ErrorCodeOf([&]() { invalid.GetContent(content); }));

  // Levels run from 1 for a patient to 4 for an instance, so 5 and the 0 below lie just outside
  // both ends. The constructor accepts such a level; the range is checked only when the content is
  // asked for.
  const VantiroResource outside(static_cast<ResourceType>(5), "aaaa0001");
  EXPECT_EQ(Vantiro::ErrorCode_ParameterOutOfRange, VantiroTests::ErrorCodeOf([&]() { outside.GetContent(content); }));
  EXPECT_EQ(Vantiro::ErrorCode_ParameterOutOfRange,
            VantiroTests::ErrorCodeOf([&]() { VantiroResource::LookupVantiroId(text, static_cast<ResourceType>(0), "1"); }));
  // The refusals come before any request is made, so a wrong level or an invalid resource costs
  // the host nothing.
  EXPECT_EQ(0u, host_.GetTotalRestCount());
}


TEST_F(ResourceHierarchyTest, IdentifiersThatWouldLeaveTheirPathSegmentNameNothing)
{
  // Archive requests bring identifiers from the client: they must not steer the host REST call
  const char* const identifiers[] = {
    "", ".", "..", "../system", "aaaa0001/../../system", "aaaa0001?expand", "aaaa0001#x",
    "%2e%2e", "a b", "aaaa0001\n", "back\\slash"
  };

  // Each identifier gives false, as an unknown resource does, and not an exception. The total of
  // zero requests afterwards shows that the identifier is checked before a path is built, and
  // "%2e%2e" is refused as written, without being decoded first.
  for (const char* id : identifiers)
  {
    std::string uid;
    EXPECT_FALSE(VantiroResource(ResourceType_Patient, id).GetDicomUid(uid)) << id;
  }

  EXPECT_EQ(0u, host_.GetTotalRestCount());
}


// ---- ResourceHierarchyCache

TEST_F(ResourceHierarchyTest, KeysAreTheLevelNumberAndTheText)
{
  // The level is a single digit, so the first bar ends it and the text needs no escaping: "4|x|y"
  // can only be level 4 with the text "x|y". Identifiers and UIDs share this form, as in "2|0a1b"
  // and "2|1.2.3", and are kept apart by lying in different caches.
  EXPECT_EQ("1|aaaa0001", ResourceHierarchyCache::ComputeKey(ResourceType_Patient, "aaaa0001"));
  EXPECT_EQ("2|0a1b", ResourceHierarchyCache::ComputeKey(ResourceType_Study, "0a1b"));
  EXPECT_EQ("2|1.2.3", ResourceHierarchyCache::ComputeKey(ResourceType_Study, "1.2.3"));
  EXPECT_EQ("3|", ResourceHierarchyCache::ComputeKey(ResourceType_Series, ""));
  EXPECT_EQ("4|x|y", ResourceHierarchyCache::ComputeKey(ResourceType_Instance, "x|y"));
}


// A missing cache is reported when the hierarchy cache is built, not at the first lookup that
// would have used it.
TEST_F(ResourceHierarchyTest, AFactoryWithoutCachesFailsConstruction)
{
  NullFactory factory;
  EXPECT_EQ(Vantiro::ErrorCode_InternalError, VantiroTests::ErrorCodeOf([&]() { ResourceHierarchyCache cache(factory); }));
}


TEST_F(ResourceHierarchyTest, OneReadFillsTheFourCaches)
{
  // A second series in the study makes it visible that the read stores one parent link for each
  // child, and not just for the first.
  core_.GetStore().AddSeries("cccc0009", STUDY_CARDIO, "1.2.3.1.9");

  std::string patientId;
  ASSERT_TRUE(cache_->LookupParent(patientId, VantiroResource(ResourceType_Study, STUDY_CARDIO)));
  EXPECT_EQ(PATIENT_1, patientId);

  // A line gives the cache, the key, the value and, in brackets, the expiration: 60 for labels and
  // 0 for the rest. The comparison includes the order, so moving the stores around in the
  // hierarchy cache breaks this test even if lookups still answer the same.
  const std::vector<std::string> expected = {
    "uids 2|bbbb0001=1.2.3.1 (0)",
    "ids 2|1.2.3.1=bbbb0001 (0)",
    "labels 2|bbbb0001=cardio (60)",
    "parents 3|cccc0001=bbbb0001 (0)",
    "parents 3|cccc0009=bbbb0001 (0)",
    "parents 2|bbbb0001=aaaa0001 (0)"
  };
  EXPECT_EQ(expected, factory_.GetJournal());

  EXPECT_EQ(1u, host_.CountLogs("Linking Series \"cccc0001\" to its parent Study \"bbbb0001\""));
  EXPECT_EQ(1u, host_.CountLogs("Linking Series \"cccc0009\" to its parent Study \"bbbb0001\""));
  EXPECT_EQ(1u, host_.CountLogs("Linking Study \"bbbb0001\" to its parent Patient \"aaaa0001\""));
  // Two links from the series to the study and one from the study to its patient; a fourth would
  // mean that something was linked twice.
  EXPECT_EQ(3u, host_.CountLogs("Linking "));
}


TEST_F(ResourceHierarchyTest, AStudyIsReadOnceAndItsSeriesNeedNoRead)
{
  const VantiroResource study(ResourceType_Study, STUDY_CARDIO);
  std::string id;
  ASSERT_TRUE(cache_->LookupParent(id, study));
  ASSERT_TRUE(cache_->LookupParent(id, study));
  EXPECT_EQ(PATIENT_1, id);
  EXPECT_EQ(1u, Gets("studies", STUDY_CARDIO));

  // The series itself was never read: its parent was stored when the study listed it as a child.
  // The UID lookups below, in both directions, live off that same read.
  ASSERT_TRUE(cache_->LookupParent(id, VantiroResource(ResourceType_Series, SERIES_CARDIO)));
  EXPECT_EQ(STUDY_CARDIO, id);

  std::string uid;
  ASSERT_TRUE(cache_->LookupDicomUid(uid, ResourceType_Study, STUDY_CARDIO));
  EXPECT_EQ(STUDY_UID_CARDIO, uid);
  ASSERT_TRUE(cache_->LookupVantiroId(id, ResourceType_Study, STUDY_UID_CARDIO));
  EXPECT_EQ(STUDY_CARDIO, id);

  // Covers all five lookups of this test, whatever path or level they might have asked for.
  EXPECT_EQ(1u, host_.GetTotalRestCount());
}


// There is no parent to store for a patient, so a lookup cannot be answered from the cache and
// each call goes to the host again. Code that climbs a hierarchy should therefore stop at the
// patient and not ask for its parent.
TEST_F(ResourceHierarchyTest, APatientHasNoParentAndIsReadEveryTime)
{
  std::string id = "kept";
  const VantiroResource patient(ResourceType_Patient, PATIENT_1);
  EXPECT_FALSE(cache_->LookupParent(id, patient));
  EXPECT_FALSE(cache_->LookupParent(id, patient));
  EXPECT_EQ("kept", id);
  EXPECT_EQ(2u, Gets("patients", PATIENT_1));
}


TEST_F(ResourceHierarchyTest, NegativeAnswersAreNeverCached)
{
  const std::string unknown = "ffff0000";
  std::string text;
  std::set<std::string> labels;

  // Runs twice so that the counts tell the two behaviours apart: 2 means that the second round
  // asked the host again, 1 would mean that a negative answer was kept. A kept one would hide a
  // resource that arrives later.
  for (int i = 0; i < 2; i++)
  {
    EXPECT_FALSE(cache_->LookupParent(text, VantiroResource(ResourceType_Study, unknown)));
    EXPECT_FALSE(cache_->LookupDicomUid(text, ResourceType_Series, unknown));
    EXPECT_FALSE(cache_->LookupVantiroId(text, ResourceType_Instance, "9.9.9"));
    // For an unknown resource the labels come back as an empty set, the same as for a known
    // resource without labels.
    cache_->GetLabels(labels, VantiroResource(ResourceType_Instance, unknown));
    EXPECT_TRUE(labels.empty());
  }

  EXPECT_EQ(2u, Gets("studies", unknown));
  EXPECT_EQ(2u, Gets("series", unknown));
  EXPECT_EQ(2u, Gets("instances", unknown));
  EXPECT_EQ(2u, host_.GetServiceCount(HostService_LookupInstance));
  EXPECT_TRUE(factory_.GetJournal().empty());
}


TEST_F(ResourceHierarchyTest, SeriesAndInstanceChainsClimbToThePatient)
{
  std::string patientId, studyId, seriesId;
  ASSERT_TRUE(cache_->LookupInstance(patientId, studyId, seriesId, INSTANCE_BOTH));
  EXPECT_EQ(PATIENT_2, patientId);
  EXPECT_EQ(STUDY_BOTH, studyId);
  EXPECT_EQ(SERIES_BOTH, seriesId);

  patientId.clear();
  studyId.clear();
  ASSERT_TRUE(cache_->LookupSeries(patientId, studyId, SERIES_BOTH));
  EXPECT_EQ(PATIENT_2, patientId);
  EXPECT_EQ(STUDY_BOTH, studyId);
  // The instance, its series and its study are read once each for the first lookup; the second
  // finds its links in the cache and adds nothing. The patient is not read, since the study
  // already names it.
  EXPECT_EQ(3u, host_.GetTotalRestCount());

  // A broken chain: what the first step found stays written
  core_.SetCannedGet("/instances/eeee0001", R"({"MainDicomTags": {"SOPInstanceUID": "9"},
                                                "ParentSeries": "ffff0000"})");
  patientId = studyId = seriesId = "";
  // The canned instance names a series that the host does not know, so the climb ends after one
  // step with false. The identifiers may then be partly filled, and only a result of true makes
  // them a complete chain.
  EXPECT_FALSE(cache_->LookupInstance(patientId, studyId, seriesId, "eeee0001"));
  EXPECT_EQ("ffff0000", seriesId);
  EXPECT_EQ("", studyId);
}


TEST_F(ResourceHierarchyTest, LabelsExpireAfterOneMinute)
{
  core_.GetStore().AddStudy("bbbb0009", PATIENT_1, "1.2.3.9", { "b", "a" });
  const VantiroResource study(ResourceType_Study, "bbbb0009");

  std::set<std::string> labels;
  cache_->GetLabels(labels, study);
  EXPECT_EQ(std::set<std::string>({"a", "b"}), labels);
  // The third entry of the journal, after the two for the UID. The labels were given as "b", "a"
  // and are stored sorted, since they pass through a set.
  EXPECT_EQ("labels 2|bbbb0009=a,b (60)", factory_.GetJournal().at(2));

  // One second short of the 60 of the entry, so the cache still answers and the count stays at 1.
  // The further second below reaches exactly 60, which already counts as expired.
  clock_.Advance(59);
  labels.clear();
  cache_->GetLabels(labels, study);
  EXPECT_EQ(std::set<std::string>({"a", "b"}), labels);
  EXPECT_EQ(1u, Gets("studies", "bbbb0009"));

  // A label change is seen once the entry has expired
  core_.GetStore().AddLabel(HostStandIn::Level_Study, "bbbb0009", "c");
  clock_.Advance(1);
  cache_->GetLabels(labels, study);
  EXPECT_EQ(std::set<std::string>({"a", "b", "c"}), labels);
  EXPECT_EQ(2u, Gets("studies", "bbbb0009"));
}


TEST_F(ResourceHierarchyTest, AnEmptyLabelSetIsCachedToo)
{
  const VantiroResource study(ResourceType_Study, STUDY_PLAIN);
  std::set<std::string> labels = { "stale" };
  cache_->GetLabels(labels, study);
  EXPECT_TRUE(labels.empty());
  // An entry with an empty value says that the resource is known to have no labels. It must not be
  // taken for a missing entry, or unlabelled resources would be read from the host on each
  // request.
  EXPECT_EQ("labels 2|bbbb0004= (60)", factory_.GetJournal().at(2));

  // Filled again so that the answer from the cache, and not only the one from the host, is shown
  // to replace the caller's set.
  labels = { "stale" };
  cache_->GetLabels(labels, study);
  EXPECT_TRUE(labels.empty());
  EXPECT_EQ(1u, Gets("studies", STUDY_PLAIN));

  clock_.Advance(60);
  cache_->GetLabels(labels, study);
  EXPECT_EQ(2u, Gets("studies", STUDY_PLAIN));
}


TEST_F(ResourceHierarchyTest, LabelsThatTheJoinedFormWouldChangeAreNotCached)
{
  struct Case
  {
    // Must not be empty in any case: the failure messages below take its last element.
    std::set<std::string> labels;
    bool cached;
  };

  const Case cases[] = {
    { { "a,b" }, false },          // would come back as "a" and "b"
    { { "x", "a,b" }, false },
    { { "" }, false },             // would come back as no label at all
    { { "", "a" }, true },         // ",a" gives both back
    { { "a-b", "c d" }, true }
  };

  for (const Case& c : cases)
  {
    // The cases use the same study with different labels, so the host is reset, which also undoes
    // the records setting, and a new hierarchy cache is built. Otherwise entries of the case
    // before could answer.
    core_.Reset();
    host_.SetUriRecords(true);
    FillSampleStore(core_.GetStore());
    core_.GetStore().AddStudy("bbbb0009", PATIENT_1, "1.2.3.9", c.labels);
    cache_ = std::make_unique<ResourceHierarchyCache>(factory_);
    const VantiroResource study(ResourceType_Study, "bbbb0009");

    std::string parentId;
    ASSERT_TRUE(cache_->LookupParent(parentId, study));

    for (int i = 0; i < 2; i++)
    {
      std::set<std::string> labels = { "stale" };
      cache_->GetLabels(labels, study);
      EXPECT_EQ(c.labels, labels) << *c.labels.rbegin();
    }

    // The parent lookup reads the study once. If its labels were stored then, both label calls are
    // served from the cache and the count stays 1; if not, each of them reads the host, which
    // makes 1 + 2 = 3.
    EXPECT_EQ(c.cached ? 1u : 3u, Gets("studies", "bbbb0009")) << *c.labels.rbegin();
  }
}


TEST_F(ResourceHierarchyTest, InvalidateDropsOneResourceWithoutCascading)
{
  std::string id;
  ASSERT_TRUE(cache_->LookupParent(id, VantiroResource(ResourceType_Study, STUDY_CARDIO)));
  ASSERT_TRUE(cache_->LookupVantiroId(id, ResourceType_Study, STUDY_UID_CARDIO));
  factory_.ClearJournal();
  host_.ResetCounts();

  cache_->Invalidate(ResourceType_Study, STUDY_CARDIO);
  EXPECT_EQ(1u, host_.CountLogs("Invalidating Study resource with ID: bbbb0001"));
  // A minus marks a dropped entry. Three caches are touched, those keyed by the host identifier;
  // "ids" is keyed by UID, which the call is not given, so its entry stays.
  EXPECT_EQ(std::vector<std::string>({ "parents -2|bbbb0001", "uids -2|bbbb0001", "labels -2|bbbb0001" }),
            factory_.GetJournal());

  // The series keep their link, the UID keeps its identifier
  ASSERT_TRUE(cache_->LookupParent(id, VantiroResource(ResourceType_Series, SERIES_CARDIO)));
  ASSERT_TRUE(cache_->LookupVantiroId(id, ResourceType_Study, STUDY_UID_CARDIO));
  // Both lookups above are still answered from entries that the invalidation left in place.
  EXPECT_EQ(0u, host_.GetTotalRestCount());

  // The study itself is read again
  ASSERT_TRUE(cache_->LookupParent(id, VantiroResource(ResourceType_Study, STUDY_CARDIO)));
  EXPECT_EQ(1u, Gets("studies", STUDY_CARDIO));
}


TEST_F(ResourceHierarchyTest, ADeletedResourceIsAskedForAgain)
{
  std::string id;
  const VantiroResource study(ResourceType_Study, STUDY_NEURO);
  ASSERT_TRUE(cache_->LookupParent(id, study));

  core_.GetStore().Remove(HostStandIn::Level_Study, STUDY_NEURO);
  cache_->Invalidate(ResourceType_Study, STUDY_NEURO);

  EXPECT_FALSE(cache_->LookupParent(id, study));
  EXPECT_FALSE(cache_->LookupDicomUid(id, ResourceType_Study, STUDY_NEURO));
  // One read before the deletion and one for each of the two failing lookups after it, since an
  // unknown resource is not remembered.
  EXPECT_EQ(3u, Gets("studies", STUDY_NEURO));
}


TEST_F(ResourceHierarchyTest, AHostErrorStoresNothingAndIsNotRemembered)
{
  host_.SetServiceError(HostService_RestApiGet, 11);
  std::string id;
  std::set<std::string> labels;
  const VantiroResource study(ResourceType_Study, STUDY_CARDIO);
  EXPECT_EQ(11, VantiroTests::ErrorCodeOf([&]() { cache_->LookupParent(id, study); }));
  EXPECT_EQ(11, VantiroTests::ErrorCodeOf([&]() { cache_->GetLabels(labels, study); }));
  EXPECT_EQ(11, VantiroTests::ErrorCodeOf([&]() { cache_->LookupDicomUid(id, ResourceType_Study, STUDY_CARDIO); }));
  EXPECT_TRUE(factory_.GetJournal().empty());

  // The same hierarchy cache is used once the host has recovered: the failed reads have left
  // nothing in it that would stand in the way of a normal answer.
  host_.SetServiceError(HostService_RestApiGet, 0);
  ASSERT_TRUE(cache_->LookupParent(id, study));
  EXPECT_EQ(PATIENT_1, id);
}


// ---- The change listener

namespace
{
  /** A parser that only records invalidations, or fails in them. */
  class InvalidationRecorder : public VantiroPlugins::IAuthorizationParser
  {
  public:
    // Chooses what Invalidate throws: the framework's exception, a standard one, or a value that
    // is neither, so that each way of catching in the listener is reached.
    enum Failure { Failure_None, Failure_Vantiro, Failure_Runtime, Failure_Other };

    Failure failure = Failure_None;
    // Keys in the form of the hierarchy cache, such as "2|s", so that one string shows both the
    // level and the identifier that arrived.
    std::vector<std::string> invalidated;

    void Invalidate(ResourceType level, const std::string& vantiroId) override
    {
      switch (failure)
      {
        case Failure_Vantiro:
          throw Vantiro::VantiroException(Vantiro::ErrorCode_BadSequenceOfCalls);
        case Failure_Runtime:
          throw std::runtime_error("the cache is gone");
        case Failure_Other:
          // An int derives from no exception class, so only a handler for everything can stop it.
          throw 42;
        default:
          invalidated.push_back(ResourceHierarchyCache::ComputeKey(level, vantiroId));
      }
    }

    // The methods from here on have no part in invalidation; they do nothing or give a fixed
    // answer.
    void NoteLabelChange(ResourceType, const std::string&) override {}
    void NoteLabelChangeOfAll() override {}
    bool Parse(VantiroPlugins::AccessedResource::List&, const std::string&,
               const std::map<std::string, std::string>&) override { return false; }
    bool IsListOfResources(const std::string&) const override { return false; }
    void GetSingleResourcePatterns(std::vector<boost::regex>&) const override {}
    void AddDicomStudy(VantiroPlugins::AccessedResource::List&, const std::string&) override {}
    bool IsSearchOfResources(const std::string&) const override { return false; }
    bool IsHierarchyConsistent(const std::string&, const std::map<std::string, std::string>&) override { return true; }
    void AddChildren(VantiroPlugins::AccessedResource::List&, const VantiroPlugins::AccessedResource&) override {}
  };

  // Puts a recording parser into the running Authorizer, because OnChangeCallback takes no parser
  // as an argument and has to find it there.
  class ChangeListenerTest : public ::testing::Test
  {
  protected:
    VantiroTests::TestHost& core_ = VantiroTests::TestHost::Get();
    // Borrowed: the parser belongs to the Authorizer. A test that calls Run again with another
    // parser must not use this pointer afterwards.
    InvalidationRecorder* recorder_ = nullptr;

    void SetUp() override
    {
      core_.Reset();
      std::unique_ptr<InvalidationRecorder> recorder = std::make_unique<InvalidationRecorder>();
      // Taken before the ownership moves on in the next line, after which the local pointer is
      // null.
      recorder_ = recorder.get();
      Run(std::move(recorder));
    }

    /** The running Authorizer with parser as its URI parser (null: none). */
    static void Run(std::unique_ptr<VantiroPlugins::IAuthorizationParser> parser)
    {
      // Only the parser is set, as the change listener needs nothing else; the other parts keep
      // their defaults.
      VantiroPlugins::Authorizer::Parts parts;
      parts.authorizationParser = std::move(parser);
      VantiroPlugins::Authorizer::SetRunning(std::make_unique<VantiroPlugins::Authorizer>(std::move(parts)));
    }

    void TearDown() override
    {
      VantiroPlugins::PluginWiring::Reset();
    }
  };
}


TEST_F(ChangeListenerTest, DeletionsOfTheFourLevelsInvalidate)
{
  using VantiroPlugins::OnChangeCallback;
  EXPECT_EQ(0, OnChangeCallback(VantiroPluginChangeType_Deleted, VantiroPluginResourceType_Patient, "p"));
  EXPECT_EQ(0, OnChangeCallback(VantiroPluginChangeType_Deleted, VantiroPluginResourceType_Study, "s"));
  EXPECT_EQ(0, OnChangeCallback(VantiroPluginChangeType_Deleted, VantiroPluginResourceType_Series, "e"));
  EXPECT_EQ(0, OnChangeCallback(VantiroPluginChangeType_Deleted, VantiroPluginResourceType_Instance, "i"));
  // The host's resource types are translated to the framework's levels 1 to 4, and the order shows
  // that each deletion was passed on once and at once.
  EXPECT_EQ(std::vector<std::string>({ "1|p", "2|s", "3|e", "4|i" }), recorder_->invalidated);
}


TEST_F(ChangeListenerTest, OtherChangesAndLevelsAreIgnored)
{
  struct Case
  {
    // Plain integers, so that the table can also hold values that the host's enumerations do not
    // name, such as 99 or 17.
    int changeType;
    int resourceType;
    const char* id;
  };

  const Case cases[] = {
    { VantiroPluginChangeType_NewStudy, VantiroPluginResourceType_Study, "s" },
    { VantiroPluginChangeType_StableSeries, VantiroPluginResourceType_Series, "s" },
    { VantiroPluginChangeType_CompletedSeries, VantiroPluginResourceType_Series, "s" },
    { 99, VantiroPluginResourceType_Study, "s" },
    { VantiroPluginChangeType_Deleted, VantiroPluginResourceType_None, "s" },
    { VantiroPluginChangeType_Deleted, -1, "s" },
    { VantiroPluginChangeType_Deleted, 17, "s" },
    { VantiroPluginChangeType_Deleted, VantiroPluginResourceType_Study, nullptr }
  };

  for (const Case& c : cases)
  {
    EXPECT_EQ(0, VantiroPlugins::OnChangeCallback(static_cast<VantiroPluginChangeType>(c.changeType),
                                                  static_cast<VantiroPluginResourceType>(c.resourceType), c.id));
  }

  EXPECT_TRUE(recorder_->invalidated.empty());
}


TEST_F(ChangeListenerTest, WithoutAParserNothingHappens)
{
  // Takes the place of the recorder from SetUp. A deletion may be reported while no parser is
  // configured, and then it counts as handled.
  Run(nullptr);
  EXPECT_EQ(0, VantiroPlugins::OnChangeCallback(VantiroPluginChangeType_Deleted,
                                                VantiroPluginResourceType_Study, "s"));
}


TEST_F(ChangeListenerTest, FailuresAreLoggedAndSuccessIsReported)
{
  struct Case
  {
    InvalidationRecorder::Failure failure;
    const char* logged;
  };

  const Case cases[] = {
    { InvalidationRecorder::Failure_Vantiro, "Bad sequence of calls" },
    { InvalidationRecorder::Failure_Runtime, "the cache is gone" },
    { InvalidationRecorder::Failure_Other, "Unhandled internal exception" }
  };

  for (const Case& c : cases)
  {
    // Each case expects exactly one error line, so those of the case before must be gone.
    core_.GetHost().ClearLogs();
    recorder_->failure = c.failure;
    // Still 0 although the parser threw: no exception may leave the callback, as it is called from
    // the host, and the failure shows up only in the log.
    EXPECT_EQ(0, VantiroPlugins::OnChangeCallback(VantiroPluginChangeType_Deleted,
                                                  VantiroPluginResourceType_Series, "s"));

    const std::vector<std::string> errors = core_.GetHost().GetLogMessages(VantiroTests::LEVEL_ERROR);
    ASSERT_EQ(1u, errors.size()) << c.logged;
    EXPECT_EQ(c.logged, errors[0]);
  }
}


TEST_F(ChangeListenerTest, ADeletionReachesTheHierarchyCache)
{
  core_.GetHost().SetUriRecords(true);
  FillSampleStore(core_.GetStore());
  MemoryCache::Factory factory(100);

  // A real cache behind a parser: the deleted study is read again afterwards
  class CacheParser : public InvalidationRecorder
  {
  public:
    ResourceHierarchyCache cache;
    explicit CacheParser(ICacheFactory& f) : cache(f) {}
    // Passes the deletion on to the real cache in place of recording it, so the list of the base
    // class stays empty.
    void Invalidate(ResourceType level, const std::string& id) override { cache.Invalidate(level, id); }
  };

  std::unique_ptr<CacheParser> cacheParser = std::make_unique<CacheParser>(factory);
  // Stays valid after the move below, since moving the unique_ptr hands over the ownership and
  // leaves the object where it is.
  CacheParser& hierarchy = *cacheParser;
  Run(std::move(cacheParser));

  std::string id;
  ASSERT_TRUE(hierarchy.cache.LookupParent(id, VantiroResource(ResourceType_Study, STUDY_CARDIO)));
  core_.GetStore().Remove(HostStandIn::Level_Study, STUDY_CARDIO);
  EXPECT_EQ(0, VantiroPlugins::OnChangeCallback(VantiroPluginChangeType_Deleted,
                                                VantiroPluginResourceType_Study, STUDY_CARDIO));
  EXPECT_TRUE(core_.GetHost().HasLog("Invalidating Study resource with ID: bbbb0001"));
  EXPECT_FALSE(hierarchy.cache.LookupParent(id, VantiroResource(ResourceType_Study, STUDY_CARDIO)));
  // One read to fill the cache and one after the deletion. Had the callback not reached the cache,
  // the second lookup would have found the old parent and the count would be 1.
  EXPECT_EQ(2u, core_.GetHost().GetRestGetCount("/studies/bbbb0001"));
}
