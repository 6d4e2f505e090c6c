// The real library against an authorization web service that fails or
// misbehaves in every way we can make a loopback server misbehave. In every
// case the filter refuses, the failure is logged, nothing crashes, and the
// first request after the service recovers is decided normally.

#include "HostStandIn/ExclusivePort.h"
#include "Tests/Support/Gate.h"
#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/TestConfiguration.h"
#include "Tests/Support/TestWebService.h"

#include <httplib.h>
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using HostStandIn::Pairs;
using VantiroTests::TestAnswer;
using VantiroTests::TestWebService;

namespace
{
  // The error code of bad credentials, which the host answers 401.
  const VantiroPluginErrorCode BAD_CREDENTIALS = 29;

  using VantiroTests::LEVEL_ERROR;
  using VantiroTests::LEVEL_WARNING;
  using VantiroTests::LEVEL_INFO;

  // A short fail-fast time, so that the tests see the service back soon.
  const unsigned int FAIL_FAST_SECONDS = 1;

  void WaitForFailFastToRunOut()
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(FAIL_FAST_SECONDS * 1000 + 100));
  }

  enum Fault
  {
    Fault_Refused,        // nothing listens on the port
    Fault_NeverAnswers,   // accepts the request and holds it
    Fault_Status500,
    Fault_Status401,
    Fault_NotJson,
    Fault_Truncated,
    Fault_WrongTypes,
    Fault_VeryLarge       // 32 MiB of a JSON value of the wrong kind
  };

  enum Path
  {
    Path_ResourceToken,   // resource-token validation decides
    Path_UserProfile      // the user's profile decides
  };

  struct Case
  {
    Fault fault;
    Path path;
  };

  const char* FaultName(Fault fault)
  {
    switch (fault)
    {
      case Fault_Refused: return "Refused";
      case Fault_NeverAnswers: return "NeverAnswers";
      case Fault_Status500: return "Status500";
      case Fault_Status401: return "Status401";
      case Fault_NotJson: return "NotJson";
      case Fault_Truncated: return "Truncated";
      case Fault_WrongTypes: return "WrongTypes";
      case Fault_VeryLarge: return "VeryLarge";
    }
    return "?";
  }


  void PrintTo(const Case& c, std::ostream* os)
  {
    *os << FaultName(c.fault) << (c.path == Path_ResourceToken ? " on resource-token validation" : " on the user profile");
  }


  std::string CaseName(const ::testing::TestParamInfo<Case>& info)
  {
    return std::string(FaultName(info.param.fault)) +
      (info.param.path == Path_ResourceToken ? "_ResourceToken" : "_UserProfile");
  }


  const char* ServicePath(Path path)
  {
    return path == Path_ResourceToken ? TestWebService::TOKEN_VALIDATION_PATH : TestWebService::USER_PROFILE_PATH;
  }


  // What a sound service answers: every token grants, every profile may view everything.
  TestAnswer GoodAnswer(Path path)
  {
    Json::Value answer;
    if (path == Path_ResourceToken)
    {
      answer["granted"] = true;
      answer["validity"] = 0;  // nothing cached: each request asks again
    }
    else
    {
      answer = TestWebService::MakeProfileAnswer("doctor", { "view" }, { "*" }, 0);
    }
    return TestAnswer::FromJson(answer);
  }


  TestAnswer BadAnswer(Fault fault, Path path)
  {
    switch (fault)
    {
      case Fault_Status500:
        return TestAnswer::FromText(500, "internal failure");

      case Fault_Status401:
        return TestAnswer::FromJson(Json::Value("who are you?"), 401);

      case Fault_NotJson:
        return TestAnswer::FromText(200, "<html><body>Welcome to nginx!</body></html>", "text/html");

      case Fault_Truncated:
        return TestAnswer::FromText(200, path == Path_ResourceToken ?
                                    R"({"granted": true, "valid)" :
                                    R"({"name": "doctor", "permissions": ["view"], "authorized-labels": ["*)",
                                    "application/json");

      case Fault_WrongTypes:
      {
        Json::Value answer;
        if (path == Path_ResourceToken)
        {
          answer["granted"] = "true";
          answer["validity"] = "60";
        }
        else
        {
          answer["name"] = 42;
          answer["permissions"] = "view";
          answer["authorized-labels"] = Json::objectValue;
          answer["validity"] = 60;
        }
        return TestAnswer::FromJson(answer);
      }

      case Fault_VeryLarge:
        return TestAnswer::FromText(200, "\"" + std::string(32 * 1024 * 1024, 'x') + "\"", "application/json");

      default:
        throw std::logic_error("not an answer");
    }
  }


  /** A server on a given port of 127.0.0.1 that answers soundly: the service
   *  coming back where the plug-in expects it after a refusal. */
  class ServiceOnPort
  {
  public:
    typedef std::function<TestAnswer(const std::string& method, const std::string& path)> Answers;

  private:
    httplib::Server server_;
    std::thread thread_;

  public:
    ServiceOnPort(int port, const Answers& answers)
    {
      const httplib::Server::Handler handler = [answers] (const httplib::Request& request, httplib::Response& response)
      {
        const TestAnswer answer = answers(request.method, request.path);
        response.status = answer.status;
        response.set_content(answer.body, answer.contentType.c_str());
      };
      server_.Get(".*", handler);
      server_.Post(".*", handler);
      server_.Put(".*", handler);
      HostStandIn::ListenExclusively(server_);

      if (!server_.bind_to_port("127.0.0.1", port))
      {
        throw std::runtime_error("cannot bind the port again");
      }

      // Bound and listening already: a connection waits in the backlog until the loop runs.
      thread_ = std::thread([this] { server_.listen_after_bind(); });
    }

    ~ServiceOnPort()
    {
      server_.stop();
      thread_.join();
    }
  };


  class FaultInjectionTest : public PluginTest, public ::testing::WithParamInterface<Case>
  {
  protected:
    TestWebService service_;
    std::unique_ptr<ServiceOnPort> restarted_;
    bool broken_ = false;

    void SetUp() override
    {
      FillSample();

      Json::Value section;
      section["TokenHttpHeaders"] = VantiroTests::Strings({ "token" });
      section["WebServiceFailFastDuration"] = FAIL_FAST_SECONDS;
      if (GetParam().path == Path_ResourceToken)
      {
        section["WebServiceTokenValidationUrl"] = service_.GetTokenValidationUrl();
      }
      else
      {
        section["WebServiceUserProfileUrl"] = service_.GetUserProfileUrl();
      }
      StartPlugin(VantiroTests::HostConfiguration(section));
    }

    void TearDown() override
    {
      PluginTest::TearDown();
      service_.Stop();
      restarted_.reset();
    }

    /** A profile with validity 0 is kept without expiry: each phase uses a token of its own. */
    int32_t Request(const std::string& token)
    {
      return Host().CallFilter(VantiroPluginHttpMethod_Get, std::string("/studies/") + Sample::STUDY_CARDIO,
                               { { "token", token } });
    }

    /** Makes the service misbehave from now on. */
    void Break()
    {
      const Case& c = GetParam();
      switch (c.fault)
      {
        case Fault_Refused:
          service_.Stop();   // and holds the port until Repair()
          broken_ = true;
          break;

        case Fault_NeverAnswers:
          service_.SetNeverAnswer("POST", ServicePath(c.path));
          broken_ = true;
          break;

        default:
          service_.SetAnswer("POST", ServicePath(c.path), BadAnswer(c.fault, c.path));
          break;
      }
    }

    /** The service is sound (again), at the same URL. After a transport failure,
     *  the exchanges fail at once until the fail-fast time has run out. */
    void Repair()
    {
      const Case& c = GetParam();
      if (broken_)
      {
        WaitForFailFastToRunOut();
      }

      if (c.fault == Fault_Refused && broken_)
      {
        const Path path = c.path;
        service_.ReleasePort();
        restarted_.reset(new ServiceOnPort(service_.GetPort(), [path] (const std::string&, const std::string&)
        {
          return GoodAnswer(path);
        }));
      }
      else
      {
        service_.SetAnswer("POST", ServicePath(c.path), GoodAnswer(c.path));
      }
    }
  };
}


