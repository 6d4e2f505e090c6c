#include "HostStandIn/StandInHost.h"
#include "Tests/Support/JsonText.h"
#include "Tests/Support/PluginTestHost.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace HostStandIn;

namespace
{
  // Each test gets a new host with the sample store. Every string or buffer a test receives from a
  // service has to be released before it ends.
  class HostStandInTest : public ::testing::Test
  {
  protected:
    StandInHost host_;

    void SetUp() override
    {
      FillSampleStore(host_.GetStore());
    }

    void TearDown() override
    {
      // Doubles as a leak check for all tests of the fixture: an answer that was never passed to
      // Free makes the test fail here, even if its own checks passed.
      EXPECT_EQ(0, host_.GetOutstandingAllocations());
    }

    // Goes through the function pointer in the context, with the context itself as first argument,
    // so that counting, injected errors and overrides apply as they do for a plug-in.
    VantiroPluginErrorCode Invoke(VantiroPluginService service, const void* params)
    {
      VantiroPluginContext* context = host_.GetContext();
      return context->InvokeService(context, service, params);
    }

    /** GET or POST through services 3001/3002, as the plug-in does; the answer is released. */
    VantiroPluginErrorCode Rest(std::string& body, const std::string& uri,
                                const std::string* postBody = nullptr)
    {
      VantiroPluginMemoryBuffer buffer;
      // An address that is never read. Together with the size of 77 it shows whether the host
      // wrote the buffer on failure.
      buffer.data = reinterpret_cast<void*>(0x1);  // the host must overwrite it
      buffer.size = 77;

      VantiroPluginErrorCode code;
      // Only a null pointer selects GET; an empty body would still be sent as a POST.
      if (postBody == nullptr)
      {
        VantiroPluginRestApiGet params = { &buffer, uri.c_str() };
        code = Invoke(HostService_RestApiGet, &params);
      }
      else
      {
        VantiroPluginRestApiPost params = { &buffer, uri.c_str(), postBody->c_str(),
                                            static_cast<uint32_t>(postBody->size()) };
        code = Invoke(HostService_RestApiPost, &params);
      }

      if (code != 0)
      {
        // 17 is an unknown resource and 8 a malformed request. For both the host has to clear the
        // buffer, so an override that answers 17 must clear it too. Nothing is released on this
        // path, and body keeps its earlier content.
        if (code == 17 || code == 8)  // an injected fault leaves the buffer as it was
        {
          EXPECT_EQ(nullptr, buffer.data);
          EXPECT_EQ(0u, buffer.size);
        }
        return code;
      }

      // The bytes are copied by their size and before Free, after which the buffer may not be
      // read.
      body.assign(static_cast<const char*>(buffer.data), buffer.size);
      host_.GetContext()->Free(buffer.data);
      return code;
    }

    // For calls that must succeed. The check does not stop the test, so after a failure the empty
    // body is still handed to the parser.
    Json::Value RestJson(const std::string& uri, const std::string* postBody = nullptr)
    {
      std::string body;
      EXPECT_EQ(0, Rest(body, uri, postBody)) << uri;
      return VantiroTests::ParseJson(body);
    }

    Json::Value Find(const std::string& query)
    {
      return RestJson("/tools/find", &query);
    }

    // Starts from an array value, so that an empty list compares as [] and not as null, which
    // jsoncpp treats as different.
    static Json::Value Array(std::initializer_list<const char*> items)
    {
      Json::Value result(Json::arrayValue);
      for (const char* item : items)
      {
        result.append(item);
      }
      return result;
    }
  };
}


TEST_F(HostStandInTest, ResourcesHaveTheShapeOfTheHostAnswers)
{
  // A null parentMember or childrenMember marks the ends of the hierarchy: a patient has no parent
  // and an instance has no children.
  struct Case
  {
    std::string uri;
    const char* type;
    const char* uidTag;
    const char* uid;
    const char* parentMember;
    const char* parent;
    const char* childrenMember;
    Json::Value children;
    Json::Value labels;
  };

  const Case cases[] = {
    { "/patients/aaaa0001", "Patient", "PatientID", "P1", nullptr, nullptr, "Studies",
      Array({"bbbb0001", "bbbb0002"}), Array({}) },
    { "/studies/bbbb0003", "Study", "StudyInstanceUID", "1.2.3.3", "ParentPatient", "aaaa0002", "Series",
      Array({"cccc0003"}), Array({"cardio", "neuro"}) },
    { "/series/cccc0001", "Series", "SeriesInstanceUID", "1.2.3.1.1", "ParentStudy", "bbbb0001", "Instances",
      Array({"dddd0001", "dddd0002"}), Array({}) },
    { "/instances/dddd0003", "Instance", "SOPInstanceUID", "1.2.3.2.1.1", "ParentSeries", "cccc0002", nullptr,
      Json::Value(), Array({}) },
  };

  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.uri);
    const Json::Value json = RestJson(c.uri);
    // The expected identifier is the last segment of the URI, "bbbb0003" for "/studies/bbbb0003".
    EXPECT_EQ(c.uri.substr(c.uri.rfind('/') + 1), json["ID"].asString());
    EXPECT_EQ(c.type, json["Type"].asString());
    EXPECT_EQ(c.uid, json["MainDicomTags"][c.uidTag].asString());
    if (c.parentMember != nullptr)
    {
      EXPECT_EQ(c.parent, json[c.parentMember].asString());
    }
    for (const char* member : { "ParentPatient", "ParentStudy", "ParentSeries" })
    {
      // Checks all three names, so that a resource carries the member of its direct parent and no
      // other: a series has "ParentStudy" but not "ParentPatient", and a patient has none of them.
      EXPECT_EQ(c.parentMember != nullptr && strcmp(member, c.parentMember) == 0, json.isMember(member)) << member;
    }
    if (c.childrenMember != nullptr)
    {
      // Compares whole arrays, so the order of the children counts as well.
      EXPECT_EQ(c.children, json[c.childrenMember]);
    }
    else
    {
      EXPECT_FALSE(json.isMember("Instances"));
    }
    EXPECT_EQ(c.labels, json["Labels"]);
  }

  EXPECT_EQ("Doe^One", RestJson("/patients/aaaa0001")["MainDicomTags"]["PatientName"].asString());
  EXPECT_EQ(Array({"aaaa0001", "aaaa0002"}), RestJson("/patients"));
  EXPECT_EQ(Array({"cardio", "neuro"}), RestJson("/studies/bbbb0003/labels"));
  // The labels of the whole store, each listed once although several studies carry them.
  EXPECT_EQ(Array({"cardio", "neuro"}), RestJson("/tools/labels"));
}


