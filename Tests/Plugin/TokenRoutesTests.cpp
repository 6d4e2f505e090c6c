// The token routes "/auth/tokens/(.*)", "/auth/tokens/decode" and "/auth/user/profile",
// called through the stand-in host against a real test web service.

#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/TestConfiguration.h"
#include "Tests/Support/TestWebService.h"

#include <gtest/gtest.h>

#include <string>

using HostStandIn::RestAnswer;
using VantiroTests::ParseJson;

namespace
{
  // The error code of bad credentials, which the host answers 401.
  const VantiroPluginErrorCode BAD_CREDENTIALS = 29;

  // Each test programs the answers of service_, sends a request through Call, then checks the
  // RestAnswer and often the request that service_ recorded. GoogleTest builds a new fixture for
  // every test, so programmed answers and request counts do not carry over from one test to the
  // next.
  class TokenRoutesTest : public PluginTest
  {
  protected:
    VantiroTests::TestWebService service_;

    // Runs after the members are built, so service_ already has its root URL when the
    // configuration is made. Tests of this fixture therefore find the plugin started and must not
    // start it again.
    void SetUp() override
    {
      StartPlugin(VantiroTests::MakeConfiguration(service_.GetRootUrl()));
    }

    RestAnswer Call(VantiroPluginHttpMethod method, const std::string& uri, const std::string& body = "",
                    const HostStandIn::Pairs& headers = HostStandIn::Pairs())
    {
      RestAnswer answer = Host().CallRoute(method, uri, body, headers);
      // A missing route is reported without ending the test, so the answer is still returned and
      // the caller's own checks run too. The URI in the message tells which case of a loop failed.
      EXPECT_TRUE(answer.routeFound) << uri;
      return answer;
    }

    // The result 0 together with a 502 means that the plugin wrote the answer itself instead of
    // returning an error code to the host. The message is pasted into JSON text without escaping,
    // so it must hold no quote or backslash.
    static void ExpectBadGateway(const RestAnswer& answer, const std::string& message)
    {
      EXPECT_EQ(0, answer.result);
      EXPECT_TRUE(answer.answered);
      EXPECT_EQ(502, answer.status);
      // The raw string leaves the value of "Message" open, and the last piece closes both the text
      // and the object. Both sides are parsed, so member order and spacing do not count.
      EXPECT_EQ(ParseJson(R"({"HttpStatus": 502, "Message": ")" + message + "\"}"), ParseJson(answer.body))
        << answer.body;
    }

    // Compares the parsed values, so a member that is missing or added fails the check while a
    // different layout passes. AnswersAreIndentedByThreeSpaces covers the layout.
    static void ExpectJsonAnswer(const RestAnswer& answer, const std::string& expected)
    {
      EXPECT_EQ(0, answer.result);
      EXPECT_TRUE(answer.answered);
      EXPECT_EQ(200, answer.status);
      EXPECT_EQ("application/json", answer.mimeType);
      EXPECT_EQ(ParseJson(expected), ParseJson(answer.body)) << answer.body;
    }
  };
}


TEST_F(TokenRoutesTest, CreatesATokenOfThePathsTypeWithNothingElseGiven)
{
  service_.AnswerTokenCreation("viewer-instant-link", "created-token", "");

  const RestAnswer answer = Call(VantiroPluginHttpMethod_Put, "/auth/tokens/viewer-instant-link",
                                 R"({"Resources": []})");

  // "Url" stays in the answer as null when there is no URL to give, whereas the decoding route
  // leaves such fields out.
  ExpectJsonAnswer(answer, R"({"Token": "created-token", "Url": null})");

  const VantiroTests::RecordedRequest request = service_.GetLastRequest();
  EXPECT_EQ("PUT", request.method);
  EXPECT_EQ("/tokens/viewer-instant-link", request.path);
  // The body sent in names no type, so "type" can only come from the path. The whole object is
  // compared, which also proves that the members not given are left out rather than sent as null.
  EXPECT_EQ(ParseJson(R"({"type": "viewer-instant-link", "resources": []})"), request.GetJsonBody());
}