TEST_P(FaultInjectionTest, RefusesLogsTheFailureAndDecidesNormallyOnceTheServiceRecovers)
{
  const Case& c = GetParam();

  Repair();
  ASSERT_EQ(1, Request("before")) << "the sound service grants";

  Break();
  Host().ClearLogs();

  // On a thread of its own, as the host's HTTP threads call the filter: the
  // call must come back (after the client's timeout, for a silent service).
  std::future<int32_t> decision = std::async(std::launch::async, [this] { return Request("during"); });
  ASSERT_EQ(std::future_status::ready, decision.wait_for(std::chrono::seconds(60)))
    << "the filter never released the host's thread";
  EXPECT_EQ(0, decision.get());

  const std::vector<std::string> errors = Host().GetLogMessages(LEVEL_ERROR);
  std::string all;
  for (const std::string& error : errors)
  {
    all += "\n  " + error;
  }

  // The failure of the exchange is logged once. When resource-token
  // validation fails, the filter also logs the error that made it refuse.
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(c.path == Path_ResourceToken ? 2u : 1u, errors.size()) << all;
  std::cout << FaultName(c.fault) << (c.path == Path_ResourceToken ? " (resource token)" : " (user profile)")
            << ": refused;" << all << std::endl;

  if (c.fault == Fault_NeverAnswers)
  {
    EXPECT_NE(std::string::npos, all.find("Timeout")) << all;
  }

  Repair();
  Host().ClearLogs();
  EXPECT_EQ(1, Request("after")) << "decided normally once the service is back";
  EXPECT_TRUE(Host().GetLogMessages(LEVEL_ERROR).empty());
}