TEST_F(HostStandInTest, UnknownResourcesAndRoutesAnswer17)
{
  std::string body;
  const std::string post = "{}";
  // Rest also checks for each of these calls that the refused answer left an empty buffer.
  EXPECT_EQ(17, Rest(body, "/studies/ffff0000"));
  EXPECT_EQ(17, Rest(body, "/studies/aaaa0001"));  // a patient id at the study level
  EXPECT_EQ(17, Rest(body, "/nothing/here"));
  EXPECT_EQ(17, Rest(body, "/studies/bbbb0001/unknown"));
  EXPECT_EQ(17, Rest(body, "/tools/labels", &post));  // the route exists for GET only
}


TEST_F(HostStandInTest, LookupServicesAnswerAnAllocatedIdentifier)
{
  struct Case
  {
    // The four lookup services share one parameter struct, so a single loop can serve them all.
    VantiroPluginService service;
    const char* uid;
    const char* expected;  // nullptr: unknown
  };

  const Case cases[] = {
    { HostService_LookupPatient, "P2", "aaaa0002" },
    { HostService_LookupStudy, "1.2.3.2", "bbbb0002" },
    { HostService_LookupSeries, "1.2.3.4.1", "cccc0004" },
    { HostService_LookupInstance, "1.2.3.1.1.2", "dddd0002" },
    { HostService_LookupStudy, "1.2.3.1.1", nullptr },  // a series UID
    { HostService_LookupInstance, "", nullptr },
  };

  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.uid);
    // On failure the result pointer must keep its value. This differs from the REST services,
    // which clear their buffer.
    char sentinel = 0;
    char* result = &sentinel;
    VantiroPluginRetrieveDynamicString params = { &result, c.uid };
    const VantiroPluginErrorCode code = Invoke(c.service, &params);
    if (c.expected == nullptr)
    {
      EXPECT_EQ(17, code);
      EXPECT_EQ(&sentinel, result);
    }
    else
    {
      // Has to stop the test on failure, because result would then still point at the sentinel,
      // which must not be passed to Free.
      ASSERT_EQ(0, code);
      EXPECT_STREQ(c.expected, result);
      // Exactly 1 also proves that the strings of the earlier rows were released.
      EXPECT_EQ(1, host_.GetOutstandingAllocations());
      host_.GetContext()->Free(result);
    }
  }
}


TEST_F(HostStandInTest, ToolsLookupListsEveryLevelWithTheUid)
{
  // A study and its own series get the same UID, so a lookup by UID has two right answers.
  host_.GetStore().AddStudy("bbbb0099", Sample::PATIENT_2, "shared");
  host_.GetStore().AddSeries("cccc0099", "bbbb0099", "shared");

  // The line break at the end must be ignored: the stored UID is "shared".
  const std::string uid = "shared\n";
  const Json::Value answer = RestJson("/tools/lookup", &uid);
  // Matches are listed from the upper level down, the study before its series.
  ASSERT_EQ(2u, answer.size());
  EXPECT_EQ("bbbb0099", answer[0]["ID"].asString());
  EXPECT_EQ("/studies/bbbb0099", answer[0]["Path"].asString());
  EXPECT_EQ("Study", answer[0]["Type"].asString());
  EXPECT_EQ("Series", answer[1]["Type"].asString());

  // Finding nothing is a success with an empty array, not error 17; RestJson would report any
  // other code.
  const std::string unknown = "9.9.9";
  EXPECT_EQ(Json::Value(Json::arrayValue), RestJson("/tools/lookup", &unknown));
}


