// The web-service traffic of the real library for repeated and concurrent
// requests: a resource token that is no user token costs one profile
// exchange per "RefusedProfileDuration", and identical cold requests at the
// same time ask the service once.

#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/TestConfiguration.h"
#include "Tests/Support/TestWebService.h"

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using VantiroTests::TestAnswer;
using VantiroTests::TestWebService;

namespace
{
  class CachedServiceTest : public PluginTest
  {
  protected:
    TestWebService service_;

    void Start(const Json::Value& extra = Json::objectValue)
    {
      FillSample();

      StartPlugin(VantiroTests::MakeConfiguration(service_.GetRootUrl(), extra));
    }

    void TearDown() override
    {
      PluginTest::TearDown();
      service_.Stop();
    }

    int32_t RequestStudy(const std::string& token)
    {
      return Host().CallFilter(VantiroPluginHttpMethod_Get, std::string("/studies/") + Sample::STUDY_CARDIO,
                               { { "token", token } });
    }
  };
}


TEST_F(CachedServiceTest, AResourceTokenAsksForAProfileOnceAndIsThenDecidedFromTheCaches)
{
  Start();
  service_.AddUserProfile("user", "doctor", { "view" }, { "*" }, 60);  // any other token is answered 401
  service_.AddGrantedToken("resource", 60);

  ASSERT_EQ(1, RequestStudy("resource"));
  const size_t validations = service_.CountRequests(TestWebService::TOKEN_VALIDATION_PATH);
  EXPECT_GE(validations, 1u);

  for (int i = 0; i < 4; i++)
  {
    EXPECT_EQ(1, RequestStudy("resource"));
  }

  EXPECT_EQ(1u, service_.CountRequests(TestWebService::USER_PROFILE_PATH));
  EXPECT_EQ(validations, service_.CountRequests(TestWebService::TOKEN_VALIDATION_PATH));

  // The same decisions as when each request asked: each is logged the same way
  EXPECT_EQ(5u, Host().CountLogs("based on the HTTP header 'token' required to match"));
}


TEST_F(CachedServiceTest, WithoutRememberingRefusalsEachRequestAsksForTheProfile)
{
  Json::Value options;
  options["RefusedProfileDuration"] = 0;
  Start(options);
  service_.AddUserProfile("user", "doctor", { "view" }, { "*" }, 60);
  service_.AddGrantedToken("resource", 60);

  for (int i = 0; i < 3; i++)
  {
    EXPECT_EQ(1, RequestStudy("resource"));
  }

  EXPECT_EQ(3u, service_.CountRequests(TestWebService::USER_PROFILE_PATH));
}


TEST_F(CachedServiceTest, IdenticalColdRequestsAtTheSameTimeAskTheServiceOnce)
{
  const int REQUESTS = 8;
  std::atomic<int> started(0);
  Start();
  service_.SetHandler("POST", TestWebService::USER_PROFILE_PATH, [&started] (const VantiroTests::RecordedRequest&)
  {
    // Once every request has started (however long their threads took to start), and a second
    // later, by when they have joined the first exchange
    for (int i = 0; i < 30000 && started < REQUESTS; i++)
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return TestAnswer::FromJson(TestWebService::MakeProfileAnswer("doctor", { "view" }, { "*" }, 60));
  });

  std::vector<std::future<int32_t> > decisions;
  for (int i = 0; i < REQUESTS; i++)
  {
    decisions.push_back(std::async(std::launch::async, [this, &started] { started++; return RequestStudy("viewer"); }));
  }

  for (std::future<int32_t>& decision : decisions)
  {
    EXPECT_EQ(1, decision.get());
  }

  EXPECT_EQ(1u, service_.CountRequests(TestWebService::USER_PROFILE_PATH));
}