class ProfileRouteFaultTest : public FaultInjectionTest
{
};


TEST_P(ProfileRouteFaultTest, RefusesAsBadCredentialsWhileTheServiceFailsAndAnswersOnceItRecovers)
{
  Break();
  const HostStandIn::RestAnswer answer = Host().CallRoute(VantiroPluginHttpMethod_Get, "/auth/user/profile",
                                                          "", { { "token", "during" } });
  EXPECT_TRUE(answer.routeFound);
  EXPECT_EQ(BAD_CREDENTIALS, answer.result);  // the host answers 401
  EXPECT_FALSE(answer.answered);

  Repair();
  const HostStandIn::RestAnswer recovered = Host().CallRoute(VantiroPluginHttpMethod_Get, "/auth/user/profile",
                                                             "", { { "token", "after" } });
  EXPECT_TRUE(recovered.answered);
  EXPECT_NE(std::string::npos, recovered.body.find("doctor"));
}


INSTANTIATE_TEST_SUITE_P(
  Faults, FaultInjectionTest,
  ::testing::Values(Case{ Fault_Refused, Path_ResourceToken }, Case{ Fault_Refused, Path_UserProfile },
                    Case{ Fault_NeverAnswers, Path_ResourceToken }, Case{ Fault_NeverAnswers, Path_UserProfile },
                    Case{ Fault_Status500, Path_ResourceToken }, Case{ Fault_Status500, Path_UserProfile },
                    Case{ Fault_Status401, Path_ResourceToken }, Case{ Fault_Status401, Path_UserProfile },
                    Case{ Fault_NotJson, Path_ResourceToken }, Case{ Fault_NotJson, Path_UserProfile },
                    Case{ Fault_Truncated, Path_ResourceToken }, Case{ Fault_Truncated, Path_UserProfile },
                    Case{ Fault_WrongTypes, Path_ResourceToken }, Case{ Fault_WrongTypes, Path_UserProfile },
                    Case{ Fault_VeryLarge, Path_ResourceToken }, Case{ Fault_VeryLarge, Path_UserProfile }),
  CaseName);