TEST_F(HostStandInTest, ToolsFindMatchesTagsAndLabels)
{
  struct Case
  {
    const char* query;
    Json::Value expected;
  };

  // Level names ignore case, and a tag may be given as "0020,000D". "*" stands for any run of
  // characters and "?" for one, but a pattern has to cover the whole value, so "Bo" finds nothing
  // where "Bot?" does. Study bbbb0003 carries both labels and is therefore the only match for
  // "All". An empty label list does not filter, even with "Any".
  const Case cases[] = {
    { R"({"Level": "Study", "Query": {}})", Array({"bbbb0001", "bbbb0002", "bbbb0003", "bbbb0004"}) },
    { R"({"Level": "sTuDy", "Query": {"StudyInstanceUID": "1.2.3.2"}})", Array({"bbbb0002"}) },
    { R"({"Level": "Study", "Query": {"0020,000D": "1.2.3.2"}})", Array({"bbbb0002"}) },
    { R"({"Level": "Study", "Query": {"StudyDescription": "*o 1"}})", Array({"bbbb0001", "bbbb0002"}) },
    { R"({"Level": "Study", "Query": {"StudyDescription": "Bot?"}})", Array({"bbbb0003"}) },
    { R"({"Level": "Study", "Query": {"StudyDescription": "Bo"}})", Array({}) },
    { R"({"Level": "Patient", "Query": {"PatientID": "P*"}})", Array({"aaaa0001", "aaaa0002"}) },
    { R"({"Level": "Series", "Query": {"StudyInstanceUID": "1.2.3.3"}})", Array({"cccc0003"}) },
    { R"({"Level": "Instance", "Query": {"StudyInstanceUID": "1.2.3.1"}})", Array({"dddd0001", "dddd0002"}) },
    { R"({"Level": "Study", "Query": {}, "Labels": ["cardio"]})", Array({"bbbb0001", "bbbb0003"}) },
    { R"({"Level": "Study", "Query": {}, "Labels": ["cardio", "neuro"], "LabelsConstraint": "All"})",
      Array({"bbbb0003"}) },
    { R"({"Level": "Study", "Query": {}, "Labels": ["cardio", "neuro"], "LabelsConstraint": "Any"})",
      Array({"bbbb0001", "bbbb0002", "bbbb0003"}) },
    { R"({"Level": "Study", "Query": {}, "Labels": ["cardio", "neuro"], "LabelsConstraint": "None"})",
      Array({"bbbb0004"}) },
    { R"({"Level": "Study", "Query": {}, "Labels": [], "LabelsConstraint": "Any"})",
      Array({"bbbb0001", "bbbb0002", "bbbb0003", "bbbb0004"}) },
  };

  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(c.expected, Find(c.query));
  }
}


TEST(DicomStoreFind, MatchesListsRangesParentsTagsAndModalities)
{
  DicomStore store;
  // Three studies under two patients, with dates in 2020 and 2021. Only b3 has two series, so it
  // can match more than one modality.
  store.LoadJson(VantiroTests::ParseJson(R"({"Patients": [
    {"ID": "a1", "PatientID": "P1", "MainDicomTags": {"PatientName": "Doe^One"}, "Studies": [
      {"ID": "b1", "StudyInstanceUID": "1.2.3.1", "Labels": ["cardio"], "MainDicomTags": {"StudyDate": "20200110"},
       "Series": [{"ID": "c1", "SeriesInstanceUID": "1.2.3.1.1", "MainDicomTags": {"Modality": "US"}}]},
      {"ID": "b2", "StudyInstanceUID": "1.2.3.2", "Labels": ["neuro"], "MainDicomTags": {"StudyDate": "20200215"},
       "Series": [{"ID": "c2", "SeriesInstanceUID": "1.2.3.2.1", "MainDicomTags": {"Modality": "MR"}}]}]},
    {"ID": "a2", "PatientID": "P2", "MainDicomTags": {"PatientName": "Doe^Two"}, "Studies": [
      {"ID": "b3", "StudyInstanceUID": "1.2.3.3", "Labels": ["cardio", "neuro"], "MainDicomTags": {"StudyDate": "20210301"},
       "Series": [{"ID": "c3", "SeriesInstanceUID": "1.2.3.3.1", "MainDicomTags": {"Modality": "MR"}},
                  {"ID": "c4", "SeriesInstanceUID": "1.2.3.3.2", "MainDicomTags": {"Modality": "CT"}}]}]}]})"));

  struct Case
  {
    // A range includes its ends: "-20200110" finds b1, dated that very day, and "20200215-" finds
    // b2. A UID takes a list of values but no wildcard, so "1.2.3.*" finds nothing. Names are
    // compared with case unless "CaseSensitive" is false. A series can be found by tags of its
    // study or patient, and a study by the modalities of its series.
    const char* query;
    std::vector<std::string> expected;
  };

  // In the JSON texts, "\\" is one backslash: the separator of value lists
  const Case cases[] = {
    { R"({"Level": "Study", "Query": {"StudyInstanceUID": "1.2.3.1\\1.2.3.3\\9.9"}})", { "b1", "b3" } },
    { R"({"Level": "Study", "Query": {"StudyInstanceUID": "1.2.3.*"}})", {} },
    { R"({"Level": "Study", "Query": {"StudyDate": "20200101-20201231"}})", { "b1", "b2" } },
    { R"({"Level": "Study", "Query": {"StudyDate": "-20200110"}})", { "b1" } },
    { R"({"Level": "Study", "Query": {"StudyDate": "20200215-"}})", { "b2", "b3" } },
    { R"({"Level": "Study", "Query": {"StudyDate": "20200110\\20210301"}})", { "b1", "b3" } },
    { R"({"Level": "Study", "Query": {"PatientName": "Doe^Two"}})", { "b3" } },
    { R"({"Level": "Study", "Query": {"PatientName": "doe^two"}})", {} },
    { R"({"Level": "Study", "Query": {"PatientName": "doe^*"}, "CaseSensitive": false})", { "b1", "b2", "b3" } },
    { R"({"Level": "Series", "Query": {"StudyDate": "2021*"}})", { "c3", "c4" } },
    { R"({"Level": "Series", "Query": {"PatientID": "P1", "Modality": "MR"}})", { "c2" } },
    { R"({"Level": "Study", "Query": {"ModalitiesInStudy": "CT\\US"}})", { "b1", "b3" } },
    { R"({"Level": "Study", "Query": {"ModalitiesInStudy": "MR"}})", { "b2", "b3" } },
    { R"({"Level": "Study", "Query": {"StudyDate": "2020*"}, "Labels": ["neuro"], "LabelsConstraint": "Any",
         "Limit": 1})", { "b2" } },
    { R"({"Level": "Study", "Query": {}, "Labels": ["neuro"], "LabelsConstraint": "Any", "Since": 1, "Limit": 1})",
      { "b3" } },
  };

  // "Since" counts matches, not stored studies: "neuro" matches b2 and b3, so skipping one leaves
  // b3. Skipping before the label filter would drop b1 and answer b2.
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.query);
    const Json::Value found = store.Find(VantiroTests::ParseJson(c.query));
    std::vector<std::string> ids;
    for (Json::ArrayIndex i = 0; i < found.size(); i++)
    {
      ids.push_back(found[i].asString());
    }
    // Compares the order as well as the contents.
    EXPECT_EQ(c.expected, ids);
  }
}


