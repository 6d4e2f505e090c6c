#include "Framework/HttpClient.h"
#include "Framework/VantiroException.h"
#include "Plugin/WebService/AuthorizationWebService.h"
#include "Tests/Support/ErrorCapture.h"
#include "Tests/Support/JsonText.h"
#include "Tests/Support/TestHost.h"
#include "Tests/Support/TestWebService.h"

#include <gtest/gtest.h>

#include <memory>

using namespace VantiroPlugins;
using Vantiro::ErrorCode;
using Vantiro::VantiroException;
using VantiroTests::ParseJson;
using VantiroTests::Raised;
using VantiroTests::RecordedRequest;
using VantiroTests::TestAnswer;
using VantiroTests::TestWebService;

namespace
{
  typedef IAuthorizationService::UserProfile UserProfile;

  // The labels are deliberately out of alphabetical order here, because the request is expected to
  // list them sorted: "cardio", then "neuro".
  const AccessedResource STUDY(AccessLevel_Study, "bbbb0001", "1.2.3.1", { "neuro", "cardio" });
  // A system resource has no DICOM identifier and no labels. Its "/system" is sent as "uri",
  // whereas the first string of STUDY is sent as "vantiro-id".
  const AccessedResource SYSTEM(AccessLevel_System, "/system", "", {});
  const Token HEADER_TOKEN(TokenType_HttpHeader, "token");
  const Token GET_TOKEN(TokenType_GetArgument, "access");
  const Token AUTHORIZATION(TokenType_HttpHeader, "Authorization");

  // This text is also spelled out inside the expected JSON bodies, so a change here must be
  // repeated there. TearDown() searches the log for it.
  const char* const SECRET_VALUE = "s3cr3t-token-value";
  // Two tests hard-code the Base64 form of "user:" followed by this password. Changing it means
  // recomputing both expected headers.
  const char* const PASSWORD = "p4ssw0rd-never-logged";


  // GoogleTest creates a new instance of this fixture for each test, so recorded requests and
  // programmed answers do not carry over from one test to the next.
  class AuthorizationWebServiceTest : public ::testing::Test
  {
  protected:
    // Declared before service_, so it is destroyed after it and the service never outlives the
    // server it points to.
    TestWebService server_;
    // A reference to the object handed out by Get(), not owned here, which is why SetUp() has to
    // reset it.
    VantiroTests::TestHost& core_ = VantiroTests::TestHost::Get();
    // Initialised from core_, so it must stay declared after it.
    HostStandIn::StandInHost& host_ = core_.GetHost();
    std::unique_ptr<AuthorizationWebService> service_;

    // GoogleTest calls this before each test. The credentials test also calls it by hand to swap
    // in a fresh service for each of its cases.
    void SetUp() override
    {
      // Repeated at each SetUp(), so it has to tolerate being called many times in one process.
      Vantiro::HttpClient::GlobalInitialize();
      core_.Reset();
      // The five URLs are in the order validation, creation, profile, decoder, role settings. All
      // are text, so swapping two would still compile. An empty string means that the feature is
      // not configured.
      service_.reset(new AuthorizationWebService(server_.GetTokenValidationUrl(),
                                                 server_.GetTokenCreationBaseUrl(),
                                                 server_.GetUserProfileUrl(),
                                                 server_.GetTokenDecoderUrl(),
                                                 server_.GetSettingsRolesUrl()));
    }

    void TearDown() override
    {
      // Whatever the scenario, no token value, password or Authorization header value reaches the log
      for (const HostStandIn::LogLine& line : host_.GetLogs())
      {
        EXPECT_EQ(std::string::npos, line.message.find(SECRET_VALUE)) << line.message;
        EXPECT_EQ(std::string::npos, line.message.find(PASSWORD)) << line.message;
        // Credentials travel Base64-encoded, so a search for the clear password alone would miss a
        // logged header. The scheme prefix catches the encoded form.
        EXPECT_EQ(std::string::npos, line.message.find("Basic ")) << line.message;
        // This is the token value used by AuthorizationTokenHeaderGivesWayToCredentials.
        EXPECT_EQ(std::string::npos, line.message.find("Bearer abc")) << line.message;
      }
    }

    // Returns a copy of the newest request on the path, so tests that loop over cases see the
    // request of the current case. With no request, the test is marked as failed but goes on with
    // an empty record.
    RecordedRequest LastRequest(const std::string& path)
    {
      const std::vector<RecordedRequest> requests = server_.GetRequests(path);
      if (requests.empty())
      {
        // The ASSERT_ macros only work in functions returning void, hence a non-fatal failure
        // followed by an empty record.
        ADD_FAILURE() << "no request on " << path;
        return RecordedRequest();
      }
      return requests.back();
    }

    // Fixes the method, resource and token, for tests where only the answer matters. Exceptions
    // pass through, so tests of failures wrap this call in Raised().
    bool IsGranted(unsigned int& validity)
    {
      return service_->IsGranted(validity, VantiroPluginHttpMethod_Get, STUDY, HEADER_TOKEN, SECRET_VALUE);
    }
  };
}


// ---- resource-token validation