// The silent service is left to the filter's case: ten seconds are enough once.
INSTANTIATE_TEST_SUITE_P(
  Faults, ProfileRouteFaultTest,
  ::testing::Values(Case{ Fault_Refused, Path_UserProfile }, Case{ Fault_Status500, Path_UserProfile },
                    Case{ Fault_Status401, Path_UserProfile }, Case{ Fault_NotJson, Path_UserProfile },
                    Case{ Fault_Truncated, Path_UserProfile }, Case{ Fault_WrongTypes, Path_UserProfile },
                    Case{ Fault_VeryLarge, Path_UserProfile }),
  CaseName);


namespace
{
  // Sound answers of the five URLs under a root, by method and path.
  TestAnswer GoodRouteAnswer(const std::string& method, const std::string& path)
  {
    if (path == TestWebService::USER_PROFILE_PATH)
    {
      return TestAnswer::FromJson(TestWebService::MakeProfileAnswer("doctor", { "view" }, { "cardio" }, 0));
    }
    else if (path == TestWebService::TOKEN_DECODER_PATH)
    {
      Json::Value answer;
      answer["redirect-url"] = "http://viewer/open";
      return TestAnswer::FromJson(answer);
    }
    else if (path.compare(0, 8, "/tokens/") == 0)
    {
      Json::Value answer;
      answer["token"] = "created";
      answer["url"] = "http://viewer/share";
      return TestAnswer::FromJson(answer);
    }
    else if (path == TestWebService::SETTINGS_ROLES_PATH)
    {
      Json::Value answer;
      answer["roles"] = Json::objectValue;
      return TestAnswer::FromJson(answer);
    }
    else
    {
      return TestAnswer::FromText(404, "");
    }
  }


  struct RouteCall
  {
    VantiroPluginHttpMethod method;
    const char* uri;
    const char* body;
  };

  const RouteCall ROUTE_CALLS[] = {
    { VantiroPluginHttpMethod_Get, "/auth/user/profile", "" },
    { VantiroPluginHttpMethod_Get, "/tools/labels", "" },
    // no resource: listed resources are checked against the caller first, which needs the service too
    { VantiroPluginHttpMethod_Put, "/auth/tokens/viewer-instant-link", R"({"Resources": []})" },
    { VantiroPluginHttpMethod_Post, "/auth/tokens/decode", R"({"TokenKey": "token", "TokenValue": "t"})" },
    { VantiroPluginHttpMethod_Get, "/auth/settings/roles", "" },
    { VantiroPluginHttpMethod_Put, "/auth/settings/roles", R"({"roles": {}})" },
  };


  class RouteFaultTest : public PluginTest, public ::testing::WithParamInterface<Fault>
  {
  protected:
    TestWebService service_;
    std::unique_ptr<ServiceOnPort> restarted_;

    void SetUp() override
    {
      FillSample();

      Json::Value section = VantiroTests::ServiceSection(service_.GetRootUrl());
      section["WebServiceFailFastDuration"] = FAIL_FAST_SECONDS;
      StartPlugin(VantiroTests::HostConfiguration(section));
    }

    void TearDown() override
    {
      PluginTest::TearDown();
      service_.Stop();
      restarted_.reset();
    }

    void Serve(const std::function<TestAnswer(const std::string&, const std::string&)>& answers)
    {
      service_.SetHandler("GET", "/*", [answers] (const VantiroTests::RecordedRequest& r) { return answers(r.method, r.path); });
      service_.SetHandler("POST", "/*", [answers] (const VantiroTests::RecordedRequest& r) { return answers(r.method, r.path); });
      service_.SetHandler("PUT", "/*", [answers] (const VantiroTests::RecordedRequest& r) { return answers(r.method, r.path); });
    }