TEST_F(HostStandInTest, MalformedFindQueriesAreBadRequests)
{
  // Each query breaks one rule: text that is no JSON, no object at the top, no level, an unknown
  // level, a query that is no object, a value that is no string, labels that are no list, and a
  // constraint in the wrong case. Unlike the level, the constraint is matched with case.
  const char* queries[] = {
    "not json",
    "[]",
    R"({"Query": {}})",
    R"({"Level": "Galaxy", "Query": {}})",
    R"({"Level": "Study", "Query": []})",
    R"({"Level": "Study", "Query": {"PatientID": 3}})",
    R"({"Level": "Study", "Labels": "cardio"})",
    R"({"Level": "Study", "Labels": ["cardio"], "LabelsConstraint": "all"})",
  };

  for (const char* query : queries)
  {
    SCOPED_TRACE(query);
    std::string body;
    const std::string text = query;
    EXPECT_EQ(8, Rest(body, "/tools/find", &text));
  }
}


TEST_F(HostStandInTest, CountsPerUriFaultsAndReset)
{
  // Has to come before the first call, since calls made earlier leave no record per URI.
  host_.SetUriRecords(true);
  std::string body;
  EXPECT_EQ(0, Rest(body, "/studies/bbbb0001"));
  EXPECT_EQ(0, Rest(body, "/studies/bbbb0001"));
  EXPECT_EQ(17, Rest(body, "/studies/ffff0000"));
  const std::string uid = "1.2.3.1";
  EXPECT_EQ(0, Rest(body, "/tools/lookup", &uid));

  EXPECT_EQ(2u, host_.GetRestGetCount("/studies/bbbb0001"));
  EXPECT_EQ(1u, host_.GetRestGetCount("/studies/ffff0000"));
  EXPECT_EQ(1u, host_.GetRestPostCount("/tools/lookup"));
  EXPECT_EQ(std::vector<std::string>{uid}, host_.GetRestPostBodies("/tools/lookup"));
  // Three GETs, counting the one that answered 17; the POST to "/tools/lookup" makes the total of
  // 4 on the next line.
  EXPECT_EQ(3u, host_.GetServiceCount(HostService_RestApiGet));
  EXPECT_EQ(4u, host_.GetTotalRestCount());

  // Makes every GET fail with -1 until the error is set back to 0. Rest does not look at the
  // buffer for this code.
  host_.SetServiceError(HostService_RestApiGet, -1);
  EXPECT_EQ(-1, Rest(body, "/studies/bbbb0001"));
  EXPECT_EQ(3u, host_.GetRestGetCount("/studies/bbbb0001"));  // failed calls count too
  host_.SetServiceError(HostService_RestApiGet, 0);
  EXPECT_EQ(0, Rest(body, "/studies/bbbb0001"));

  // Clears the counts and the recorded bodies but leaves recording on, which is why the next lines
  // read zero instead of throwing.
  host_.ResetCounts();
  EXPECT_EQ(0u, host_.GetRestGetCount("/studies/bbbb0001"));
  EXPECT_EQ(0u, host_.GetTotalRestCount());
  EXPECT_TRUE(host_.GetRestPostBodies("/tools/lookup").empty());
}


TEST_F(HostStandInTest, RecordsPerUriAreKeptOnlyWhenTurnedOn)
{
  std::string body;
  const std::string uid = "1.2.3.1";
  EXPECT_EQ(0, Rest(body, "/studies/bbbb0001"));
  EXPECT_EQ(0, Rest(body, "/tools/lookup", &uid));

  EXPECT_EQ(0u, host_.CountUriRecords());
  // Asking for a record that was never kept throws, as a plain zero could not be told apart from a
  // URI that was never called.
  EXPECT_THROW(host_.GetRestGetCount("/studies/bbbb0001"), std::logic_error);
  EXPECT_THROW(host_.GetRestPostCount("/tools/lookup"), std::logic_error);
  EXPECT_THROW(host_.GetRestPostBodies("/tools/lookup"), std::logic_error);
  EXPECT_EQ(2u, host_.GetTotalRestCount());   // the counts per service are kept all the same

  host_.SetUriRecords(true);
  EXPECT_EQ(0, Rest(body, "/studies/bbbb0001"));
  EXPECT_EQ(0, Rest(body, "/tools/lookup", &uid));
  EXPECT_EQ(0, Rest(body, "/tools/lookup", &uid));
  EXPECT_EQ(1u, host_.GetRestGetCount("/studies/bbbb0001"));   // from the moment they are on
  EXPECT_EQ(2u, host_.GetRestPostCount("/tools/lookup"));
  EXPECT_EQ(4u, host_.CountUriRecords());   // two URIs and two bodies

  // Turning records off also discards those already kept.
  host_.SetUriRecords(false);
  EXPECT_EQ(0u, host_.CountUriRecords());
  EXPECT_THROW(host_.GetRestGetCount("/studies/bbbb0001"), std::logic_error);
}


