// Label changes made through this server are seen by the next request: the
// real library in the stand-in host, a real web service on 127.0.0.1. A
// request is "served" as the host serves it: the filter first, then, when it
// lets the request through, the host's built-in REST API.

#include "Tests/Support/Gate.h"
#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/TestConfiguration.h"
#include "Tests/Support/TestWebService.h"

#include <json/value.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

using HostStandIn::Level_Study;
using VantiroTests::TestWebService;

namespace
{
  using namespace Methods;

  const char* const ADMIN = "admin-token";     // "all", labels "*"
  const char* const CARDIO = "cardio-token";   // "all", label "cardio"

  std::string Study(const char* id) { return std::string("/studies/") + id; }

  std::string Label(const char* study, const char* label)
  {
    return Study(study) + "/labels/" + label;
  }

  class LabelChangeTest : public PluginTest
  {
  protected:
    TestWebService service_;

    void SetUp() override
    {
      FillSample();
      service_.AddUserProfile(ADMIN, "admin", { "all" }, { "*" });
      service_.AddUserProfile(CARDIO, "cardio", { "all" }, { "cardio" });
    }

    void Start(const std::string& extraMembers = "")
    {
      Json::Value section = VantiroTests::ServiceSection(service_.GetRootUrl());
      section["CheckedLevel"] = "study";
      if (!extraMembers.empty())
      {
        section = VantiroTests::WithMembers(section, VantiroTests::ParseJson(extraMembers));
      }
      StartPlugin(VantiroTests::HostConfiguration(section));
    }

    int32_t Filter(VantiroPluginHttpMethod method, const std::string& uri, const char* token)
    {
      return Host().CallFilter(method, uri, { { "token", token } });
    }

    /** The filter's answer; the host serves what it lets through. */
    int32_t Serve(VantiroPluginHttpMethod method, const std::string& uri, const char* token)
    {
      const int32_t served = Filter(method, uri, token);
      if (served == 1)
      {
        EXPECT_EQ(0, Host().BuiltinRest(method, uri).code) << uri;
      }
      return served;
    }
  };
}


TEST_F(LabelChangeTest, AChangeMadeThroughThisServerDecidesTheNextRequest)
{
  struct Case
  {
    const char* name;
    const char* study;                       // read by the cardiology user before and after
    std::function<void()> change;
    int32_t before;
    int32_t after;
  };

  const Case cases[] = {
    { "a removed label stops granting", Sample::STUDY_CARDIO,
      [this] { Serve(DELETE, Label(Sample::STUDY_CARDIO, "cardio"), ADMIN); }, 1, 0 },
    { "an added label grants", Sample::STUDY_NEURO,
      [this] { Serve(PUT, Label(Sample::STUDY_NEURO, "cardio"), ADMIN); }, 0, 1 },
    { "a path with empty segments names the same resource", Sample::STUDY_BOTH,
      [this] {
        ASSERT_EQ(1, Filter(DELETE, std::string("//studies//") + Sample::STUDY_BOTH + "/labels/cardio", ADMIN));
        ASSERT_EQ(0, Host().BuiltinRest(DELETE, Label(Sample::STUDY_BOTH, "cardio")).code);   // as the host routes it
      }, 1, 0 },
    { "a bulk change counts for every resource", Sample::STUDY_NEURO,
      [this] {
        ASSERT_EQ(1, Filter(POST, "/tools/bulk-modify", ADMIN));
        plugin_.GetStore().RemoveLabel(Level_Study, Sample::STUDY_NEURO, "cardio");   // as the host serves it
      }, 1, 0 },
  };

  // The default rules give the bulk routes to no user
  ASSERT_NO_FATAL_FAILURE(Start(R"({"Permissions": [
    ["get", "^/studies/([a-f0-9-]+)$", "all"],
    ["put", "^/studies/([a-f0-9-]+)/labels/(.*)$", "all"],
    ["delete", "^/studies/([a-f0-9-]+)/labels/(.*)$", "all"],
    ["post", "^/tools/bulk-modify$", "all"]]})"));
  for (const Case& c : cases)
  {
    EXPECT_EQ(c.before, Filter(GET, Study(c.study), CARDIO)) << c.name;   // the labels are now cached
    c.change();
    EXPECT_EQ(c.after, Filter(GET, Study(c.study), CARDIO)) << c.name;
    EXPECT_EQ(c.after, Filter(GET, Study(c.study), CARDIO)) << c.name << ", once more";
  }
}


TEST_F(LabelChangeTest, ARefusedChangeAndAChangeBehindThePluginsBackKeepTheCachedLabels)
{
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string study = Study(Sample::STUDY_CARDIO);
  ASSERT_EQ(1, Filter(GET, study, CARDIO));

  // Refused by the filter, so never served: the study is not read again
  Host().SetUriRecords(true);
  EXPECT_EQ(0, Filter(DELETE, Label(Sample::STUDY_CARDIO, "cardio"), "unknown-token"));
  EXPECT_EQ(1, Filter(GET, study, CARDIO));
  EXPECT_EQ(0u, Host().GetRestGetCount(study));

  // Behind the plug-in's back, the labels are kept for their validity
  plugin_.GetStore().RemoveLabel(Level_Study, Sample::STUDY_CARDIO, "cardio");
  EXPECT_EQ(1, Filter(GET, study, CARDIO));
}


TEST_F(LabelChangeTest, WithoutValidityAChangeBehindThePluginsBackIsSeenAtOnce)
{
  ASSERT_NO_FATAL_FAILURE(Start(R"({"LabelsValidity": 0})"));
  const std::string study = Study(Sample::STUDY_CARDIO);
  ASSERT_EQ(1, Filter(GET, study, CARDIO));

  plugin_.GetStore().RemoveLabel(Level_Study, Sample::STUDY_CARDIO, "cardio");
  EXPECT_EQ(0, Filter(GET, study, CARDIO));
  EXPECT_FALSE(Host().HasLog("the option \"LabelsValidity\""));   // a known option
}


TEST_F(LabelChangeTest, ALabelReadWhileTheChangeIsServedIsNotKept)
{
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string study = Study(Sample::STUDY_CARDIO);

  // The first read of the study gives its labels from before the change, and is held until the
  // change has been served
  Gate read, changed;
  std::atomic<bool> held(false);
  Host().SetServiceOverride(HostService_RestApiGet, [&](VantiroPluginService service, const void* params) {
    const VantiroPluginErrorCode code = Host().ServeDefault(service, params);
    const VantiroPluginRestApiGet* get = static_cast<const VantiroPluginRestApiGet*>(params);
    if (study == get->uri &&
        !held.exchange(true))
    {
      read.Open();
      changed.Wait();
    }
    return code;
  });

  // Which labels the request that overlaps the change is judged on is its own affair
  std::thread reader([&] { Filter(GET, study, CARDIO); });
  read.Wait();
  Serve(DELETE, Label(Sample::STUDY_CARDIO, "cardio"), ADMIN);
  changed.Open();
  reader.join();

  EXPECT_EQ(0, Filter(GET, study, CARDIO));
  Host().SetServiceOverride(HostService_RestApiGet, nullptr);
}