    HostStandIn::RestAnswer Call(const RouteCall& call, const std::string& token)
    {
      return Host().CallRoute(call.method, call.uri, call.body, { { "token", token } });
    }
  };
}


// What each route answers while the service fails (none of them may pass a
// failure off as an answer), and that each answers again once it is back.
TEST_P(RouteFaultTest, EachRouteGivesItsErrorAnswerWhileTheServiceFails)
{
  const Fault fault = GetParam();
  if (fault == Fault_Refused)
  {
    service_.Stop();   // and holds the port until the repair
  }
  else
  {
    Serve([fault] (const std::string& method, const std::string& path)
    {
      return BadAnswer(fault, path == TestWebService::TOKEN_VALIDATION_PATH ? Path_ResourceToken : Path_UserProfile);
    });
  }

  std::string report;
  for (const RouteCall& call : ROUTE_CALLS)
  {
    const HostStandIn::RestAnswer answer = Call(call, "during");
    const std::string what = std::string(call.method == VantiroPluginHttpMethod_Get ? "GET " :
                                         call.method == VantiroPluginHttpMethod_Put ? "PUT " : "POST ") + call.uri;
    EXPECT_TRUE(answer.routeFound) << what;

    if (std::string(call.uri) == "/tools/labels")
    {
      EXPECT_EQ(VantiroPluginErrorCode_ForbiddenAccess, answer.result) << what;  // no profile
      EXPECT_FALSE(answer.answered) << what;
    }
    else if (std::string(call.uri) == "/auth/settings/roles" && call.method == VantiroPluginHttpMethod_Get)
    {
      EXPECT_EQ(0, answer.result) << what;
      EXPECT_TRUE(answer.answered) << what;
      EXPECT_EQ("null", answer.body.substr(0, 4)) << what;
    }
    else if (std::string(call.uri) == "/auth/settings/roles")
    {
      EXPECT_EQ(VantiroPluginErrorCode_InternalError, answer.result) << what;
      EXPECT_FALSE(answer.answered) << what;
    }
    else if (std::string(call.uri) == "/auth/user/profile")
    {
      EXPECT_EQ(BAD_CREDENTIALS, answer.result) << what;  // the host answers 401
      EXPECT_FALSE(answer.answered) << what;
    }
    else
    {
      EXPECT_EQ(0, answer.result) << what;
      EXPECT_TRUE(answer.answered) << what;
      EXPECT_EQ(502, answer.status) << what;
    }

    report += "\n  " + what + " -> " + (answer.answered ? "answered " + answer.body.substr(0, 20) :
                                        "error " + std::to_string(answer.result));
  }
  std::cout << FaultName(fault) << ":" << report << std::endl;

  if (fault == Fault_Refused)
  {
    WaitForFailFastToRunOut();
    service_.ReleasePort();
    restarted_.reset(new ServiceOnPort(service_.GetPort(), GoodRouteAnswer));
  }
  else
  {
    Serve(GoodRouteAnswer);
  }

  for (const RouteCall& call : ROUTE_CALLS)
  {
    const HostStandIn::RestAnswer answer = Call(call, "after");
    EXPECT_EQ(0, answer.result) << call.uri;
    EXPECT_TRUE(answer.answered) << call.uri;
  }
}


// Failures of the exchange itself. A JSON answer of another shape is no
// failure for creation, decoding and the roles: missing members read as empty
// and the roles are passed back whole. The silent service is left to the
// filter's cases: ten seconds are enough once.
INSTANTIATE_TEST_SUITE_P(
  Faults, RouteFaultTest,
  ::testing::Values(Fault_Refused, Fault_Status500, Fault_Status401, Fault_NotJson, Fault_Truncated),
  [] (const ::testing::TestParamInfo<Fault>& info) { return std::string(FaultName(info.param)); });



namespace
{

  // "WebServiceTimeout": every exchange with the silent service lasts this long.
  const int TIMEOUT_SECONDS = 1;