TEST_F(AuthorizationWebServiceTest, ValidationSendsTheResourceAndTheToken)
{
  server_.AnswerTokenValidation(true, 30);

  unsigned int validity = 0;
  EXPECT_TRUE(IsGranted(validity));
  EXPECT_EQ(30u, validity);

  const RecordedRequest request = LastRequest(TestWebService::TOKEN_VALIDATION_PATH);
  EXPECT_EQ("POST", request.method);
  // Comparing parsed JSON ignores member order but not array order, so the sorted labels are part
  // of the check. "server-id" is present as null because SetIdentifier() was not called.
  EXPECT_EQ(ParseJson(R"({"method": "get", "level": "study", "vantiro-id": "bbbb0001", "dicom-uid": "1.2.3.1",
                          "token-key": "token", "token-value": "s3cr3t-token-value", "server-id": null,
                          "labels": ["cardio", "neuro"]})"), request.GetJsonBody());
  EXPECT_EQ(std::string::npos, request.body.find('\n')) << "the body is compact JSON";
  EXPECT_EQ("application/json", request.GetHeader("Content-Type"));
  // The token key serves as the header name and the token value as its content, in addition to the
  // copy in the body.
  EXPECT_EQ(SECRET_VALUE, request.GetHeader("token"));
  // libcurl may add "Expect: 100-continue" to a request with a body and then wait for an interim
  // answer, which delays the call.
  EXPECT_EQ("", request.GetHeader("Expect"));
  EXPECT_FALSE(request.HasHeader("Authorization"));
}


// The whole body is compared, so this also proves that the token, label and DICOM members are left
// out rather than sent empty or null.
TEST_F(AuthorizationWebServiceTest, AnonymousSystemValidationCarriesUriAndNoToken)
{
  server_.AnswerTokenValidation(false);
  service_->SetIdentifier("server-1");

  // Starting at 99 lets the later 0 prove that the call writes the duration even when access is
  // refused.
  unsigned int validity = 99;
  EXPECT_FALSE(service_->IsGrantedToAnonymousUser(validity, VantiroPluginHttpMethod_Delete, SYSTEM));
  EXPECT_EQ(0u, validity);

  const RecordedRequest request = LastRequest(TestWebService::TOKEN_VALIDATION_PATH);
  EXPECT_EQ(ParseJson(R"({"method": "delete", "level": "system", "uri": "/system", "server-id": "server-1"})"),
            request.GetJsonBody());
  EXPECT_FALSE(request.HasHeader("token"));
}


TEST_F(AuthorizationWebServiceTest, ValidationMethodNames)
{
  server_.AnswerTokenValidation(true);

  // The plugin's method constants must map to these lowercase names, which are what the Web
  // service reads in "method".
  const std::pair<VantiroPluginHttpMethod, const char*> cases[] = {
    { VantiroPluginHttpMethod_Get, "get" },
    { VantiroPluginHttpMethod_Post, "post" },
    { VantiroPluginHttpMethod_Put, "put" },
    { VantiroPluginHttpMethod_Delete, "delete" },
  };

  for (const auto& c : cases)
  {
    unsigned int validity = 0;
    service_->IsGranted(validity, c.first, STUDY, GET_TOKEN, "v");
    const RecordedRequest request = LastRequest(TestWebService::TOKEN_VALIDATION_PATH);
    EXPECT_EQ(c.second, request.GetJsonBody()["method"].asString());
    EXPECT_EQ("v", request.GetHeader("access")) << "a GET-argument token is forwarded as a header too";
  }

  // The loop above left one request per case. They must be cleared for the zero count below to
  // speak about the rejected call alone.
  server_.ClearRequests();
  unsigned int validity = 0;
  // A method without a name in the protocol is refused while the request is being prepared, so
  // nothing reaches the server.
  EXPECT_EQ(Vantiro::ErrorCode_ParameterOutOfRange,
            Raised([&] { service_->IsGranted(validity, VantiroPluginHttpMethod_INTERNAL, STUDY, GET_TOKEN, "v"); }).GetErrorCode());
  EXPECT_EQ(0u, server_.CountRequests());
}


// A token whose key is "Authorization" competes with the configured credentials for the same
// header. Whatever the outcome, the token value must still arrive in the JSON body, since the
// service needs it to decide.
TEST_F(AuthorizationWebServiceTest, AuthorizationTokenHeaderGivesWayToCredentials)
{
  server_.AnswerTokenValidation(true);

  struct Case { const char* user; const char* password; const char* expectedHeader; };
  // With no user, the token is forwarded. With a user and a password, Basic credentials replace
  // it. A user with an empty password yields no header at all: the user name alone is enough to
  // hold back the token, but not to build credentials.
  const Case cases[] = {
    { "", "", "Bearer abc" },                               // forwarded as is
    { "user", PASSWORD, "Basic dXNlcjpwNHNzdzByZC1uZXZlci1sb2dnZWQ=" },  // the credentials
    { "user", "", "" },                                     // neither
  };

  for (const Case& c : cases)
  {
    // Builds a new service, so credentials set for the previous case cannot influence this one.
    SetUp();
    server_.AnswerTokenValidation(true);
    service_->SetCredentials(c.user, c.password);

    // HTTP header names are case-insensitive, so the lowercase key must give way to the
    // credentials just like the usual spelling.
    for (const char* key : { "Authorization", "authorization" })
    {
      unsigned int validity = 0;
      service_->IsGranted(validity, VantiroPluginHttpMethod_Get, STUDY, Token(TokenType_HttpHeader, key), "Bearer abc");

      const RecordedRequest request = LastRequest(TestWebService::TOKEN_VALIDATION_PATH);
      EXPECT_EQ(c.expectedHeader, request.GetHeader("Authorization")) << c.user << " " << key;
      // Reading the header by name could hide a duplicate, so the number is checked too. It is at
      // most one, not exactly one, because the last case expects none.
      EXPECT_LE(request.CountHeaders("Authorization"), 1u);
      EXPECT_EQ("Bearer abc", request.GetJsonBody()["token-value"].asString());
    }
  }
}