TEST_F(TokenRoutesTest, PassesEveryMemberOnAndAnswersTheUrl)
{
  service_.AnswerTokenCreation("download-instant-link", "t-1", "http://viewer/?token=t-1");
  service_.AddUserProfile("admin-token", "admin", { "all" }, { "*" });  // may list any resource

  const RestAnswer answer = Call(VantiroPluginHttpMethod_Put, "/auth/tokens/download-instant-link", R"({
      "ID": "share-1",
      "Resources": [ { "DicomUid": "1.2.3", "VantiroId": "bbbb0001", "Url": "/studies/bbbb0001", "Level": "study" },
                     { "DicomUid": "1.2.4" } ],
      "ExpirationDate": "2030-01-01T00:00:00Z",
      "ValidityDuration": 3600 })", { { "token", "admin-token" } });

  ExpectJsonAnswer(answer, R"({"Token": "t-1", "Url": "http://viewer/?token=t-1"})");
  // Each member changes its name on the way, for example "VantiroId" to "vantiro-id", while the
  // values stay as they are: 3600 remains a number. The second resource has only a "DicomUid" and
  // must gain no other member. As the last request is read, the creation has to come after any
  // profile lookup.
  EXPECT_EQ(ParseJson(R"({
      "id": "share-1",
      "type": "download-instant-link",
      "resources": [ { "dicom-uid": "1.2.3", "vantiro-id": "bbbb0001", "url": "/studies/bbbb0001", "level": "study" },
                     { "dicom-uid": "1.2.4" } ],
      "expiration-date": "2030-01-01T00:00:00Z",
      "validity-duration": 3600 })"), service_.GetLastRequest().GetJsonBody());
}


TEST_F(TokenRoutesTest, WrongMethodsAreAnswered405WithTheAllowedOne)
{
  struct
  {
    VantiroPluginHttpMethod method;
    const char* uri;
    const char* allowed;
  } cases[] = {
    { VantiroPluginHttpMethod_Get, "/auth/tokens/viewer-instant-link", "PUT" },
    { VantiroPluginHttpMethod_Delete, "/auth/tokens/viewer-instant-link", "PUT" },
    { VantiroPluginHttpMethod_Get, "/auth/tokens/decode", "POST" },
    { VantiroPluginHttpMethod_Put, "/auth/tokens/decode", "POST" },  // the decoder is registered first
    { VantiroPluginHttpMethod_Post, "/auth/user/profile", "GET" },
  };

  // The body and the token are the same for all the cases, so the method alone decides. No profile
  // is registered for the token "t", and still the expected status is 405.
  for (const auto& c : cases)
  {
    const RestAnswer answer = Call(c.method, c.uri, "{}", { { "token", "t" } });
    EXPECT_EQ(0, answer.result) << c.uri;
    EXPECT_EQ(405, answer.status) << c.uri;
    // This tells the two token routes apart: "/auth/tokens/decode" also matches
    // "/auth/tokens/(.*)", which accepts PUT. A PUT there must name POST as the allowed method,
    // which proves that the decoder took the call.
    EXPECT_EQ(c.allowed, answer.allowedMethods) << c.uri;
  }

  // The method is checked before the web service is asked anything, even about the token in the
  // headers.
  EXPECT_EQ(0u, service_.CountRequests());
}