  /** A web service that holds every profile and validation request, until it
   *  is repaired; the plug-in asks it for user profiles and resource tokens. */
  class HangingServiceTest : public PluginTest
  {
  protected:
    Gate gate_;
    TestWebService service_;

    void StartPlugin(unsigned int failFastSeconds, const std::vector<std::string>& tokenHeaders)
    {
      FillSample();

      Json::Value section;
      section["WebServiceRootUrl"] = service_.GetRootUrl();
      section["WebServiceFailFastDuration"] = failFastSeconds;
      section["WebServiceTimeout"] = TIMEOUT_SECONDS;
      section["UncheckedFolders"] = Json::arrayValue;
      section["UncheckedFolders"].append("/app/");
      section["TokenHttpHeaders"] = Json::arrayValue;
      for (const std::string& header : tokenHeaders)
      {
        section["TokenHttpHeaders"].append(header);
      }
      PluginTest::StartPlugin(VantiroTests::HostConfiguration(section));
    }

    void Hang()
    {
      const VantiroTests::TestHandler hang = [this] (const VantiroTests::RecordedRequest&)
      {
        gate_.Wait();
        return TestAnswer::FromText(503, "too late");
      };
      service_.SetHandler("POST", TestWebService::USER_PROFILE_PATH, hang);
      service_.SetHandler("POST", TestWebService::TOKEN_VALIDATION_PATH, hang);
    }

    /** The held requests go and the service answers soundly again. */
    void Repair()
    {
      gate_.Open();
      service_.AddUserProfile("after", "doctor", { "view" }, { "*" }, 60);
      service_.AnswerTokenValidation(false, 0);
    }

    void TearDown() override
    {
      PluginTest::TearDown();
      gate_.Open();
      service_.Stop();
    }

    int32_t RequestStudy(const Pairs& headers)
    {
      return Host().CallFilter(VantiroPluginHttpMethod_Get, std::string("/studies/") + Sample::STUDY_CARDIO, headers);
    }
  };
}


// Without the shared deadline, the three profile requests and the three
// validations would each wait their own timeout, one after another.
TEST_F(HangingServiceTest, OneRequestWithThreeTokensWaitsOneTimeoutAndMakesOneExchange)
{
  StartPlugin(0 /* no fail-fast: the deadline alone */, { "t1", "t2", "t3" });
  Hang();

  const auto start = std::chrono::steady_clock::now();
  std::future<int32_t> decision = std::async(std::launch::async, [this]
  {
    return RequestStudy({ { "t1", "a" }, { "t2", "b" }, { "t3", "c" } });
  });
  ASSERT_EQ(std::future_status::ready, decision.wait_for(std::chrono::seconds(120)));
  EXPECT_EQ(0, decision.get());
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(1u, service_.CountRequests()) << "the five other exchanges are not attempted";
  EXPECT_LT(elapsed, std::chrono::milliseconds(TIMEOUT_SECONDS * 2500));

  Repair();
  EXPECT_EQ(1, RequestStudy({ { "t1", "after" } })) << "the next request has a time of its own";
}