// A line break in a header value would end that header and start another, here "X-Injected". Such
// a token is left out of the headers only: JSON can escape these characters, so the body still
// carries the exact value and the validation goes ahead.
TEST_F(AuthorizationWebServiceTest, TokenValueWithControlCharactersIsNotSentAsHeader)
{
  server_.AnswerTokenValidation(true);

  // The NUL is appended as a separate character because a std::string built from a plain literal
  // would stop at it and lose the "x".
  for (const std::string& value : { std::string("abc\r\nX-Injected: 1"), std::string("abc\ndef"),
                                   std::string("tab\there"), std::string("nul") + '\0' + "x" })
  {
    unsigned int validity = 0;
    EXPECT_TRUE(service_->IsGranted(validity, VantiroPluginHttpMethod_Get, STUDY, HEADER_TOKEN, value));

    const RecordedRequest request = LastRequest(TestWebService::TOKEN_VALIDATION_PATH);
    EXPECT_FALSE(request.HasHeader("token"));
    EXPECT_FALSE(request.HasHeader("X-Injected"));
    EXPECT_EQ(value, request.GetJsonBody()["token-value"].asString());
  }

  // Checked once after the loop, so it shows that the omission is reported for at least one of the
  // values, not for each.
  EXPECT_TRUE(host_.HasLog("is not forwarded as an HTTP header"));
}


TEST_F(AuthorizationWebServiceTest, ValidationAnswers)
{
  struct Case { const char* answer; bool granted; unsigned int validity; };
  // "validity" is optional and counts as 0 when missing, and unknown members are ignored. The last
  // case is the largest duration accepted, 2^31 - 1.
  const Case good[] = {
    { R"({"granted": true})", true, 0 },
    { R"({"granted": false, "validity": 30})", false, 30 },
    { R"({"granted": true, "validity": 0, "other": "x"})", true, 0 },
    { R"({"granted": true, "validity": 2147483647})", true, 2147483647u },
  };

  for (const Case& c : good)
  {
    server_.SetTextAnswer("POST", TestWebService::TOKEN_VALIDATION_PATH, 200, c.answer);
    // Starts at 77 so that an answer without "validity" must actively overwrite it with 0.
    unsigned int validity = 77;
    EXPECT_EQ(c.granted, IsGranted(validity)) << c.answer;
    EXPECT_EQ(c.validity, validity) << c.answer;
  }

  struct Bad { const char* answer; const char* details; };
  // Types are strict: neither "true" as text nor the number 1 passes for a boolean, and durations
  // must be whole numbers. 2147483648 would fit an unsigned int but is one past the signed 32-bit
  // maximum, so it is refused. A negative integer is well formed and gets its own message.
  const Bad bad[] = {
    { R"({"granted": true, "validity": -5})", "A validity duration cannot be negative" },
    { R"({"granted": "true"})", "Syntax error in the result of the Web service" },
    { R"({"granted": 1})", "Syntax error in the result of the Web service" },
    { R"({"granted": true, "validity": 1.5})", "Syntax error in the result of the Web service" },
    { R"({"granted": true, "validity": "60"})", "Syntax error in the result of the Web service" },
    { R"({"granted": true, "validity": 2147483648})", "Syntax error in the result of the Web service" },
    { R"({"validity": 60})", "Syntax error in the result of the Web service" },
    { R"([true])", "Syntax error in the result of the Web service" },
  };

  for (const Bad& c : bad)
  {
    server_.SetTextAnswer("POST", TestWebService::TOKEN_VALIDATION_PATH, 200, c.answer);
    unsigned int validity = 0;
    const VantiroException e = Raised([&] { IsGranted(validity); });
    EXPECT_EQ(Vantiro::ErrorCode_NetworkProtocol, e.GetErrorCode()) << c.answer;
    EXPECT_EQ(std::string(c.details), e.GetDetails()) << c.answer;
    EXPECT_TRUE(host_.HasLog(c.details));
  }
}


// Raising keeps a broken service distinguishable from a genuine refusal, which is a normal return
// of false.
TEST_F(AuthorizationWebServiceTest, ValidationRaisesEveryFailedExchange)
{
  struct Case { int status; const char* body; ErrorCode code; };
  // 204 is a success status, yet it fails like unreadable text because an empty body is not JSON.
  // 401 and 403 share one code, and 500 falls back to the general network error.
  const Case cases[] = {
    { 200, "not JSON", Vantiro::ErrorCode_NetworkProtocol },
    { 204, "", Vantiro::ErrorCode_NetworkProtocol },
    { 400, "{}", Vantiro::ErrorCode_BadRequest },
    { 401, "{}", Vantiro::ErrorCode_BadCredentials },
    { 403, "{}", Vantiro::ErrorCode_BadCredentials },
    { 404, "{}", Vantiro::ErrorCode_UnknownResource },
    { 500, "{}", Vantiro::ErrorCode_NetworkProtocol },
  };

  for (const Case& c : cases)
  {
    server_.SetAnswer("POST", TestWebService::TOKEN_VALIDATION_PATH, TestAnswer::FromText(c.status, c.body));
    unsigned int validity = 0;
    EXPECT_EQ(c.code, Raised([&] { IsGranted(validity); }).GetErrorCode()) << c.status;
  }
}