TEST_F(TokenRoutesTest, BadBodiesGiveAnErrorAndReachNoWebService)
{
  // The cases form two groups. Text that does not parse, such as the cut-off object or
  // "token=abc", gives code 15 with details. JSON that parses but has the wrong shape, such as an
  // array for the body or a negative duration, gives code 1 without details.
  struct
  {
    const char* uri;
    VantiroPluginHttpMethod method;
    const char* body;
    VantiroPluginErrorCode code;
    const char* details;   // null: no details
  } cases[] = {
    { "/auth/tokens/viewer-instant-link", VantiroPluginHttpMethod_Put, "", 15, "A JSON payload was expected" },
    { "/auth/tokens/viewer-instant-link", VantiroPluginHttpMethod_Put, "{\"ID\": ", 15, "A JSON payload was expected" },
    { "/auth/tokens/viewer-instant-link", VantiroPluginHttpMethod_Put, "[1, 2]", 1, nullptr },
    { "/auth/tokens/viewer-instant-link", VantiroPluginHttpMethod_Put, R"({"ID": {}})", 1, nullptr },
    { "/auth/tokens/viewer-instant-link", VantiroPluginHttpMethod_Put, R"({"Resources": "all"})", 1, nullptr },
    { "/auth/tokens/viewer-instant-link", VantiroPluginHttpMethod_Put, R"({"Resources": [5]})", 1, nullptr },
    { "/auth/tokens/viewer-instant-link", VantiroPluginHttpMethod_Put, R"({"Resources": [{"Level": []}]})", 1, nullptr },
    { "/auth/tokens/viewer-instant-link", VantiroPluginHttpMethod_Put, R"({"ValidityDuration": -1})", 1, nullptr },
    { "/auth/tokens/viewer-instant-link", VantiroPluginHttpMethod_Put, R"({"ValidityDuration": "10"})", 1, nullptr },
    { "/auth/tokens/decode", VantiroPluginHttpMethod_Post, "token=abc", 15, "A JSON payload was expected" },
    { "/auth/tokens/decode", VantiroPluginHttpMethod_Post, R"("abc")", 1, nullptr },
    { "/auth/tokens/decode", VantiroPluginHttpMethod_Post, R"({"TokenKey": ["token"]})", 1, nullptr },
  };

  for (const auto& c : cases)
  {
    const RestAnswer answer = Call(c.method, c.uri, c.body);
    EXPECT_EQ(c.code, answer.result) << c.body;
    // Unlike the 502 answers, these failures are returned as an error code and the plugin writes
    // no body of its own.
    EXPECT_FALSE(answer.answered) << c.body;
    EXPECT_EQ(c.details != nullptr, answer.hasErrorDetails) << c.body;
    // A null pointer must not be compared with a string, so the text is only checked when the case
    // has one.
    if (c.details != nullptr)
    {
      EXPECT_EQ(c.details, answer.errorDetails) << c.body;
    }
  }

  // The count covers all the cases together, so one request from any of them fails the test here
  // without telling which.
  EXPECT_EQ(0u, service_.CountRequests());
}


TEST_F(TokenRoutesTest, TokenTypesThatAreNotOnePlainPathSegmentAreRefused)
{
  // The type becomes the last segment of the web service's URL.
  const char* types[] = { "..", ".", "../settings/roles", "a/b", "a%2Fb", "a b", "a\\b" };

  // Both the dot segments and the separators are tried, along with the encoded slash "a%2Fb",
  // which must be refused as well. The error text repeats the type exactly as it was given.
  for (const char* type : types)
  {
    const RestAnswer answer = Call(VantiroPluginHttpMethod_Put, std::string("/auth/tokens/") + type, "{}");
    EXPECT_EQ(8, answer.result) << type;
    EXPECT_EQ(std::string("Invalid token type: '") + type + "'", answer.errorDetails);
    EXPECT_FALSE(answer.answered);
  }

  EXPECT_EQ(0u, service_.CountRequests());
}


TEST_F(TokenRoutesTest, FailedCreationIsAnswered502WithAJsonError)
{
  service_.SetTextAnswer("PUT", "/tokens/viewer-instant-link", 500, "down");

  const RestAnswer answer = Call(VantiroPluginHttpMethod_Put, "/auth/tokens/viewer-instant-link", "{}");

  ExpectBadGateway(answer, "The authorization web service failed to create the token");
  // Exactly one request means that a failed creation is not tried again, which could otherwise
  // create a second token.
  EXPECT_EQ(1u, service_.CountRequests("/tokens/viewer-instant-link"));
}


