// Security properties of the built plug-in, checked on the real shared library:
// its exports, what reaches the log and header injection.

#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/TestConfiguration.h"
#include "Tests/Support/TestWebService.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace
{
  // The names of the library's defined dynamic symbols, as nm lists them.
  std::set<std::string> ListExportedSymbols(const std::string& library)
  {
    // Error output is merged into the listing, so when nm fails its message ends up in the set and
    // shows in the failed comparison.
    const std::string command = "nm -D --defined-only '" + library + "' 2>&1";
    // The pointer closes the pipe with pclose on each way out, and a unique_ptr doesn't call its
    // deleter for a null pointer, so a failed popen needs no special care.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
    {
      // ADD_FAILURE records the failure and goes on, since the fatal macros of GoogleTest return
      // without a value and can't be used in a function that returns a set.
      ADD_FAILURE() << "cannot run: " << command;
      return {};
    }

    std::set<std::string> symbols;
    char buffer[4096];
    while (fgets(buffer, sizeof(buffer), pipe.get()) != nullptr)
    {
      // "address type name", or "type name" for absolute symbols.
      std::istringstream line(buffer);
      std::string first, second, third;
      line >> first >> second >> third;
      // With "0000000000001a40 T VantiroPluginGetName" all three words are filled and the third is
      // stored; with two words the third stays empty and the second is the name.
      symbols.insert(third.empty() ? second : third);
    }

    return symbols;
  }
}


TEST(SecurityTest, OnlyTheFourEntryPointsAreExported)
{
  const std::set<std::string> expected = {
    "VantiroPluginInitialize", "VantiroPluginFinalize", "VantiroPluginGetName", "VantiroPluginGetVersion"
  };

  // Comparing whole sets fails in both directions: for an entry point that is missing and for any
  // further symbol that becomes visible.
  EXPECT_EQ(expected, ListExportedSymbols(VANTIRO_PLUGIN_LIBRARY));
}


namespace
{
  using HostStandIn::Pairs;
  using VantiroTests::TestWebService;

  const char* const PASSWORD = "Pa55-w0rd-XYZ";
  const char* const USERNAME = "svc-user";
  // This must be computed again when the user name or the password changes; the check of the
  // Authorization header in the test below fails on a stale value.
  const char* const BASIC_CREDENTIALS = "c3UhPLEiNLN5IGV7AJ37IMCbAToMCx==";  // base64 of USERNAME:PASSWORD

  // The token values differ from one another, so a line found in the log tells which token leaked
  // and by which call.
  const char* const USER_TOKEN = "USER-TOKEN-VALUE-1";
  const char* const BEARER_TOKEN = "Bearer BEARER-TOKEN-VALUE-2";
  const char* const RESOURCE_TOKEN = "RESOURCE-TOKEN-VALUE-3";
  const char* const CREATED_TOKEN = "CREATED-TOKEN-VALUE-4";
  const char* const UNKNOWN_TOKEN = "UNKNOWN-TOKEN-VALUE-5";
  const char* const DECODED_TOKEN = "DECODED-TOKEN-VALUE-6";
  const char* const FAILING_TOKEN = "FAILING-TOKEN-VALUE-7";


  class SecurityScenarioTest : public PluginTest
  {
  protected:
    TestWebService service_;

    void Start(const Json::Value& section)
    {
      // Only the store and the plug-in are set up here. Tests register the service's answers
      // afterwards, which works because they are needed only once a request is judged.
      FillSample();

      StartPlugin(VantiroTests::HostConfiguration(section));
      ASSERT_TRUE(Host().HasFilter());
    }
  };
}