TEST_F(HostStandInTest, AnOverrideReplacesOneServiceAndMayForwardToTheHost)
{
  std::vector<std::string> seen;
  // The lambda refers to seen, a local that is gone before host_ is, so it may not be called after
  // the test body ends.
  host_.SetServiceOverride(HostService_RestApiGet, [this, &seen](VantiroPluginService service, const void* params) -> VantiroPluginErrorCode {
    const VantiroPluginRestApiGet* get = static_cast<const VantiroPluginRestApiGet*>(params);
    // Copies the text, because the pointer belongs to the caller and is only valid during the
    // call.
    seen.push_back(get->uri);
    if (seen.back() == "/studies/bbbb0001")
    {
      // Rest expects an empty buffer with code 17, and nobody else clears it when the service is
      // replaced.
      get->target->data = nullptr;
      get->target->size = 0;
      return VantiroPluginErrorCode_UnknownResource;
    }
    // Runs the host's own service directly; calling through the context again would lead back into
    // this override.
    return host_.ServeDefault(service, params);
  });

  std::string body;
  EXPECT_EQ(17, Rest(body, "/studies/bbbb0001"));
  EXPECT_EQ(0, Rest(body, "/patients/aaaa0001"));
  EXPECT_EQ((std::vector<std::string>{"/studies/bbbb0001", "/patients/aaaa0001"}), seen);
  EXPECT_EQ(2u, host_.GetServiceCount(HostService_RestApiGet));  // overridden calls are counted too

  // Passing nullptr removes the override. The next GET is served by the host, and seen stays at
  // two entries.
  host_.SetServiceOverride(HostService_RestApiGet, nullptr);
  EXPECT_EQ(0, Rest(body, "/studies/bbbb0001"));
  EXPECT_EQ(2u, seen.size());
}


TEST_F(HostStandInTest, ResetGivesANewHostBehindTheSameContext)
{
  // Kept from before the reset. A plug-in holds on to this pointer, so Reset has to renew the
  // contents behind it and not the context itself.
  VantiroPluginContext* context = host_.GetContext();
  host_.SetVersion("1.12.3");
  host_.SetConfiguration("{ \"A\": 1 }");
  host_.SetServiceError(HostService_LookupStudy, 8);
  // This value is the -1 that the request further down expects.
  host_.SetServiceOverride(HostService_RestApiGet, [](VantiroPluginService, const void*) -> VantiroPluginErrorCode {
    return VantiroPluginErrorCode_InternalError;
  });
  VantiroPluginIncomingHttpRequestFilterParams filter = { nullptr };
  // A lambda without captures converts to the plain function pointer that the struct holds.
  filter.callback = [](VantiroPluginHttpMethod, const char*, const char*, uint32_t, const char* const*,
                       const char* const*, uint32_t, const char* const*, const char* const*) -> int32_t { return 0; };
  ASSERT_EQ(0, Invoke(HostService_RegisterRequestFilter, &filter));
  EXPECT_EQ(0, Invoke(HostService_LogError, "an error"));
  host_.SetUriRecords(true);
  std::string body;
  EXPECT_EQ(-1, Rest(body, "/studies/bbbb0001"));

  host_.Reset();

  // From here on each kind of state set above is checked for its default: version, store, filter,
  // logs, counts, override, records, injected error and configuration.
  EXPECT_EQ(context, host_.GetContext());
  EXPECT_STREQ("mainline", context->vantiroVersion);
  EXPECT_TRUE(host_.GetStore().List(Level_Patient).empty());
  EXPECT_FALSE(host_.HasFilter());
  EXPECT_TRUE(host_.GetLogs().empty());
  EXPECT_EQ(0u, host_.GetServiceCount(HostService_LogError));

  EXPECT_EQ(17, Rest(body, "/studies/bbbb0001"));   // the table's own service, over the emptied store
  EXPECT_EQ(0u, host_.CountUriRecords());            // records per URI are off again
  EXPECT_THROW(host_.GetRestGetCount("/studies/bbbb0001"), std::logic_error);
  // Needed because Reset empties the store, the sample data included.
  FillSampleStore(host_.GetStore());
  EXPECT_EQ(0, Rest(body, "/studies/bbbb0001"));

  char* id = nullptr;
  VantiroPluginRetrieveDynamicString lookup = { &id, Sample::STUDY_UID_CARDIO };
  // This service was set to fail with 8 before the reset, so a success shows that the injected
  // error is gone.
  ASSERT_EQ(0, Invoke(HostService_LookupStudy, &lookup));
  EXPECT_STREQ(Sample::STUDY_CARDIO, id);
  context->Free(id);

  char* configuration = nullptr;
  VantiroPluginRetrieveDynamicString params = { &configuration, nullptr };
  ASSERT_EQ(0, Invoke(HostService_GetConfiguration, &params));
  // An empty object is the default; the configuration set earlier is no longer there.
  EXPECT_STREQ("{}", configuration);
  context->Free(configuration);
}


TEST_F(HostStandInTest, MemoryForOverridesIsCountedAsTheHostsOwn)
{
  // Takes a length and is compared as raw bytes, while AllocateText takes a terminated string. An
  // override can hand out either, and the receiver releases it through the context.
  void* block = host_.Allocate("abc", 3);
  char* text = host_.AllocateText("text");
  EXPECT_EQ(0, memcmp("abc", block, 3));
  EXPECT_STREQ("text", text);
  EXPECT_EQ(2, host_.GetOutstandingAllocations());

  // This counter is static and shared by all hosts, so tests compare it with an earlier reading
  // instead of zero.
  const long invalidBefore = StandInHost::GetInvalidFrees();
  host_.GetContext()->Free(block);
  host_.GetContext()->Free(text);
  EXPECT_EQ(0, host_.GetOutstandingAllocations());
  EXPECT_EQ(invalidBefore, StandInHost::GetInvalidFrees());
}