TEST_F(AuthorizationWebServiceTest, ValidationWithoutServiceIsATransportFailure)
{
  // A second server is started and stopped to obtain a URL where nothing answers, leaving the
  // fixture's own server untouched.
  TestWebService closed;
  const std::string url = closed.GetTokenValidationUrl();
  closed.Stop();

  // Validation has no configuration error of its own: an empty URL goes as far as libcurl and
  // fails there, like an unreachable one. The other operations raise BadRequest instead.
  for (const std::string& validationUrl : { url, std::string() })
  {
    AuthorizationWebService service(validationUrl, "", "", "", "");
    unsigned int validity = 0;
    const VantiroException e = Raised([&]
    {
      service.IsGranted(validity, VantiroPluginHttpMethod_Get, STUDY, HEADER_TOKEN, SECRET_VALUE);
    });
    EXPECT_EQ(Vantiro::ErrorCode_NetworkProtocol, e.GetErrorCode()) << validationUrl;
    // A position of 0 means the details start with this prefix. The rest is left open because
    // libcurl words it according to the failure.
    EXPECT_EQ(0u, std::string(e.GetDetails()).find("libCURL error: ")) << e.GetDetails();
  }
}


TEST_F(AuthorizationWebServiceTest, TimeoutIsTenSecondsForConnectionAndTransfer)
{
  EXPECT_EQ(10u, AuthorizationWebService::DEFAULT_TIMEOUT_SECONDS);
  EXPECT_EQ(10u, service_->GetTimeout());

  server_.AnswerTokenValidation(true);
  unsigned int validity = 0;
  IsGranted(validity);
  // The getter only shows the stored setting; the log line shows that the ten seconds were applied
  // to an actual request.
  EXPECT_TRUE(host_.HasLog("New HTTP request to: " + server_.GetTokenValidationUrl() + " (timeout: 10s)"));
}


// ---- user profile

TEST_F(AuthorizationWebServiceTest, ProfileIsReadAndCarriesTheToken)
{
  // The server looks the profile up by token value, so the call below must present the same one.
  // The last argument is the validity in the answer.
  server_.AddUserProfile(SECRET_VALUE, "alice", { "view", "all" }, { "cardio" }, 45);
  service_->SetIdentifier("server-1");

  unsigned int validity = 0;
  UserProfile profile;
  ASSERT_TRUE(service_->GetUserProfile(validity, profile, GET_TOKEN, SECRET_VALUE));
  EXPECT_EQ(45u, validity);
  EXPECT_EQ("alice", profile.name);
  EXPECT_EQ(std::set<std::string>({ "all", "view" }), profile.permissions);
  EXPECT_EQ(std::set<std::string>({ "cardio" }), profile.authorizedLabels);
  // The profile comes back tagged with the type, key and value of the token passed to the call.
  EXPECT_EQ(TokenType_GetArgument, profile.tokenType);
  EXPECT_EQ("access", profile.tokenKey);
  EXPECT_EQ(SECRET_VALUE, profile.tokenValue);

  const RecordedRequest request = LastRequest(TestWebService::USER_PROFILE_PATH);
  EXPECT_EQ("POST", request.method);
  // The value given to SetIdentifier() travels as "identifier" here, but as "server-id" in a
  // validation request.
  EXPECT_EQ(ParseJson(R"({"token-key": "access", "token-value": "s3cr3t-token-value", "identifier": "server-1"})"),
            request.GetJsonBody());
  EXPECT_FALSE(request.HasHeader("access")) << "no token header on the profile request";
  EXPECT_EQ("application/json", request.GetHeader("Content-Type"));
}


TEST_F(AuthorizationWebServiceTest, ProfileWithoutIdentifierSendsNull)
{
  server_.AddUserProfile("v", "bob", {}, { "*" });

  unsigned int validity = 0;
  UserProfile profile;
  ASSERT_TRUE(service_->GetUserProfile(validity, profile, HEADER_TOKEN, "v"));
  EXPECT_TRUE(LastRequest(TestWebService::USER_PROFILE_PATH).GetJsonBody()["identifier"].isNull());
  // Reading a missing member with JsonCpp also yields null, so the check above cannot tell an
  // absent "identifier" from an explicit null. This one can.
  EXPECT_TRUE(LastRequest(TestWebService::USER_PROFILE_PATH).GetJsonBody().isMember("identifier"));
}


TEST_F(AuthorizationWebServiceTest, ProfileElementsAreConvertedToText)
{
  // Scalars are taken as text: 1 becomes "1", true becomes "true", 2.5 becomes "2.5" and null
  // becomes an empty string. The repeated "view" collapses because permissions are kept in a set.
  server_.SetTextAnswer("POST", TestWebService::USER_PROFILE_PATH, 200,
                        R"({"name": "n", "validity": 0, "permissions": [1, true, null, "view", "view"],
                            "authorized-labels": ["a", 2.5]})");

  unsigned int validity = 5;
  UserProfile profile;
  ASSERT_TRUE(service_->GetUserProfile(validity, profile, HEADER_TOKEN, "v"));
  EXPECT_EQ(0u, validity);
  EXPECT_EQ(std::set<std::string>({ "", "1", "true", "view" }), profile.permissions);
  EXPECT_EQ(std::set<std::string>({ "2.5", "a" }), profile.authorizedLabels);
}


// An empty label set does not make the profile invalid: the call still returns true, and only the
// log tells the administrator about it.
TEST_F(AuthorizationWebServiceTest, ProfileWithoutLabelsIsAcceptedWithAWarning)
{
  server_.AddUserProfile("v", "nolabels", { "view" }, {});

  unsigned int validity = 0;
  UserProfile profile;
  EXPECT_TRUE(service_->GetUserProfile(validity, profile, HEADER_TOKEN, "v"));
  EXPECT_TRUE(host_.HasLog("The UserProfile for 'nolabels' does not contain any authorized labels"));
}