TEST_F(SecurityScenarioTest, NoTokenPasswordOrCredentialsReachTheLog)
{
  Json::Value section;
  section["WebServiceRootUrl"] = service_.GetRootUrl();
  section["WebServiceUsername"] = USERNAME;
  section["WebServicePassword"] = PASSWORD;
  section["WebServiceIdentifier"] = "server-1";
  // Two headers and one GET argument are configured as token carriers, so that the scenario can
  // send a token through each of them.
  section["TokenHttpHeaders"].append("token");
  section["TokenHttpHeaders"].append("Authorization");
  section["TokenGetArguments"].append("token");
  section["CheckedLevel"] = "study";
  Start(section);

  service_.AddUserProfile(USER_TOKEN, "alice", { "view" }, { "cardio" });
  // The profile is stored under the whole header value, with the word "Bearer" in it, because that
  // is what the header carries in the calls below.
  service_.AddUserProfile(BEARER_TOKEN, "bob", { "all", "admin-permissions" }, { "*" });
  service_.AddGrantedToken(RESOURCE_TOKEN);
  service_.AnswerTokenCreation("viewer-instant-link", CREATED_TOKEN, "http://viewer/share");
  service_.AnswerTokenDecoding("http://viewer/open", "", "viewer-instant-link");
  service_.ServeSettingsRoles(Json::objectValue);

  const std::string studyCardio = std::string("/studies/") + Sample::STUDY_CARDIO;
  const std::string studyNeuro = std::string("/studies/") + Sample::STUDY_NEURO;

  // Grants and refusals through every token carrier, and a failing service.
  EXPECT_EQ(1, Host().CallFilter(VantiroPluginHttpMethod_Get, studyCardio, { { "token", USER_TOKEN } }));
  // The same token is granted the cardio study and refused the neuro one, so the log gets lines
  // for both outcomes with this token.
  EXPECT_EQ(0, Host().CallFilter(VantiroPluginHttpMethod_Get, studyNeuro, { { "token", USER_TOKEN } }));
  EXPECT_EQ(1, Host().CallFilter(VantiroPluginHttpMethod_Get, "/studies", { { "authorization", BEARER_TOKEN } }));
  EXPECT_EQ(1, Host().CallFilter(VantiroPluginHttpMethod_Get, studyNeuro, {}, { { "token", RESOURCE_TOKEN } }));
  // This token has neither a profile nor a grant on the service, which covers the lines logged for
  // a token that nobody knows.
  EXPECT_EQ(0, Host().CallFilter(VantiroPluginHttpMethod_Get, studyNeuro, { { "token", UNKNOWN_TOKEN } }));

  // The routes, with the same tokens.
  const Pairs alice = { { "token", USER_TOKEN } };
  const Pairs bob = { { "Authorization", BEARER_TOKEN } };
  EXPECT_TRUE(Host().CallRoute(VantiroPluginHttpMethod_Get, "/auth/user/profile", "", alice).answered);
  EXPECT_TRUE(Host().CallRoute(VantiroPluginHttpMethod_Get, "/tools/labels", "", alice).answered);
  EXPECT_TRUE(Host().CallRoute(VantiroPluginHttpMethod_Post, "/tools/find", R"({"Level": "Study", "Query": {}})",
                               alice).answered);
  EXPECT_TRUE(Host().CallRoute(VantiroPluginHttpMethod_Put, "/auth/tokens/viewer-instant-link",
                               R"({"Resources": [{"Level": "study", "VantiroId": "bbbb0001"}]})", bob).answered);
  EXPECT_TRUE(Host().CallRoute(VantiroPluginHttpMethod_Post, "/auth/tokens/decode",
                               std::string(R"({"TokenKey": "token", "TokenValue": ")") + DECODED_TOKEN + "\"}",
                               bob).answered);
  EXPECT_TRUE(Host().CallRoute(VantiroPluginHttpMethod_Get, "/auth/settings/roles", "", bob).answered);

  // The failures are set up last, as the calls above need working answers. FAILING_TOKEN hasn't
  // been used before, so no answer kept for it can hide the failing service.
  service_.SetTextAnswer("POST", TestWebService::USER_PROFILE_PATH, 500, "failure");
  service_.SetTextAnswer("POST", TestWebService::TOKEN_VALIDATION_PATH, 500, "failure");
  EXPECT_EQ(0, Host().CallFilter(VantiroPluginHttpMethod_Get, studyCardio, { { "token", FAILING_TOKEN } }));
  EXPECT_FALSE(Host().CallRoute(VantiroPluginHttpMethod_Get, "/auth/user/profile", "",
                                { { "token", FAILING_TOKEN } }).answered);

  // The scenario did talk to the service with the credentials and the tokens.
  ASSERT_FALSE(service_.GetRequests().empty());
  // Without this the search below could succeed just because the credentials were never used: the
  // first request must carry them in its Basic header.
  EXPECT_EQ(std::string("Basic ") + BASIC_CREDENTIALS, service_.GetRequests().front().GetHeader("Authorization"));

  const std::vector<HostStandIn::LogLine> logs = Host().GetLogs();
  // An empty or nearly empty log would satisfy the loop below without proving anything, hence the
  // lower bound on its length.
  ASSERT_GT(logs.size(), 20u);

  // The bearer token is searched without its scheme and final digit, and "Basic " on its own would
  // reveal a logged Authorization header whatever follows it.
  const char* const secrets[] = {
    PASSWORD, BASIC_CREDENTIALS, "Basic ", "BEARER-TOKEN-VALUE", USER_TOKEN, RESOURCE_TOKEN, CREATED_TOKEN,
    UNKNOWN_TOKEN, DECODED_TOKEN, FAILING_TOKEN
  };

  for (const HostStandIn::LogLine& line : logs)
  {
    for (const char* secret : secrets)
    {
      EXPECT_EQ(std::string::npos, line.message.find(secret)) << "logged: " << line.message;
    }
  }
}