TEST_F(HostStandInTest, FreeAccountsForEveryAllocation)
{
  // The configuration comes back character for character, the comment included, so it is not
  // parsed and written anew.
  host_.SetConfiguration("{ /* comment */ \"A\": 1 }");

  char* configuration = nullptr;
  VantiroPluginRetrieveDynamicString params = { &configuration, nullptr };
  ASSERT_EQ(0, Invoke(HostService_GetConfiguration, &params));
  EXPECT_STREQ("{ /* comment */ \"A\": 1 }", configuration);
  EXPECT_EQ(1, host_.GetOutstandingAllocations());

  const long invalidBefore = StandInHost::GetInvalidFrees();
  host_.GetContext()->Free(configuration);
  EXPECT_EQ(0, host_.GetOutstandingAllocations());

  host_.GetContext()->Free(configuration);  // released twice: counted, left alone
  char local = 0;
  host_.GetContext()->Free(&local);          // never handed out
  host_.GetContext()->Free(nullptr);
  // Two invalid releases, the repeated one and the local variable; releasing nullptr is allowed
  // and not counted.
  EXPECT_EQ(invalidBefore + 2, StandInHost::GetInvalidFrees());
  // An invalid release must not push the number of open allocations below zero.
  EXPECT_EQ(0, host_.GetOutstandingAllocations());
}


TEST_F(HostStandInTest, LogServicesAreCaptured)
{
  EXPECT_EQ(0, Invoke(HostService_LogError, "an error"));
  EXPECT_EQ(0, Invoke(HostService_LogWarning, "a warning"));
  EXPECT_EQ(0, Invoke(HostService_LogInfo, "an info"));
  // In order: message, plug-in, file, line, category and level, as the checks on logs[3] read them
  // back.
  VantiroPluginLogMessage message = { "structured info", "authorization", "Plugin.cpp", 42, 1, 2 };
  EXPECT_EQ(0, Invoke(HostService_LogMessage, &message));

  const std::vector<LogLine> logs = host_.GetLogs();
  // Stops the test if a line is missing, since the checks below index up to logs[3].
  ASSERT_EQ(4u, logs.size());
  EXPECT_EQ(0u, logs[0].level);
  EXPECT_EQ(1u, logs[1].level);
  EXPECT_EQ(2u, logs[2].level);
  EXPECT_FALSE(logs[2].structured);
  EXPECT_TRUE(logs[3].structured);
  EXPECT_EQ("authorization", logs[3].plugin);
  EXPECT_EQ("Plugin.cpp", logs[3].file);
  EXPECT_EQ(42u, logs[3].line);
  EXPECT_EQ(1u, logs[3].category);
  EXPECT_EQ(2u, logs[3].level);

  // Matches a part of the message: "an info" and "structured info" both contain it, and "warn"
  // below is found in "a warning".
  EXPECT_EQ(2u, host_.CountLogs("info"));
  EXPECT_TRUE(host_.HasLog("warn"));
  EXPECT_EQ((std::vector<std::string>{"an info", "structured info"}), host_.GetLogMessages(VantiroTests::LEVEL_INFO));

  std::vector<std::string> sunk;
  // With a sink set, lines go there instead of into the host's list, so HasLog does not find them.
  // The lambda refers to a local, so nothing may be logged after the test body ends.
  host_.SetLogSink([&sunk](const LogLine& line) { sunk.push_back(line.message); });
  EXPECT_EQ(0, Invoke(HostService_LogInfo, "to the sink"));
  EXPECT_EQ(std::vector<std::string>{"to the sink"}, sunk);
  EXPECT_FALSE(host_.HasLog("to the sink"));

  host_.ClearLogs();
  EXPECT_TRUE(host_.GetLogs().empty());
}


TEST_F(HostStandInTest, UnknownServiceAnswers26)
{
  int dummy = 0;
  EXPECT_EQ(26, Invoke(static_cast<VantiroPluginService>(9999), &dummy));
  // Calls to a service the host does not know are counted like any other.
  EXPECT_EQ(1u, host_.GetServiceCount(static_cast<VantiroPluginService>(9999)));
}


namespace
{
  // Callbacks of a pretend plug-in, registered through the services.
  VantiroPluginContext* echoContext = nullptr;
  // The callbacks are plain functions without a pointer to the test, so what they receive is left
  // in these globals.
  std::vector<std::string> lastGroups;
  std::string lastBody;
  std::string lastHeader;

  // Answers with the URL it was called with, adds error details, and returns 45. That code lets
  // the test tell the callback's result from the HTTP status. echoContext has to be set before the
  // route is called.
  VantiroPluginErrorCode EchoRoute(VantiroPluginRestOutput* output, const char* url,
                                   const VantiroPluginHttpRequest* request)
  {
    // Groups, body and header are copied, because the test reads them after the callback has
    // returned.
    lastGroups.assign(request->groups, request->groups + request->groupsCount);
    lastBody.assign(static_cast<const char*>(request->body), request->bodySize);
    // Anything but exactly one header gives an empty text, so a surplus header would show up in
    // the test.
    lastHeader = request->headersCount == 1 ? std::string(request->headersKeys[0]) + "=" + request->headersValues[0] : "";
    VantiroPluginSetHttpErrorDetails details = { output, "details", 0 };
    VantiroPluginAnswerBuffer answer = { output, url, static_cast<uint32_t>(strlen(url)), "text/plain" };
    echoContext->InvokeService(echoContext, HostService_SetHttpErrorDetails, &details);
    echoContext->InvokeService(echoContext, HostService_AnswerBuffer, &answer);
    return 45;
  }

  // Decides by the presence of headers alone, 1 with at least one and 0 with none; their names and
  // values are not read.
  int32_t RefuseWithoutToken(VantiroPluginHttpMethod, const char*, const char*, uint32_t headersCount,
                             const char* const*, const char* const*, uint32_t, const char* const*, const char* const*)
  {
    return headersCount > 0 ? 1 : 0;
  }

  std::atomic<int> deletions{0};
  std::string lastDeleted;