// Unlike validation, reading a profile never raises for these answers, so the caller cannot tell a
// malformed profile from an HTTP error.
TEST_F(AuthorizationWebServiceTest, MalformedOrFailedProfileAnswersFalse)
{
  // The durations cover a missing, fractional and negative value, and 4294967296, which is 2^32
  // and so one more than 32 unsigned bits can hold. List elements that are arrays or objects are
  // refused, as they have no text form, unlike the scalars accepted in
  // ProfileElementsAreConvertedToText.
  const TestAnswer cases[] = {
    TestAnswer::FromText(200, R"({"name": "n", "permissions": [], "authorized-labels": []})"),
    TestAnswer::FromText(200, R"({"name": "n", "validity": 1.5, "permissions": [], "authorized-labels": []})"),
    TestAnswer::FromText(200, R"({"name": "n", "validity": -1, "permissions": [], "authorized-labels": []})"),
    TestAnswer::FromText(200, R"({"name": "n", "validity": 4294967296, "permissions": [], "authorized-labels": []})"),
    TestAnswer::FromText(200, R"({"name": "n", "validity": 60, "permissions": "all", "authorized-labels": []})"),
    TestAnswer::FromText(200, R"({"name": "n", "validity": 60, "permissions": [], "authorized-labels": "*"})"),
    TestAnswer::FromText(200, R"({"name": 3, "validity": 60, "permissions": [], "authorized-labels": []})"),
    TestAnswer::FromText(200, R"({"validity": 60, "permissions": [], "authorized-labels": []})"),
    TestAnswer::FromText(200, R"({"name": "n", "validity": 60, "permissions": [["x"]], "authorized-labels": []})"),
    TestAnswer::FromText(200, R"({"name": "n", "validity": 60, "permissions": [], "authorized-labels": [{}]})"),
    TestAnswer::FromText(200, R"([1, 2])"),
    TestAnswer::FromText(200, "not JSON"),
    TestAnswer::FromText(204, ""),
    TestAnswer::FromText(400, "{}"),
    TestAnswer::FromText(401, "{}"),
    TestAnswer::FromText(403, "{}"),
    TestAnswer::FromText(404, "{}"),
    TestAnswer::FromText(500, "{}"),
  };

  for (const TestAnswer& c : cases)
  {
    server_.SetAnswer("POST", TestWebService::USER_PROFILE_PATH, c);
    unsigned int validity = 0;
    UserProfile profile;
    EXPECT_FALSE(service_->GetUserProfile(validity, profile, HEADER_TOKEN, SECRET_VALUE)) << c.status << " " << c.body;
  }
}


// A missing URL is raised rather than returned as false, which separates a setup mistake from a
// service that failed to answer.
TEST_F(AuthorizationWebServiceTest, ProfileWithoutUrlIsAConfigurationError)
{
  AuthorizationWebService service(server_.GetTokenValidationUrl(), "", "", "", "");
  EXPECT_FALSE(service.HasUserProfile());

  unsigned int validity = 0;
  UserProfile profile;
  const VantiroException e = Raised([&] { service.GetUserProfile(validity, profile, HEADER_TOKEN, "v"); });
  EXPECT_EQ(Vantiro::ErrorCode_BadRequest, e.GetErrorCode());
  EXPECT_EQ(std::string("Can not get user profile if the 'WebServiceUserProfileUrl' is not configured"), e.GetDetails());
  EXPECT_EQ(0u, server_.CountRequests());
}


// ---- permissions

TEST_F(AuthorizationWebServiceTest, PermissionsAreCheckedLocallyAgainstTheProfile)
{
  UserProfile profile;
  profile.permissions = { "view" };

  unsigned int validity = 7;
  // One match is enough: the profile lacks "all" but holds "view".
  EXPECT_TRUE(service_->HasUserPermission(validity, { "all", "view" }, profile));
  // Comparison is case-sensitive, so "View" does not match "view".
  EXPECT_FALSE(service_->HasUserPermission(validity, { "all", "View" }, profile));
  // An empty set of required permissions means that nothing is required, so it is granted to
  // everybody, the anonymous user included.
  EXPECT_TRUE(service_->HasUserPermission(validity, {}, profile));
  EXPECT_FALSE(service_->HasAnonymousUserPermission(validity, { "view" }));
  EXPECT_TRUE(service_->HasAnonymousUserPermission(validity, {}));
  // The local check leaves the duration as the caller set it.
  EXPECT_EQ(7u, validity);
  EXPECT_EQ(0u, server_.CountRequests());
}


// ---- token creation