TEST_F(TokenRoutesTest, DecodesATokenAndAnswersOnlyTheFieldsGiven)
{
  service_.AnswerTokenDecoding("http://viewer/study", "", "viewer-instant-link");

  const RestAnswer answer = Call(VantiroPluginHttpMethod_Post, "/auth/tokens/decode",
                                 R"({"TokenKey": "token", "TokenValue": "abc"})");

  // No error was programmed, so "ErrorCode" must be absent, not null. The comparison of whole
  // objects would catch it.
  ExpectJsonAnswer(answer, R"({"RedirectUrl": "http://viewer/study", "TokenType": "viewer-instant-link"})");
  EXPECT_EQ("/tokens/decode", service_.GetLastRequest().path);
  EXPECT_EQ(ParseJson(R"({"token-key": "token", "token-value": "abc"})"), service_.GetLastRequest().GetJsonBody());
}


TEST_F(TokenRoutesTest, EachDecodedFieldIsAnsweredAloneWhenItIsTheOnlyOneGiven)
{
  struct Case { const char* redirect; const char* error; const char* type; const char* expected; };
  const Case cases[] = {
    { "http://viewer/", "", "", R"({"RedirectUrl": "http://viewer/"})" },
    { "", "expired", "", R"({"ErrorCode": "expired"})" },
    { "", "", "viewer-instant-link", R"({"TokenType": "viewer-instant-link"})" },
    { "http://viewer/", "expired", "viewer-instant-link",
      R"({"RedirectUrl": "http://viewer/", "ErrorCode": "expired", "TokenType": "viewer-instant-link"})" },
  };

  for (const Case& c : cases)
  {
    // The same service and plugin serve all the cases, so each round must replace the answer
    // programmed by the one before.
    service_.AnswerTokenDecoding(c.redirect, c.error, c.type);
    const RestAnswer answer = Call(VantiroPluginHttpMethod_Post, "/auth/tokens/decode",
                                   R"({"TokenKey": "token", "TokenValue": "abc"})");
    ExpectJsonAnswer(answer, c.expected);
  }
}


TEST_F(TokenRoutesTest, DecodingWithNothingToTellAnswersNull)
{
  service_.AnswerTokenDecoding("", "", "");

  const RestAnswer answer = Call(VantiroPluginHttpMethod_Post, "/auth/tokens/decode", "{}");

  EXPECT_EQ(0, answer.result);
  EXPECT_TRUE(answer.answered);
  // With no field to report, the body is the JSON value null and not an empty object.
  // ExpectJsonAnswer is not used here, so the status and type are left unchecked.
  EXPECT_EQ(Json::Value(Json::nullValue), ParseJson(answer.body));
  // The request body was "{}", yet both keys are still sent to the web service.
  EXPECT_EQ(ParseJson(R"({"token-key": "", "token-value": ""})"), service_.GetLastRequest().GetJsonBody());
}


TEST_F(TokenRoutesTest, FailedDecodingIsAnswered502WithAJsonError)
{
  const char* failures[] = { "not json", "[1, 2]" };

  for (const char* failure : failures)
  {
    // The status is 200 in both rounds, so the failure must be found in the body: the first is not
    // JSON, the second is JSON but an array instead of an object.
    service_.SetTextAnswer("POST", "/tokens/decode", 200, failure);

    const RestAnswer answer = Call(VantiroPluginHttpMethod_Post, "/auth/tokens/decode", R"({"TokenValue": "x"})");

    ExpectBadGateway(answer, "The authorization web service failed to decode the token");
  }
}


TEST_F(TokenRoutesTest, ProfileListsPermissionsAndLabelsInOrder)
{
  // Both lists are given out of alphabetical order. Array order counts when JSON values are
  // compared, so the answer must hold "all" before "view" and "cardio" before "neuro".
  service_.AddUserProfile("alice-token", "alice", { "view", "all" }, { "neuro", "cardio" });

  // The header is spelled "Token" here and "token" in the other tests, and both must find the
  // profile.
  const RestAnswer answer = Call(VantiroPluginHttpMethod_Get, "/auth/user/profile", "",
                                 { { "Token", "alice-token" } });

  ExpectJsonAnswer(answer, R"({"name": "alice", "permissions": ["all", "view"],
                               "authorized-labels": ["cardio", "neuro"]})");
}


TEST_F(TokenRoutesTest, ProfileWithoutLabelsHasNoLabelMemberButAnEmptyPermissionList)
{
  service_.AddUserProfile("bob-token", "bob", {}, {});

  const RestAnswer answer = Call(VantiroPluginHttpMethod_Get, "/auth/user/profile", "", { { "token", "bob-token" } });

  // The two empty lists are treated differently: "permissions" stays as an empty array, while
  // "authorized-labels" is left out.
  ExpectJsonAnswer(answer, R"({"name": "bob", "permissions": []})");
}


TEST_F(TokenRoutesTest, ProfileWithoutAKnownTokenIsRefusedAsBadCredentials)
{
  service_.AddUserProfile("alice-token", "alice", { "all" }, { "*" });

  // The host answers the error code 29 with a 401.
  const RestAnswer anonymous = Call(VantiroPluginHttpMethod_Get, "/auth/user/profile");
  EXPECT_EQ(BAD_CREDENTIALS, anonymous.result);
  EXPECT_FALSE(anonymous.answered);
  // Checked before the second call, because that one does reach the web service. A request without
  // a token is refused without asking.
  EXPECT_EQ(0u, service_.CountRequests());

  const RestAnswer unknown = Call(VantiroPluginHttpMethod_Get, "/auth/user/profile", "", { { "token", "nobody" } });
  EXPECT_EQ(BAD_CREDENTIALS, unknown.result);
  EXPECT_FALSE(unknown.answered);
  // The unknown token had to be looked up once, so the two refusals share a code but come about in
  // different ways.
  EXPECT_EQ(1u, service_.CountRequests("/user/get-profile"));
}


// A plain TEST, because the fixture would already have started the plugin with the root URL. The
// service is declared before the plugin and so outlives it.
TEST(TokenRoutesConfiguration, CreationWithoutOtherUrlsRegistersOnlyItsRoute)
{
  VantiroTests::TestWebService service;
  PluginTestHost plugin;

  Json::Value configuration;
  configuration["Authorization"]["WebServiceTokenCreationBaseUrl"] = service.GetTokenCreationBaseUrl();
  ASSERT_EQ(0, plugin.Start(VantiroTests::WriteJson(configuration)));

  // The whole list is compared, so the decoding and profile routes must be absent when their URLs
  // are not configured.
  EXPECT_EQ(std::vector<std::string>({ "/auth/tokens/(.*)" }), plugin.GetHost().GetRestRoutes());

  service.AnswerTokenCreation("viewer-instant-link", "t", "");
  const RestAnswer answer = plugin.GetHost().CallRoute(VantiroPluginHttpMethod_Put, "/auth/tokens/viewer-instant-link", "{}");
  EXPECT_EQ(0, answer.result);
  EXPECT_EQ(ParseJson(R"({"Token": "t", "Url": null})"), ParseJson(answer.body));
}


TEST_F(TokenRoutesTest, AnswersAreIndentedByThreeSpaces)
{
  service_.AnswerTokenCreation("viewer-instant-link", "t", "");

  const RestAnswer answer = Call(VantiroPluginHttpMethod_Put, "/auth/tokens/viewer-instant-link", "{}");

  EXPECT_EQ("application/json", answer.mimeType);
  // Compared as raw text, since parsing would drop the indentation and the spaces around the
  // colons.
  EXPECT_EQ("{\n   \"Token\" : \"t\",\n   \"Url\" : null\n}", answer.body);
}