  // Counts deletions of series only. Other changes, such as those of instances removed along with
  // their series, would pass without a trace here.
  VantiroPluginErrorCode OnChange(VantiroPluginChangeType changeType, VantiroPluginResourceType resourceType,
                                  const char* resourceId)
  {
    if (changeType == VantiroPluginChangeType_Deleted && resourceType == VantiroPluginResourceType_Series)
    {
      deletions++;
      lastDeleted = resourceId;
    }
    return 0;
  }
}


TEST_F(HostStandInTest, RoutesFiltersAndChangeCallbacksAreCalledAsTheHostDoes)
{
  // EchoRoute answers through this pointer, so it is set before any route is called. The deletion
  // counter is a global too and starts from zero here.
  echoContext = host_.GetContext();
  deletions = 0;
  // Without a registered filter the call throws, so it cannot be mistaken for a decision.
  EXPECT_THROW(host_.CallFilter(VantiroPluginHttpMethod_Get, "/studies"), std::logic_error);

  // Three groups, the second optional. For "/echo/abc/rest" they are "abc", nothing and "rest".
  VantiroPluginRestCallbackParams route = { "/echo/([a-z]+)/(x)?(.*)", EchoRoute };
  VantiroPluginIncomingHttpRequestFilterParams filter = { RefuseWithoutToken };
  VantiroPluginOnChangeCallbackParams change = { OnChange };
  ASSERT_EQ(0, Invoke(HostService_RegisterRestCallback, &route));
  ASSERT_EQ(0, Invoke(HostService_RegisterRequestFilter, &filter));
  ASSERT_EQ(0, Invoke(HostService_RegisterChangeCallback, &change));
  EXPECT_EQ(std::vector<std::string>{"/echo/([a-z]+)/(x)?(.*)"}, host_.GetRestRoutes());
  EXPECT_TRUE(host_.HasFilter());
  EXPECT_TRUE(host_.HasChangeCallback());

  EXPECT_EQ(0, host_.CallFilter(VantiroPluginHttpMethod_Get, "/studies"));
  EXPECT_EQ(1, host_.CallFilter(VantiroPluginHttpMethod_Get, "/studies", {{"token", "t"}}));

  RestAnswer answer = host_.CallRoute(VantiroPluginHttpMethod_Post, "/echo/abc/rest", "body", {{"h", "v"}});
  EXPECT_TRUE(answer.routeFound);
  // The callback's own code is reported beside its answer: 45 here, while the status stays 200.
  EXPECT_EQ(45, answer.result);
  EXPECT_TRUE(answer.answered);
  EXPECT_EQ(200, answer.status);
  EXPECT_EQ("/echo/abc/rest", answer.body);
  EXPECT_EQ("text/plain", answer.mimeType);
  EXPECT_TRUE(answer.hasErrorDetails);
  EXPECT_EQ("details", answer.errorDetails);
  // A group that took no part in the match arrives as an empty string. A null pointer would break
  // the copy in EchoRoute, which builds strings from the array.
  EXPECT_EQ((std::vector<std::string>{"abc", "", "rest"}), lastGroups);
  EXPECT_EQ("body", lastBody);
  EXPECT_EQ("h=v", lastHeader);

  EXPECT_FALSE(host_.CallRoute(VantiroPluginHttpMethod_Get, "/echo/ABC/").routeFound);   // full match only
  EXPECT_FALSE(host_.CallRoute(VantiroPluginHttpMethod_Get, "/x/echo/abc/").routeFound);

  // An answer through a handle that is not live is refused.
  VantiroPluginSendHttpStatusCode stale = { reinterpret_cast<VantiroPluginRestOutput*>(&answer), 404 };
  EXPECT_EQ(3, Invoke(HostService_SendHttpStatusCode, &stale));

  // Deleting a series removes its instances and tells the plug-in.
  const BuiltinAnswer deleted = host_.BuiltinRest(VantiroPluginHttpMethod_Delete, "/series/cccc0001");
  EXPECT_EQ(0, deleted.code);
  // One notice for the series itself, as OnChange counts no other level.
  EXPECT_EQ(1, deletions.load());
  EXPECT_EQ("cccc0001", lastDeleted);
  EXPECT_FALSE(host_.GetStore().Exists(Level_Instance, "dddd0001"));
  // The parent study keeps its "Series" member, now an empty list, so the link is removed on both
  // sides.
  EXPECT_EQ(Json::Value(Json::arrayValue), RestJson("/studies/bbbb0001")["Series"]);
  // A second deletion finds nothing and answers 17.
  EXPECT_EQ(17, host_.BuiltinRest(VantiroPluginHttpMethod_Delete, "/series/cccc0001").code);
}


TEST_F(HostStandInTest, LabelsCanBeEditedThroughTheBuiltinApi)
{
  // PUT adds the label, GET tells with 0 or 17 whether it is set, and DELETE takes it away. The
  // new label also appears in the list of the whole store.
  EXPECT_EQ(0, host_.BuiltinRest(VantiroPluginHttpMethod_Put, "/patients/aaaa0001/labels/vip").code);
  EXPECT_EQ(0, host_.BuiltinRest(VantiroPluginHttpMethod_Get, "/patients/aaaa0001/labels/vip").code);
  EXPECT_EQ(Array({"vip"}), RestJson("/patients/aaaa0001")["Labels"]);
  EXPECT_EQ(Array({"cardio", "neuro", "vip"}), RestJson("/tools/labels"));

  EXPECT_EQ(0, host_.BuiltinRest(VantiroPluginHttpMethod_Delete, "/patients/aaaa0001/labels/vip").code);
  EXPECT_EQ(17, host_.BuiltinRest(VantiroPluginHttpMethod_Get, "/patients/aaaa0001/labels/vip").code);
  // A label cannot be put on a patient that does not exist; the request does not create one.
  EXPECT_EQ(17, host_.BuiltinRest(VantiroPluginHttpMethod_Put, "/patients/ffff/labels/vip").code);
}