TEST_F(AuthorizationWebServiceTest, TokenCreationRequest)
{
  server_.AnswerTokenCreation("viewer-instant-link", "new-token", "http://viewer/?token=new-token");

  // Only the first and last of the three resources are filled in. The middle one stays at its
  // defaults to show how an empty resource is sent.
  std::list<IAuthorizationService::VantiroResource> resources(3);
  resources.front().dicomUid = "1.2.3";
  resources.front().level = "study";
  resources.back().vantiroId = "bbbb0001";
  resources.back().url = "/studies/bbbb0001";

  // The token type is appended to the base URL, and both spellings must lead to the same route,
  // without a missing or doubled slash.
  for (const std::string& base : { server_.GetUrl("/tokens"), server_.GetUrl("/tokens/") })
  {
    AuthorizationWebService service("", base, "", "", "");
    EXPECT_TRUE(service.HasCreateToken());

    IAuthorizationService::CreatedToken created;
    ASSERT_TRUE(service.CreateToken(created, "viewer-instant-link", "id-1", resources, "2030-01-01", 3600));
    EXPECT_EQ("new-token", created.token);
    EXPECT_EQ("http://viewer/?token=new-token", created.url);

    const RecordedRequest request = LastRequest("/tokens/viewer-instant-link");
    EXPECT_EQ("PUT", request.method);
    // Empty fields are dropped from each resource. The untouched middle one has nothing left to
    // send and becomes null rather than {}, which keeps its place in the array.
    EXPECT_EQ(ParseJson(R"({"id": "id-1", "type": "viewer-instant-link", "expiration-date": "2030-01-01",
                            "validity-duration": 3600,
                            "resources": [{"dicom-uid": "1.2.3", "level": "study"}, null,
                                          {"vantiro-id": "bbbb0001", "url": "/studies/bbbb0001"}]})"),
              request.GetJsonBody());
    EXPECT_EQ("application/json", request.GetHeader("Content-Type"));
  }
}


TEST_F(AuthorizationWebServiceTest, TokenCreationOmitsEmptyFields)
{
  // An answer of {} is accepted: both members are optional and read as empty.
  server_.SetJsonAnswer("PUT", "/tokens/t", Json::objectValue);

  IAuthorizationService::CreatedToken created;
  // A leftover value in the output must be cleared by the call, not kept because the answer lacks
  // "token".
  created.token = "stale";
  ASSERT_TRUE(service_->CreateToken(created, "t", "", {}, "", 0));
  EXPECT_EQ("", created.token);
  EXPECT_EQ("", created.url);
  // An empty identifier, an empty date and a duration of 0 all count as not given and are omitted,
  // but "resources" is sent even when empty.
  EXPECT_EQ(ParseJson(R"({"type": "t", "resources": []})"), LastRequest("/tokens/t").GetJsonBody());
}


TEST_F(AuthorizationWebServiceTest, TokenCreationFailuresAnswerFalse)
{
  // Besides HTTP errors, an answer fails when it is not an object or when "token" is an array,
  // which cannot be read as text.
  const TestAnswer cases[] = {
    TestAnswer::FromText(500, "{}"),
    TestAnswer::FromText(403, "{}"),
    TestAnswer::FromText(200, "not JSON"),
    TestAnswer::FromText(200, "[\"token\"]"),
    TestAnswer::FromText(200, R"({"token": ["a"]})"),
  };

  for (const TestAnswer& c : cases)
  {
    server_.SetAnswer("PUT", "/tokens/t", c);
    IAuthorizationService::CreatedToken created;
    EXPECT_FALSE(service_->CreateToken(created, "t", "", {}, "", 0)) << c.body;
  }
}


// The type becomes the last segment of the creation URL. Unchecked, "../settings/roles" would
// climb out of /tokens/, and "?" or "#" would cut the path short.
TEST_F(AuthorizationWebServiceTest, TokenTypeCannotReachAnotherRoute)
{
  server_.ServeSettingsRoles(Json::objectValue);

  // "a%2Fb" is refused as well, since a server that decodes the path would read it as "a/b".
  for (const char* type : { "../settings/roles", "a/b", "..", "x?y=1", "x#y", "with space", "a%2Fb", "line\nbreak" })
  {
    IAuthorizationService::CreatedToken created;
    EXPECT_EQ(Vantiro::ErrorCode_BadRequest,
              Raised([&] { service_->CreateToken(created, type, "", {}, "", 0); }).GetErrorCode()) << type;
  }

  // The types are refused before any request is made, not turned down by the server.
  EXPECT_EQ(0u, server_.CountRequests());
}


TEST_F(AuthorizationWebServiceTest, TokenCreationWithoutUrlIsAConfigurationError)
{
  AuthorizationWebService service("", "", "", "", "");
  IAuthorizationService::CreatedToken created;
  const VantiroException e = Raised([&] { service.CreateToken(created, "t", "", {}, "", 0); });
  EXPECT_EQ(Vantiro::ErrorCode_BadRequest, e.GetErrorCode());
  EXPECT_EQ(std::string("Can not create tokens if the 'WebServiceTokenCreationBaseUrl' is not configured"), e.GetDetails());
}


// ---- token decoding

TEST_F(AuthorizationWebServiceTest, TokenDecoding)
{
  server_.AnswerTokenDecoding("http://viewer/", "", "viewer-instant-link");
  // Set so that the body compared below proves that a decoding request does not carry the
  // identifier.
  service_->SetIdentifier("server-1");

  IAuthorizationService::DecodedToken decoded;
  ASSERT_TRUE(service_->DecodeToken(decoded, "token", SECRET_VALUE));
  EXPECT_EQ("http://viewer/", decoded.redirectUrl);
  EXPECT_EQ("", decoded.errorCode);
  EXPECT_EQ("viewer-instant-link", decoded.tokenType);

  const RecordedRequest request = LastRequest(TestWebService::TOKEN_DECODER_PATH);
  EXPECT_EQ("POST", request.method);
  EXPECT_EQ(ParseJson(R"({"token-key": "token", "token-value": "s3cr3t-token-value"})"), request.GetJsonBody());

  // A numeric error code is accepted and handed over as text.
  server_.SetTextAnswer("POST", TestWebService::TOKEN_DECODER_PATH, 200, R"({"error-code": 12})");
  IAuthorizationService::DecodedToken numeric;
  ASSERT_TRUE(service_->DecodeToken(numeric, "token", "v"));
  EXPECT_EQ("12", numeric.errorCode);

  server_.SetTextAnswer("POST", TestWebService::TOKEN_DECODER_PATH, 500, "{}");
  IAuthorizationService::DecodedToken failed;
  EXPECT_FALSE(service_->DecodeToken(failed, "token", "v"));

  // A JSON answer that is not an object is a failed decoding, not an empty one.
  const char* const notObjects[] = { "[]", R"(["redirect-url"])", R"("text")", "12", "null" };
  for (const char* body : notObjects)
  {
    server_.SetTextAnswer("POST", TestWebService::TOKEN_DECODER_PATH, 200, body);
    IAuthorizationService::DecodedToken notObject;
    EXPECT_FALSE(service_->DecodeToken(notObject, "token", "v")) << body;
    // The output must stay empty on failure, so a caller that ignores the result has no address to
    // redirect to.
    EXPECT_EQ("", notObject.redirectUrl) << body;
  }

  AuthorizationWebService unconfigured("", "", "", "", "");
  // The output object is only a placeholder here: the missing decoder URL raises before any answer
  // could fill it.
  EXPECT_EQ(Vantiro::ErrorCode_BadRequest,
            Raised([&] { unconfigured.DecodeToken(failed, "token", "v"); }).GetErrorCode());
}