namespace
{
  struct InjectionCase
  {
    const char* name;
    const char* value;
  };

  // CR and LF are tried alone and together, since a receiver may end a line at either. The fourth
  // value closes the header block and adds a complete second request, and the last has a break
  // with nothing after it.
  const InjectionCase INJECTIONS[] = {
    { "CRLF", "abc\r\nX-Injected: 1" },
    { "LF", "abc\nX-Injected: 1" },
    { "CR", "abc\rX-Injected: 1" },
    { "SmuggledRequest", "abc\r\n\r\nPOST /user/get-profile HTTP/1.1\r\nHost: x\r\nX-Injected: 1\r\n\r\n" },
    { "TrailingCRLF", "abc\r\n" },
  };
}


TEST_F(SecurityScenarioTest, ATokenWithALineBreakNeverBecomesAHeaderLine)
{
  Json::Value section;
  // Only token validation is configured, without user profiles, so one validation is the single
  // request that a call should cause.
  section["WebServiceTokenValidationUrl"] = service_.GetTokenValidationUrl();
  section["TokenHttpHeaders"].append("token");
  section["TokenGetArguments"].append("access");
  Start(section);

  // The service refuses everything, so the expected decision is 0 throughout and the test turns on
  // the requests that were recorded.
  service_.AnswerTokenValidation(false, 0);

  const std::string uri = std::string("/studies/") + Sample::STUDY_CARDIO;

  for (const InjectionCase& c : INJECTIONS)
  {
    // Each value travels once as an HTTP header and once as a GET argument, since both end up as a
    // token that the plug-in forwards.
    for (bool inHeader : { true, false })
    {
      // The recorded requests are dropped before each call, so the count of one below belongs to
      // this value and this carrier.
      service_.ClearRequests();

      if (inHeader)
      {
        EXPECT_EQ(0, Host().CallFilter(VantiroPluginHttpMethod_Get, uri, { { "token", c.value } })) << c.name;
      }
      else
      {
        EXPECT_EQ(0, Host().CallFilter(VantiroPluginHttpMethod_Get, uri, {}, { { "access", c.value } })) << c.name;
      }

      // One validation, for the patient (refused, it decides), nothing else: no
      // smuggled request, no injected header, no broken header line.
      const std::vector<VantiroTests::RecordedRequest> requests = service_.GetRequests();
      ASSERT_EQ(1u, requests.size()) << c.name;
      for (const VantiroTests::RecordedRequest& request : requests)
      {
        EXPECT_EQ(TestWebService::TOKEN_VALIDATION_PATH, request.path) << c.name;
        // An injected line would be parsed by the receiving server as a header of its own, so its
        // absence is checked on the receiving side and not on what was sent.
        EXPECT_FALSE(request.HasHeader("X-Injected")) << c.name;
        for (const auto& header : request.headers)
        {
          EXPECT_EQ(std::string::npos, header.second.find_first_of("\r\n")) << c.name << ": " << header.first;
          EXPECT_NE(std::string(c.value), header.second) << c.name;
        }

        // The value still reaches the service, whole, in the body.
        EXPECT_EQ(c.value, request.GetJsonBody()["token-value"].asString()) << c.name;
      }
    }
  }
}