TEST_F(HostStandInTest, ServicesAreSafeFromManyThreads)
{
  host_.SetUriRecords(true);
  std::vector<std::thread> threads;
  // The threads only count failures, and the check is made after all of them are joined.
  std::atomic<int> failures{0};
  for (int t = 0; t < 16; t++)
  {
    threads.emplace_back([this, &failures]() {
      for (int i = 0; i < 200; i++)
      {
        std::string body;
        // Looks for the study's UID in the text, so a mixed-up or truncated answer counts as a
        // failure even when the code is 0.
        if (Rest(body, "/studies/bbbb0002") != 0 || body.find("1.2.3.2") == std::string::npos)
        {
          failures++;
        }
        Invoke(HostService_LogInfo, "line");
      }
    });
  }
  for (std::thread& thread : threads)
  {
    thread.join();
  }
  EXPECT_EQ(0, failures.load());
  // 16 threads with 200 rounds each make 3200, for the requests and the log lines alike; a lost
  // update would give less.
  EXPECT_EQ(3200u, host_.GetRestGetCount("/studies/bbbb0002"));
  EXPECT_EQ(3200u, host_.CountLogs("line"));
}


TEST(DicomStore, AddRefusesDuplicatesAndOrphans)
{
  DicomStore store;
  store.AddPatient("aa", "P");
  // The identifier alone decides, so "aa" is refused although the PatientID differs.
  EXPECT_THROW(store.AddPatient("aa", "Q"), std::invalid_argument);
  EXPECT_THROW(store.AddStudy("bb", "ff", "1.2"), std::invalid_argument);
  // A refused study leaves nothing behind in the store.
  EXPECT_FALSE(store.Exists(Level_Study, "bb"));
}


TEST(DicomStore, AnEmptyUidLeavesTheTagOut)
{
  DicomStore store;
  store.AddPatient("aa", "P");
  store.AddStudy("bb", "aa", "");

  Json::Value study;
  ASSERT_TRUE(store.GetResourceJson(study, Level_Study, "bb"));
  EXPECT_TRUE(study["MainDicomTags"].isObject());
  EXPECT_FALSE(study["MainDicomTags"].isMember("StudyInstanceUID"));
  // An empty text never matches, not even the study that was added with an empty UID.
  EXPECT_TRUE(store.LookupUid(Level_Study, "").empty());
}


TEST(DicomStore, LoadJsonBuildsTheHierarchy)
{
  // One resource per level. The UIDs stand beside "MainDicomTags" in this form, and loading puts
  // them among the tags, as the check of "StudyInstanceUID" below shows.
  const Json::Value data = VantiroTests::ParseJson(R"({"Patients": [{"ID": "aa", "PatientID": "P", "Labels": ["x"],
    "Studies": [{"ID": "bb", "StudyInstanceUID": "1.2", "MainDicomTags": {"StudyDate": "20200101"},
      "Series": [{"ID": "cc", "SeriesInstanceUID": "1.2.3",
        "Instances": [{"ID": "dd", "SOPInstanceUID": "1.2.3.4"}]}]}]}]})");

  DicomStore store;
  store.LoadJson(data);

  DicomStore::Resource study;
  ASSERT_TRUE(store.Get(study, Level_Study, "bb"));
  EXPECT_EQ("aa", study.parent);
  EXPECT_EQ(std::vector<std::string>{"cc"}, study.children);
  EXPECT_EQ("20200101", study.mainDicomTags["StudyDate"].asString());
  EXPECT_EQ("1.2", study.mainDicomTags["StudyInstanceUID"].asString());
  EXPECT_EQ(std::vector<std::string>{"dd"}, store.LookupUid(Level_Instance, "1.2.3.4"));
  EXPECT_EQ(std::set<std::string>{"x"}, store.GetAllLabels());

  // Removing the patient takes everything beneath it along, down to the instance three levels
  // below.
  EXPECT_TRUE(store.Remove(Level_Patient, "aa"));
  EXPECT_TRUE(store.List(Level_Instance).empty());
}


TEST_F(HostStandInTest, FindPagesAndExpands)
{
  // Of the four studies the first is skipped and the next two are taken. "Query" may be left out
  // and then matches everything.
  EXPECT_EQ(Array({"bbbb0002", "bbbb0003"}), Find(R"({"Level": "Study", "Since": 1, "Limit": 2})"));

  const Json::Value expanded = Find(R"({"Level": "Series", "Query": {"SeriesInstanceUID": "1.2.3.2.1"}, "Expand": true})");
  ASSERT_EQ(1u, expanded.size());
  // With "Expand" the entries are whole resources instead of identifiers.
  EXPECT_EQ("bbbb0002", expanded[0]["ParentStudy"].asString());

  // The bare argument, without a value, is enough to expand a list.
  EXPECT_EQ(2u, RestJson("/patients?expand").size());
  EXPECT_EQ("Patient", RestJson("/patients?expand")[1]["Type"].asString());
}


TEST(StandInHostLoading, LibrariesWithoutTheEntryPointsAreRefused)
{
  StandInHost host;
  // Calls that need a loaded plug-in throw logic_error, while a library that cannot be used throws
  // runtime_error.
  EXPECT_THROW(host.Initialize(), std::logic_error);
  EXPECT_THROW(host.LoadPlugin("/nonexistent/libnothing.so"), std::runtime_error);
  // This library exists and can be opened, so the refusal comes from the plug-in functions it does
  // not export. The failed attempts leave the host without a plug-in, as the last check shows.
  EXPECT_THROW(host.LoadPlugin("libm.so.6"), std::runtime_error);
  EXPECT_THROW(host.GetPluginName(), std::logic_error);
}