// ---- role settings

TEST_F(AuthorizationWebServiceTest, SettingsRolesAreReadAndReplaced)
{
  const Json::Value roles = ParseJson(R"({"roles": {"admin": {"permissions": ["all"]}}})");
  server_.ServeSettingsRoles(roles);
  EXPECT_TRUE(service_->HasSettingsRoles());

  Json::Value read;
  ASSERT_TRUE(service_->GetSettingsRoles(read));
  EXPECT_EQ(roles, read);

  const RecordedRequest get = LastRequest(TestWebService::SETTINGS_ROLES_PATH);
  EXPECT_EQ("GET", get.method);
  // A GET has no body, and so must not announce a content type either.
  EXPECT_EQ("", get.body);
  EXPECT_FALSE(get.HasHeader("Content-Type"));

  const Json::Value replacement = ParseJson(R"({"roles": {"viewer": {"permissions": ["view"]}}})");
  Json::Value response;
  // The first argument receives the service's answer and the second is the document to send. Both
  // are Json::Value, so the order matters.
  ASSERT_TRUE(service_->UpdateSettingsRoles(response, replacement));
  EXPECT_EQ("ok", response["status"].asString());
  // The update replaces the whole document without merging: "admin" is gone and only "viewer"
  // remains.
  EXPECT_EQ(replacement, server_.GetSettingsRoles());

  const RecordedRequest put = LastRequest(TestWebService::SETTINGS_ROLES_PATH);
  EXPECT_EQ("PUT", put.method);
  EXPECT_EQ("application/json", put.GetHeader("Content-Type"));
  EXPECT_EQ(std::string::npos, put.body.find('\n'));
}


TEST_F(AuthorizationWebServiceTest, SettingsRolesFailures)
{
  server_.SetTextAnswer("GET", TestWebService::SETTINGS_ROLES_PATH, 500, "{}");
  // A success status does not suffice: the answer to the update must be JSON too.
  server_.SetTextAnswer("PUT", TestWebService::SETTINGS_ROLES_PATH, 200, "not JSON");

  Json::Value value;
  EXPECT_FALSE(service_->GetSettingsRoles(value));
  EXPECT_FALSE(service_->UpdateSettingsRoles(value, Json::objectValue));

  AuthorizationWebService unconfigured("", "", "", "", "");
  EXPECT_FALSE(unconfigured.HasSettingsRoles());

  // Reading and updating depend on the same setting, but each names its own operation in the
  // error.
  const VantiroException get = Raised([&] { unconfigured.GetSettingsRoles(value); });
  EXPECT_EQ(Vantiro::ErrorCode_BadRequest, get.GetErrorCode());
  EXPECT_EQ(std::string("Can not get settings-roles if the 'WebServiceSettingsRolesUrl' is not configured"), get.GetDetails());

  const VantiroException put = Raised([&] { unconfigured.UpdateSettingsRoles(value, Json::objectValue); });
  EXPECT_EQ(Vantiro::ErrorCode_BadRequest, put.GetErrorCode());
  EXPECT_EQ(std::string("Can not update settings-roles if the 'WebServiceSettingsRolesUrl' is not configured"), put.GetDetails());
}


// ---- every call

TEST_F(AuthorizationWebServiceTest, CredentialsGoWithEveryCall)
{
  service_->SetCredentials("user", PASSWORD);
  // Each of the five routes needs a programmed answer; role settings are used twice below, once to
  // read and once to update.
  server_.AnswerTokenValidation(true);
  server_.AddUserProfile("v", "u", {}, { "*" });
  server_.AnswerTokenCreation("t", "x", "");
  server_.AnswerTokenDecoding("", "", "t");
  server_.ServeSettingsRoles(Json::objectValue);

  unsigned int validity = 0;
  UserProfile profile;
  IAuthorizationService::CreatedToken created;
  IAuthorizationService::DecodedToken decoded;
  Json::Value roles;
  service_->IsGranted(validity, VantiroPluginHttpMethod_Get, STUDY, HEADER_TOKEN, "v");
  service_->GetUserProfile(validity, profile, HEADER_TOKEN, "v");
  service_->CreateToken(created, "t", "", {}, "", 0);
  service_->DecodeToken(decoded, "token", "v");
  service_->GetSettingsRoles(roles);
  service_->UpdateSettingsRoles(roles, Json::objectValue);

  const std::vector<RecordedRequest> requests = server_.GetRequests();
  // Fatal on purpose: a call that sent nothing would otherwise be skipped silently by the loop,
  // which only sees recorded requests.
  ASSERT_EQ(6u, requests.size());
  for (const RecordedRequest& request : requests)
  {
    EXPECT_EQ("Basic dXNlcjpwNHNzdzByZC1uZXZlci1sb2dnZWQ=", request.GetHeader("Authorization")) << request.path;
    EXPECT_EQ("", request.GetHeader("Expect")) << request.path;
  }
}