// The host has a few HTTP threads (here 8) for many waiting requests: while
// the service is silent, the requests that come after the first failures are
// refused at once, so the unchecked GET queued behind them is served after
// about one timeout, and the service is asked only by the first requests.
TEST_F(HangingServiceTest, ManyRequestsDoNotKeepAnUncheckedGetWaitingAndCachedAnswersServe)
{
  const unsigned int FAIL_FAST = 3;
  StartPlugin(FAIL_FAST, { "token" });

  service_.AddUserProfile("cached", "doctor", { "view" }, { "*" }, 3600);
  ASSERT_EQ(1, RequestStudy({ { "token", "cached" } }));
  service_.ClearRequests();
  Hang();

  const size_t HOST_THREADS = 8;
  const size_t REQUESTS = 100;

  // The jobs in the order they reach the host; the unchecked GET comes last.
  std::vector<std::function<int32_t()> > jobs;
  for (size_t i = 0; i < REQUESTS; i++)
  {
    jobs.push_back([this, i] { return RequestStudy({ { "token", "user-" + std::to_string(i) } }); });
  }
  jobs.push_back([this] { return Host().CallFilter(VantiroPluginHttpMethod_Get, "/app/index.html", {}); });

  std::vector<int32_t> decisions(jobs.size(), -1);
  std::atomic<size_t> next(0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < HOST_THREADS; t++)
  {
    threads.emplace_back([&]
    {
      for (size_t job = next++; job < jobs.size(); job = next++)
      {
        decisions[job] = jobs[job]();
      }
    });
  }
  for (std::thread& thread : threads)
  {
    thread.join();
  }

  EXPECT_EQ(1, decisions.back()) << "the unchecked GET is served";
  for (size_t i = 0; i < REQUESTS; i++)
  {
    EXPECT_EQ(0, decisions[i]) << i;
  }

  // At most one exchange per host thread, and maybe one probe.
  EXPECT_LE(service_.CountRequests(), HOST_THREADS + 1);
  EXPECT_EQ(1u, Host().CountLogs("Authorization plugin: the web service at " + service_.GetRootUrl() + " does not answer"));

  const size_t before = service_.CountRequests();
  EXPECT_EQ(1, RequestStudy({ { "token", "cached" } })) << "a cached profile serves while the service fails";
  EXPECT_EQ(before, service_.CountRequests());

  // Back: once the fail-fast time has run out, the first request is the probe and is decided normally.
  Repair();
  std::this_thread::sleep_for(std::chrono::milliseconds(FAIL_FAST * 1000 + 100));
  Host().ClearLogs();
  EXPECT_EQ(1, RequestStudy({ { "token", "after" } }));
  EXPECT_TRUE(Host().GetLogMessages(LEVEL_ERROR).empty());
  EXPECT_EQ(1u, Host().CountLogs("Authorization plugin: the web service at " + service_.GetRootUrl() + " answers again"));
}



namespace
{
  const size_t MANY_STUDIES = 20;


  /** An archive of many studies requested at once, as a viewer's download does; only the
   *  studies are checked, each by resource-token validation. */
  class ManyStudiesTest : public PluginTest
  {
  protected:
    TestWebService service_;
    std::string resources_;   // the GET argument "resources" naming every study

    void StartPlugin(const Json::Value& extra)
    {
      FillSample();
      for (size_t i = 0; i < MANY_STUDIES; i++)
      {
        char id[16];
        snprintf(id, sizeof(id), "eeee%04zu", i);
        plugin_.GetStore().AddStudy(id, Sample::PATIENT_1, "1.2.9." + std::to_string(i));
        resources_ += (i == 0 ? "" : ",") + std::string(id);
      }

      Json::Value section = extra;
      section["WebServiceTokenValidationUrl"] = service_.GetTokenValidationUrl();
      section["TokenHttpHeaders"] = VantiroTests::Strings({ "t1", "t2", "t3" });
      section["CheckedLevel"] = "study";
      section["WebServiceFailFastDuration"] = 60;
      section["Metrics"]["Enabled"] = true;
      PluginTest::StartPlugin(VantiroTests::HostConfiguration(section));
    }

    void TearDown() override
    {
      PluginTest::TearDown();
      service_.Stop();
    }

    int32_t RequestArchive(const Pairs& tokens)
    {
      return Host().CallFilter(VantiroPluginHttpMethod_Get, "/tools/create-archive", tokens,
                               { { "resources", resources_ } });
    }

    int32_t RequestStudy(const Pairs& tokens)
    {
      return Host().CallFilter(VantiroPluginHttpMethod_Get, std::string("/studies/") + Sample::STUDY_CARDIO, tokens);
    }

    std::string GetHealth()
    {
      const HostStandIn::RestAnswer answer = Host().CallRoute(VantiroPluginHttpMethod_Get, "/auth/health");
      EXPECT_TRUE(answer.routeFound);
      return VantiroTests::ParseJson(answer.body)["status"].asString();
    }
  };
}