TEST_F(AuthorizationWebServiceTest, HttpsServiceThatIsNotTlsFailsBeforeAnythingIsSent)
{
  // Speaks HTTPS to the port of the plain HTTP server, so the handshake cannot succeed.
  const std::string url = "https://127.0.0.1:" + std::to_string(server_.GetPort()) + "/tokens/validate";
  AuthorizationWebService service(url, "", "", "", "");

  unsigned int validity = 0;
  // The expected code depends on the HTTP client: with TLS support the handshake fails as a
  // network error, without it the scheme itself cannot be served.
  EXPECT_EQ(Vantiro::HttpClient::IsTlsSupported() ? Vantiro::ErrorCode_NetworkProtocol : Vantiro::ErrorCode_InternalError,
            Raised([&]
  {
    service.IsGranted(validity, VantiroPluginHttpMethod_Get, STUDY, HEADER_TOKEN, SECRET_VALUE);
  }).GetErrorCode());
  // No request was recorded, so the token was not sent in clear text as a fallback.
  EXPECT_EQ(0u, server_.CountRequests());
}


TEST_F(AuthorizationWebServiceTest, HasQueries)
{
  EXPECT_TRUE(service_->HasTokenValidation());
  EXPECT_TRUE(service_->HasCreateToken());
  EXPECT_TRUE(service_->HasUserProfile());
  EXPECT_TRUE(service_->HasSettingsRoles());

  // With every URL empty, each feature must report itself as unavailable, so callers can ask
  // before using an operation that would raise.
  AuthorizationWebService empty("", "", "", "", "");
  EXPECT_FALSE(empty.HasTokenValidation());
  EXPECT_FALSE(empty.HasCreateToken());
  EXPECT_FALSE(empty.HasUserProfile());
  EXPECT_FALSE(empty.HasSettingsRoles());
}


// ---- profile serialisation

TEST(AuthorizationWebServiceJsonTest, ProfileRoundTripWithoutTokenFields)
{
  UserProfile profile;
  profile.name = "alice";
  profile.permissions = { "view", "all" };
  profile.authorizedLabels = { "neuro", "cardio" };
  // The token fields are filled in so that the exact comparison below proves that they are not
  // serialised.
  profile.tokenType = TokenType_HttpHeader;
  profile.tokenKey = "token";
  profile.tokenValue = "value";

  Json::Value json;
  AuthorizationWebService::ToJson(json, profile);
  EXPECT_EQ(ParseJson(R"({"name": "alice", "authorized-labels": ["cardio", "neuro"], "permissions": ["all", "view"]})"),
            json);

  UserProfile back;
  AuthorizationWebService::FromJson(back, json);
  EXPECT_EQ("alice", back.name);
  EXPECT_EQ(profile.permissions, back.permissions);
  EXPECT_EQ(profile.authorizedLabels, back.authorizedLabels);
  // As the JSON has no token fields, the restored profile falls back to the defaults. A caller
  // that needs the token must set it again.
  EXPECT_EQ(TokenType_None, back.tokenType);
  EXPECT_EQ("", back.tokenKey);
  EXPECT_EQ("", back.tokenValue);

  // Called directly, the parser raises on missing lists, whereas GetUserProfile() returns false
  // for a malformed answer.
  EXPECT_EQ(Vantiro::ErrorCode_BadFileFormat,
            Raised([&] { AuthorizationWebService::FromJson(back, ParseJson(R"({"name": "x"})")); }).GetErrorCode());
}


TEST(AuthorizationWebServiceJsonTest, DefaultProfileHasNoTokenType)
{
  EXPECT_EQ(TokenType_None, UserProfile().tokenType);
}


TEST_F(AuthorizationWebServiceTest, AnswerAboveSixteenMebibytesIsAFailedExchange)
{
  std::string huge = "{\"granted\": true, \"padding\": \"";
  // The padding alone is exactly 16777216 bytes. The 30 characters before it and the 2 after it
  // bring the answer to 16777248, just above the limit. The text is valid JSON that grants access,
  // so validation can only fail on its size.
  huge.append(16 * 1024 * 1024, 'x');
  huge += "\"}";
  server_.SetTextAnswer("POST", TestWebService::TOKEN_VALIDATION_PATH, 200, huge);
  server_.SetTextAnswer("POST", TestWebService::USER_PROFILE_PATH, 200, huge);

  unsigned int validity = 0;
  const VantiroException e = Raised([&]
  {
    service_->IsGranted(validity, VantiroPluginHttpMethod_Get, STUDY, HEADER_TOKEN, SECRET_VALUE);
  });
  EXPECT_EQ(Vantiro::ErrorCode_NetworkProtocol, e.GetErrorCode());
  EXPECT_EQ("The HTTP answer is larger than 16777216 bytes while accessing " + server_.GetTokenValidationUrl(),
            std::string(e.GetDetails()));

  UserProfile profile;
  EXPECT_FALSE(service_->GetUserProfile(validity, profile, HEADER_TOKEN, SECRET_VALUE));
}