// Three tokens that the service does not know: the first study that none of
// them grants refuses the request, the other studies are not asked about.
TEST_F(ManyStudiesTest, TheFirstStudyThatNoTokenGrantsEndsTheChecks)
{
  StartPlugin(Json::objectValue);
  service_.AnswerTokenValidation(false, 0);

  EXPECT_EQ(0, RequestArchive({ { "t1", "random-1" }, { "t2", "random-2" }, { "t3", "random-3" } }));
  EXPECT_EQ(3u, service_.CountRequests()) << "one study, three tokens";
  EXPECT_EQ(1u, Host().CountLogs(" is allowed with a resource token -> not granted"));
  EXPECT_EQ("up", GetHealth());
}


// Each validation takes a while: the request's time runs out among its studies,
// and its last exchange gets only what is left. That exchange says nothing of
// the service: the next user is asked and served, and the service is not down.
TEST_F(ManyStudiesTest, TheRequestsOwnDeadlineDoesNotMakeTheServiceFailFast)
{
  Json::Value section;
  section["WebServiceTimeout"] = 3;
  StartPlugin(section);

  service_.SetHandler("POST", TestWebService::TOKEN_VALIDATION_PATH, [] (const VantiroTests::RecordedRequest&)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    Json::Value granted;
    granted["granted"] = true;
    granted["validity"] = 0;
    return TestAnswer::FromJson(granted);
  });

  EXPECT_EQ(0, RequestArchive({ { "t1", "slow-but-valid" } }));
  EXPECT_LT(service_.CountRequests(), MANY_STUDIES);

  service_.AddGrantedToken("next-user", 0);
  service_.ClearRequests();
  EXPECT_EQ(1, RequestStudy({ { "t1", "next-user" } }));
  EXPECT_EQ(1u, service_.CountRequests());
  EXPECT_EQ(0u, Host().CountLogs("does not answer"));
  EXPECT_EQ("up", GetHealth());
}


TEST_F(ManyStudiesTest, AGrantThatDidNotNeedTheExchangesBeyondTheLimitIsRefusedToo)
{
  // Only the first token's profile is asked; the rule needs no permission, so no answer is needed to grant
  Json::Value section;
  section["WebServiceMaxExchangesPerRequest"] = 1;
  section["WebServiceUserProfileUrl"] = service_.GetUserProfileUrl();
  section["Permissions"] = VantiroTests::ParseJson(R"([["post", "^/auth/tokens/decode$", ""]])");
  StartPlugin(section);

  const Pairs twoTokens = { { "t1", "unknown-1" }, { "t2", "unknown-2" } };
  EXPECT_EQ(0, Host().CallFilter(VantiroPluginHttpMethod_Post, "/auth/tokens/decode", twoTokens));
  EXPECT_EQ(1, Host().CallFilter(VantiroPluginHttpMethod_Post, "/auth/tokens/decode", { { "t1", "unknown-3" } }));
}


TEST_F(ManyStudiesTest, ARequestBeyondTheExchangeLimitIsRefusedWithOneWarning)
{
  Json::Value section;
  section["WebServiceMaxExchangesPerRequest"] = 5;
  StartPlugin(section);
  service_.AddGrantedToken("valid", 0);   // nothing kept: every study is asked each time

  for (int request = 1; request <= 2; request++)
  {
    service_.ClearRequests();
    EXPECT_EQ(0, RequestArchive({ { "t1", "valid" } }));
    EXPECT_EQ(5u, service_.CountRequests());
    EXPECT_EQ(static_cast<size_t>(request), Host().CountLogs(
      "Authorization plugin: a request needs more than 5 exchanges with the web service "
      "(\"WebServiceMaxExchangesPerRequest\"), the others are not sent and the request is refused"));
  }

  EXPECT_EQ(1, RequestStudy({ { "t1", "valid" } })) << "each request has exchanges of its own";
  EXPECT_EQ("up", GetHealth());
}
