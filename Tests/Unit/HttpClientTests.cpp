#include "Framework/ChunkedBuffer.h"
#include "Framework/HttpClient.h"
#include "Framework/VantiroException.h"
#include "Framework/WebServiceParameters.h"
#include "Tests/Support/ErrorCapture.h"
#include "Tests/Support/HeldPort.h"
#include "Tests/Support/LogLines.h"
#include "Tests/Support/TestHost.h"
#include "Tests/Support/TestWebService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

using namespace Vantiro;
using VantiroTests::Raised;
using VantiroTests::RecordedRequest;
using VantiroTests::TestAnswer;
using VantiroTests::TestWebService;

namespace
{
  const uint32_t CATEGORY_GENERIC = 1;
  const uint32_t CATEGORY_HTTP = 4;
  using VantiroTests::LEVEL_ERROR;
  using VantiroTests::LEVEL_WARNING;
  using VantiroTests::LEVEL_INFO;


  Json::Value ObjectWith(const std::string& key, const std::string& value)
  {
    Json::Value v = Json::objectValue;
    v[key] = value;
    return v;
  }


  class HttpClientTest : public ::testing::Test
  {
  protected:
    TestWebService service_;
    VantiroTests::TestHost& core_ = VantiroTests::TestHost::Get();
    HostStandIn::StandInHost& host_ = core_.GetHost();

    void SetUp() override
    {
      HttpClient::GlobalInitialize();
      core_.Reset();
    }

    bool HasLine(uint32_t level, uint32_t category, const std::string& substring) const
    {
      for (const HostStandIn::LogLine& line : host_.GetLogs())
      {
        if (line.level == level && line.category == category &&
            line.message.find(substring) != std::string::npos)
        {
          return true;
        }
      }
      return false;
    }

    std::string Logs() const
    {
      return core_.DescribeLogs();
    }
  };
}


TEST_F(HttpClientTest, GetParsesJsonAnswerAndLogsInHttpCategory)
{
  service_.SetJsonAnswer("GET", "/answer", ObjectWith("hello", "world"));

  HttpClient client(WebServiceParameters(), "");
  client.SetUrl(service_.GetUrl("/answer"));

  Json::Value answer;
  client.ApplyAndThrowException(answer);

  EXPECT_EQ("world", answer["hello"].asString());
  EXPECT_EQ(HttpStatus_200_Ok, client.GetLastStatus());
  ASSERT_EQ(1u, service_.CountRequests("/answer"));
  EXPECT_EQ("GET", service_.GetLastRequest().method);

  EXPECT_TRUE(HasLine(LEVEL_INFO, CATEGORY_HTTP,
                      "New HTTP request to: " + service_.GetUrl("/answer") + " (timeout: 60s)")) << Logs();
  EXPECT_TRUE(HasLine(LEVEL_INFO, CATEGORY_HTTP, "HTTP status code 200 in ")) << Logs();
  EXPECT_TRUE(HasLine(LEVEL_INFO, CATEGORY_HTTP, " ms after GET request on: " + service_.GetUrl("/answer"))) << Logs();
}


TEST_F(HttpClientTest, TimeoutFromParametersClientAndDefault)
{
  service_.SetJsonAnswer("GET", "/t", Json::objectValue);

  struct Case { int64_t processDefault; int64_t clientTimeout; uint32_t parametersTimeout; const char* expected; };
  const Case cases[] = {
    { 0, 0, 0, "(timeout: 60s)" },
    { 0, -3, 0, "(timeout: 60s)" },
    { 0, 10, 0, "(timeout: 10s)" },
    { 0, 0, 7, "(timeout: 7s)" },
    { 5, 0, 0, "(timeout: 5s)" },    // the process-wide default, taken at construction
    { 5, 0, 7, "(timeout: 7s)" },
    { 5, 10, 0, "(timeout: 10s)" },
  };

  for (const Case& c : cases)
  {
    host_.ClearLogs();
    WebServiceParameters parameters;
    parameters.SetTimeout(c.parametersTimeout);
    HttpClient::SetDefaultTimeout(c.processDefault);
    HttpClient client(parameters, "");
    HttpClient::SetDefaultTimeout(0);
    if (c.clientTimeout != 0)
    {
      client.SetTimeout(c.clientTimeout);
    }
    client.SetUrl(service_.GetUrl("/t"));

    Json::Value answer;
    client.ApplyAndThrowException(answer);
    EXPECT_TRUE(HasLine(LEVEL_INFO, CATEGORY_HTTP, c.expected)) << c.expected << "\n" << Logs();
  }
}


TEST_F(HttpClientTest, MillisecondTimeoutReplacesTheSecondsAndEndsAHangingExchange)
{
  service_.SetJsonAnswer("GET", "/t", Json::objectValue);

  struct Case { int64_t seconds; int64_t milliseconds; const char* expected; };
  const Case cases[] = {
    { 7, 0, "(timeout: 7s)" },
    { 7, 2500, "(timeout: 2.5s)" },
    { 7, 1000, "(timeout: 1s)" },
    { 0, 45, "(timeout: 0.045s)" },
    { 3, -1, "(timeout: 3s)" },
  };

  for (const Case& c : cases)
  {
    host_.ClearLogs();
    HttpClient client(WebServiceParameters(), "");
    client.SetTimeout(c.seconds);
    client.SetTimeoutMilliseconds(c.milliseconds);
    client.SetUrl(service_.GetUrl("/t"));

    Json::Value answer;
    try
    {
      client.ApplyAndThrowException(answer);
    }
    catch (const VantiroException& e)
    {
      // The line comes before the exchange, which 45 ms may not cover on a loaded machine
      EXPECT_EQ(0, c.seconds) << e.What();
    }
    EXPECT_TRUE(HasLine(LEVEL_INFO, CATEGORY_HTTP, c.expected)) << c.expected << "\n" << Logs();
  }

  service_.SetNeverAnswer("GET", "/hang");
  HttpClient client(WebServiceParameters(), "");
  client.SetTimeout(60);
  client.SetTimeoutMilliseconds(300);
  client.SetUrl(service_.GetUrl("/hang"));

  Json::Value answer;
  const VantiroException e = Raised([&] { client.ApplyAndThrowException(answer); });
  EXPECT_EQ("libCURL error: Timeout was reached while accessing " + service_.GetUrl("/hang"),
            std::string(e.GetDetails()));
}


TEST_F(HttpClientTest, ErrorStatusesMapToErrorCodesAfterAnErrorLine)
{
  struct Case { int status; ErrorCode code; const char* line; };
  const Case cases[] = {
    { 400, ErrorCode_BadRequest, "received HTTP status 400 (Bad Request) after POST request on: " },
    { 401, ErrorCode_BadCredentials, "received HTTP status 401 (Unauthorized) after POST" },
    { 403, ErrorCode_BadCredentials, "received HTTP status 403 (Forbidden) after POST" },
    { 404, ErrorCode_UnknownResource, "received HTTP status 404 (Not Found) after POST" },
    { 500, ErrorCode_NetworkProtocol, "received HTTP status 500 (Internal Server Error) after POST" },
    { 503, ErrorCode_NetworkProtocol, "received HTTP status 503 (Service Unavailable) after POST" },
    { 418, ErrorCode_NetworkProtocol, "received HTTP status 418 after POST" },
  };

  for (const Case& c : cases)
  {
    host_.ClearLogs();
    service_.SetJsonAnswer("POST", "/status", ObjectWith("error", "x"), c.status);

    HttpClient client(WebServiceParameters(), "");
    client.SetUrl(service_.GetUrl("/status"));
    client.SetMethod(HttpMethod_Post);
    client.AssignBody("{}");

    Json::Value answer;
    const VantiroException e = Raised([&] { client.ApplyAndThrowException(answer); });
    EXPECT_EQ(c.code, e.GetErrorCode()) << c.status;
    EXPECT_FALSE(e.HasDetails()) << c.status;
    EXPECT_EQ(c.status, client.GetLastStatus());
    EXPECT_TRUE(HasLine(LEVEL_ERROR, CATEGORY_GENERIC, std::string("Error in HTTP request, ") + c.line)) << Logs();
  }
}


TEST_F(HttpClientTest, ThrowExceptionTable)
{
  EXPECT_EQ(ErrorCode_BadRequest, Raised([] { HttpClient::ThrowException(HttpStatus_400_BadRequest); }).GetErrorCode());
  EXPECT_EQ(ErrorCode_BadCredentials, Raised([] { HttpClient::ThrowException(HttpStatus_401_Unauthorized); }).GetErrorCode());
  EXPECT_EQ(ErrorCode_BadCredentials, Raised([] { HttpClient::ThrowException(HttpStatus_403_Forbidden); }).GetErrorCode());
  EXPECT_EQ(ErrorCode_UnknownResource, Raised([] { HttpClient::ThrowException(HttpStatus_404_NotFound); }).GetErrorCode());
  EXPECT_EQ(ErrorCode_NetworkProtocol, Raised([] { HttpClient::ThrowException(HttpStatus_200_Ok); }).GetErrorCode());
  EXPECT_EQ(ErrorCode_NetworkProtocol, Raised([] { HttpClient::ThrowException(static_cast<HttpStatus>(502)); }).GetErrorCode());
}


TEST_F(HttpClientTest, SuccessfulStatusWithoutJsonIsNetworkProtocol)
{
  service_.SetAnswer("GET", "/empty", TestAnswer::FromText(204, ""));
  service_.SetTextAnswer("GET", "/text", 200, "this is not JSON");

  for (const char* path : { "/empty", "/text" })
  {
    HttpClient client(WebServiceParameters(), "");
    client.SetUrl(service_.GetUrl(path));

    Json::Value answer;
    EXPECT_EQ(ErrorCode_NetworkProtocol, Raised([&] { client.ApplyAndThrowException(answer); }).GetErrorCode()) << path;
  }

  EXPECT_TRUE(HasLine(LEVEL_ERROR, CATEGORY_GENERIC, "Cannot parse JSON")) << Logs();
}


TEST_F(HttpClientTest, ClosedPortIsNetworkProtocolWithTransportDetails)
{
  const VantiroTests::HeldPort closed;   // nothing listens there
  const std::string url = "http://127.0.0.1:" + std::to_string(closed.GetPort()) + "/x";

  HttpClient client(WebServiceParameters(), "");
  client.SetUrl(url);

  Json::Value answer;
  const VantiroException e = Raised([&] { client.ApplyAndThrowException(answer); });
  EXPECT_EQ(ErrorCode_NetworkProtocol, e.GetErrorCode());
  EXPECT_EQ("libCURL error: Couldn't connect to server while accessing " + url, std::string(e.GetDetails()));
  EXPECT_TRUE(HasLine(LEVEL_ERROR, CATEGORY_GENERIC, "libCURL error: Couldn't connect to server while accessing " + url)) << Logs();
  EXPECT_TRUE(HasLine(LEVEL_INFO, CATEGORY_HTTP, "HTTP status code 0 in ")) << Logs();
}


TEST_F(HttpClientTest, CredentialsInTheUrlAreMaskedInLogsAndDetails)
{
  service_.SetJsonAnswer("GET", "/x", Json::objectValue);
  const VantiroTests::HeldPort closedPort;   // nothing listens there
  const std::string closed = "http://user:hunter2@127.0.0.1:" + std::to_string(closedPort.GetPort()) + "/x";
  const std::string open = "http://user:hunter2@127.0.0.1:" + std::to_string(service_.GetPort()) + "/x";

  HttpClient good(WebServiceParameters(), "");
  good.SetUrl(open);
  Json::Value answer;
  good.ApplyAndThrowException(answer);
  EXPECT_EQ("Basic dXNlcjpodW50ZXIy", service_.GetLastRequest().GetHeader("Authorization"));

  HttpClient bad(WebServiceParameters(), "");
  bad.SetUrl(closed);
  const VantiroException e = Raised([&] { bad.ApplyAndThrowException(answer); });
  EXPECT_EQ(std::string::npos, std::string(e.GetDetails()).find("hunter2"));
  EXPECT_NE(std::string::npos, std::string(e.GetDetails()).find("http://***@127.0.0.1:"));

  for (const HostStandIn::LogLine& line : host_.GetLogs())
  {
    EXPECT_EQ(std::string::npos, line.message.find("hunter2")) << line.message;
  }
}


TEST_F(HttpClientTest, ServerThatNeverAnswersTimesOut)
{
  service_.SetNeverAnswer("POST", "/hang");

  HttpClient client(WebServiceParameters(), "");
  client.SetUrl(service_.GetUrl("/hang"));
  client.SetMethod(HttpMethod_Post);
  client.AssignBody("{}");
  client.SetTimeout(1);

  Json::Value answer;
  const VantiroException e = Raised([&] { client.ApplyAndThrowException(answer); });
  EXPECT_EQ(ErrorCode_NetworkProtocol, e.GetErrorCode());
  EXPECT_EQ("libCURL error: Timeout was reached while accessing " + service_.GetUrl("/hang"),
            std::string(e.GetDetails()));
  EXPECT_TRUE(HasLine(LEVEL_INFO, CATEGORY_HTTP, "(timeout: 1s)")) << Logs();
}


TEST_F(HttpClientTest, HttpsToAPlainServerFailsInTheHandshakeOrIsRefusedWithoutTls)
{
  const std::string url = "https://127.0.0.1:" + std::to_string(service_.GetPort()) + "/secure";

  HttpClient client(WebServiceParameters(), "");
  client.SetUrl(url);
  client.SetMethod(HttpMethod_Post);
  client.AssignBody("{}");

  Json::Value answer;
  const VantiroException e = Raised([&] { client.ApplyAndThrowException(answer); });
  if (HttpClient::IsTlsSupported())
  {
    EXPECT_EQ(ErrorCode_NetworkProtocol, e.GetErrorCode());
    EXPECT_EQ(0u, std::string(e.GetDetails()).find("libCURL error: SSL connect error (")) << e.GetDetails();
  }
  else
  {
    EXPECT_EQ(ErrorCode_InternalError, e.GetErrorCode());
    EXPECT_EQ("Vantiro was compiled without SSL support, cannot make HTTPS request", std::string(e.GetDetails()));
  }
  EXPECT_EQ(0u, service_.CountRequests());
}


TEST_F(HttpClientTest, RedirectionsEndAfterFiveSteps)
{
  service_.SetJsonAnswer("GET", "/target", ObjectWith("reached", "yes"));
  for (int i = 1; i <= 6; i++)
  {
    const std::string next = (i == 5 ? "/target" : "/step" + std::to_string(i + 1));
    service_.SetAnswer("GET", "/step" + std::to_string(i), TestAnswer::Redirect(service_.GetUrl(next)));
  }
  service_.SetAnswer("GET", "/loop", TestAnswer::Redirect(service_.GetUrl("/loop")));

  {
    HttpClient client(WebServiceParameters(), "");
    client.SetUrl(service_.GetUrl("/step1"));   // five redirections to reach the target
    Json::Value answer;
    client.ApplyAndThrowException(answer);
    EXPECT_EQ("yes", answer["reached"].asString());
  }

  service_.ClearRequests();

  {
    HttpClient client(WebServiceParameters(), "");
    client.SetUrl(service_.GetUrl("/loop"));
    Json::Value answer;
    const VantiroException e = Raised([&] { client.ApplyAndThrowException(answer); });
    EXPECT_EQ(ErrorCode_NetworkProtocol, e.GetErrorCode());
    EXPECT_EQ("libCURL error: Number of redirects hit maximum amount while accessing " + service_.GetUrl("/loop"),
              std::string(e.GetDetails()));
    EXPECT_EQ(6u, service_.CountRequests("/loop"));   // the request and five redirections
  }
}


TEST_F(HttpClientTest, RedirectionsGoToHttpOrHttpsOnly)
{
  service_.SetJsonAnswer("GET", "/target", ObjectWith("reached", "yes"));

  const char* const refused[] = { "ftp://127.0.0.1/target", "file:///etc/passwd", "gopher://127.0.0.1/" };
  for (const char* location : refused)
  {
    service_.SetAnswer("GET", "/elsewhere", TestAnswer::Redirect(location));

    HttpClient client(WebServiceParameters(), "");
    client.SetUrl(service_.GetUrl("/elsewhere"));
    std::string answer;
    const VantiroException e = Raised([&] { client.ApplyAndThrowException(answer); });
    EXPECT_EQ(ErrorCode_NetworkProtocol, e.GetErrorCode()) << location;
    EXPECT_EQ("The HTTP redirection to " + std::string(location) + " is not followed (it leaves " +
              service_.GetRootUrl() + ") while accessing " + service_.GetUrl("/elsewhere"),
              std::string(e.GetDetails()));
  }

  EXPECT_EQ(0u, service_.CountRequests("/target"));
}


TEST(HttpClientRedirection, OnlyTheSameOriginOrHttpsOnTheSameHostIsFollowed)
{
  const struct
  {
    const char* url;
    const char* location;
    bool followed;
  } cases[] = {
    { "http://auth.example:8000/a", "http://auth.example:8000/b?x=1", true },
    { "http://auth.example/a", "http://AUTH.example:80/b", true },           // default port, host in any case
    { "http://auth.example:8000/a", "http://user:secret@auth.example:8000/b", true },
    { "https://auth.example/a", "https://auth.example:443/b", true },
    { "http://auth.example:8000/a", "https://auth.example/b", true },        // to https, its default port
    { "http://auth.example:8000/a", "https://auth.example:443/b", true },
    { "http://auth.example:8000/a", "https://auth.example:8443/b", false },  // to https, another port
    { "http://auth.example:8000/a", "http://auth.example:8001/b", false },
    { "http://auth.example/a", "http://other.example/b", false },
    { "http://auth.example/a", "http://auth.example.other.example/b", false },
    { "http://127.0.0.1:8000/a", "http://localhost:8000/b", false },         // another name: maybe another server
    { "http://auth.example/a", "https://other.example/b", false },
    { "https://auth.example/a", "http://auth.example/b", false },            // back to clear text
    { "https://auth.example/a", "http://auth.example:443/b", false },
    { "http://auth.example/a", "ftp://auth.example/b", false },
    { "http://auth.example/a", "not a URL", false },
  };

  for (const auto& c : cases)
  {
    EXPECT_EQ(c.followed, HttpClient::MayFollowRedirection(c.url, c.location)) << c.url << " -> " << c.location;
  }
}


namespace
{
  /** Two web services on loopback: a redirection of the first may name the second, or the
   *  first under another host name. */
  class RedirectionTest : public HttpClientTest
  {
  protected:
    TestWebService other_;

    /** A POST with a token header and a token in the body, redirected by /redirect with status. */
    std::string PostRedirected(int status, const std::string& location)
    {
      TestAnswer redirect = TestAnswer::Redirect(location);
      redirect.status = status;
      service_.SetAnswer("POST", "/redirect", redirect);
      service_.ClearRequests();
      other_.ClearRequests();

      HttpClient client(WebServiceParameters(), "");
      client.SetUrl(service_.GetUrl("/redirect"));
      client.SetMethod(HttpMethod_Post);
      client.SetCredentials("user", "password");
      client.AddHeader("token", "secret-token");
      client.AssignBody(R"({"token-value": "secret-token"})");

      Json::Value answer;
      try
      {
        client.ApplyAndThrowException(answer);
        return "";
      }
      catch (const VantiroException& e)
      {
        return e.GetDetails();
      }
    }

    std::vector<RecordedRequest> ReceivedElsewhere() const
    {
      std::vector<RecordedRequest> received = other_.GetRequests();
      for (const RecordedRequest& request : service_.GetRequests())
      {
        if (request.path != "/redirect")
        {
          received.push_back(request);
        }
      }
      return received;
    }
  };
}


TEST_F(RedirectionTest, TheTokenNeverReachesAnotherOrigin)
{
  other_.SetJsonAnswer("POST", "/target", ObjectWith("reached", "other"));
  other_.SetJsonAnswer("GET", "/target", ObjectWith("reached", "other"));
  service_.SetJsonAnswer("POST", "/target", ObjectWith("reached", "same"));
  service_.SetJsonAnswer("GET", "/target", ObjectWith("reached", "same"));

  const std::string samePort = std::to_string(service_.GetPort());
  const std::string otherPort = std::to_string(other_.GetPort());

  const struct
  {
    std::string location;
    std::string shown;   // in the refusal
  } cases[] = {
    { other_.GetUrl("/target"), other_.GetUrl("/target") },
    { "http://localhost:" + samePort + "/target", "http://localhost:" + samePort + "/target" },
    { "http://someone:pass@localhost:" + samePort + "/target?token=secret-token#part",
      "http://localhost:" + samePort + "/target" },
    { "https://127.0.0.1:" + otherPort + "/target", "https://127.0.0.1:" + otherPort + "/target" },
    { "//localhost:" + otherPort + "/target", "http://localhost:" + otherPort + "/target" },
  };

  for (int status : { 301, 302, 303, 307, 308 })
  {
    for (const auto& c : cases)
    {
      host_.ClearLogs();
      const std::string details = PostRedirected(status, c.location);
      EXPECT_EQ("The HTTP redirection to " + c.shown + " is not followed (it leaves " + service_.GetRootUrl() +
                ") while accessing " + service_.GetUrl("/redirect"), details) << status << " " << c.location;
      EXPECT_TRUE(ReceivedElsewhere().empty()) << status << " " << c.location;
      EXPECT_TRUE(HasLine(LEVEL_ERROR, CATEGORY_GENERIC, "The HTTP redirection to " + c.shown)) << Logs();
      EXPECT_TRUE(HasLine(LEVEL_INFO, CATEGORY_HTTP, "HTTP status code " + std::to_string(status))) << Logs();

      for (const HostStandIn::LogLine& line : host_.GetLogs())
      {
        EXPECT_EQ(std::string::npos, line.message.find("secret-token")) << line.message;
        EXPECT_EQ(std::string::npos, line.message.find("pass@")) << line.message;
      }
    }
  }
}


TEST_F(RedirectionTest, OnTheSameOriginTheRequestIsRepeatedOrTurnedIntoAGet)
{
  for (const char* method : { "GET", "POST" })
  {
    service_.SetHandler(method, "/target", [](const RecordedRequest& request)
    {
      Json::Value echo;
      echo["method"] = request.method;
      echo["body"] = request.body;
      echo["token"] = request.GetHeader("token");
      echo["authorization"] = request.GetHeader("Authorization");
      return TestAnswer::FromJson(echo);
    });
  }

  const struct
  {
    int status;
    const char* method;   // at the target
    bool hasBody;
  } cases[] = {
    { 301, "GET", false },
    { 302, "GET", false },
    { 303, "GET", false },
    { 307, "POST", true },
    { 308, "POST", true },
  };

  for (const auto& c : cases)
  {
    for (const std::string& location : { service_.GetUrl("/target"), std::string("/target") })
    {
      EXPECT_EQ("", PostRedirected(c.status, location)) << c.status;
      ASSERT_EQ(1u, service_.CountRequests("/target")) << c.status;

      const RecordedRequest target = service_.GetRequests("/target").front();
      EXPECT_EQ(c.method, target.method) << c.status;
      EXPECT_EQ(c.hasBody ? R"({"token-value": "secret-token"})" : "", target.body) << c.status;
      EXPECT_EQ("secret-token", target.GetHeader("token")) << "the same service: " << c.status;
      EXPECT_EQ("Basic dXNlcjpwYXNzd29yZA==", target.GetHeader("Authorization")) << c.status;
      EXPECT_TRUE(other_.GetRequests().empty());
    }
  }
}


TEST_F(HttpClientTest, AnswerLargerThanTheLimitIsAFailedExchange)
{
  EXPECT_EQ(16u * 1024u * 1024u, WebServiceParameters().GetMaximumAnswerSize());
  EXPECT_EQ(0u, HttpClient().GetMaximumAnswerSize());

  struct Case { size_t answerSize; int status; bool accepted; };
  const Case cases[] = {
    { 1000, 200, true },
    { 1001, 200, false },
    { 200000, 200, false },   // arrives in several pieces, refused on the first that goes over
    { 5000, 500, false },     // an error answer is not kept either
  };

  for (const Case& c : cases)
  {
    service_.SetTextAnswer("GET", "/sized", c.status, std::string(c.answerSize, 'a'));

    WebServiceParameters parameters;
    parameters.SetMaximumAnswerSize(1000);
    HttpClient client(parameters, "");
    client.SetUrl(service_.GetUrl("/sized"));

    std::string answer;
    if (c.accepted)
    {
      client.ApplyAndThrowException(answer);
      EXPECT_EQ(c.answerSize, answer.size());
    }
    else
    {
      const VantiroException e = Raised([&] { client.ApplyAndThrowException(answer); });
      EXPECT_EQ(ErrorCode_NetworkProtocol, e.GetErrorCode()) << c.answerSize;
      EXPECT_EQ("The HTTP answer is larger than 1000 bytes while accessing " + service_.GetUrl("/sized"),
                std::string(e.GetDetails()));
      EXPECT_EQ("", answer);
    }
  }
}


TEST_F(HttpClientTest, BasicAuthenticationOnlyWithUserAndPassword)
{
  service_.SetJsonAnswer("GET", "/auth", Json::objectValue);

  struct Case { const char* user; const char* password; const char* expected; };
  const Case cases[] = {
    { "user", "pass", "Basic dXNlcjpwYXNz" },
    { "user", "", "" },
    { "", "", "" },
  };

  for (const Case& c : cases)
  {
    service_.ClearRequests();
    WebServiceParameters parameters;
    parameters.SetCredentials(c.user, c.password);
    HttpClient client(parameters, "");
    client.SetUrl(service_.GetUrl("/auth"));

    Json::Value answer;
    client.ApplyAndThrowException(answer);
    EXPECT_EQ(c.expected, service_.GetLastRequest().GetHeader("Authorization")) << c.user << ":" << c.password;
  }

  EXPECT_EQ(ErrorCode_BadFileFormat, Raised([] { WebServiceParameters().SetCredentials("", "secret"); }).GetErrorCode());

  // Cleared credentials send nothing any more.
  WebServiceParameters cleared;
  cleared.SetCredentials("user", "pass");
  cleared.ClearCredentials();
  EXPECT_EQ("", cleared.GetUsername());
  EXPECT_EQ("", cleared.GetPassword());
  HttpClient client(cleared, "");
  client.SetUrl(service_.GetUrl("/auth"));
  Json::Value answer;
  client.ApplyAndThrowException(answer);
  EXPECT_FALSE(service_.GetLastRequest().HasHeader("Authorization"));
}


TEST_F(HttpClientTest, PostWithoutHeadersSendsNoExpectContinue)
{
  service_.SetJsonAnswer("POST", "/post", Json::objectValue);
  service_.SetJsonAnswer("PUT", "/put", Json::objectValue);

  // A body above libcurl's threshold for "Expect: 100-continue"
  const std::string body = "{\"data\": \"" + std::string(2 * 1024 * 1024, 'x') + "\"}";

  for (HttpMethod method : { HttpMethod_Post, HttpMethod_Put })
  {
    const char* path = (method == HttpMethod_Post ? "/post" : "/put");
    HttpClient client(WebServiceParameters(), "");
    client.SetUrl(service_.GetUrl(path));
    client.SetMethod(method);
    client.AssignBody(body);

    Json::Value answer;
    client.ApplyAndThrowException(answer);

    const RecordedRequest request = service_.GetLastRequest();
    EXPECT_EQ(EnumerationToString(method), request.method);
    EXPECT_EQ("", request.GetHeader("Expect")) << path;
    EXPECT_EQ(body, request.body) << path;
  }
}


// Without "Expect", a POST logs the advice to send it empty; "Transfer-Encoding: chunked" with a
// plain body is warned about.
TEST_F(HttpClientTest, UserHeadersOfAPostLogTheAdviceAndTheWarningTheyCall)
{
  service_.SetJsonAnswer("POST", "/post", Json::objectValue);

  struct Case { const char* name; const char* value; bool expect; bool advice; bool warning; };
  const Case cases[] = {
    // header               value       + "Expect: "  advice  warning
    { "X-Other",            "",         false,        true,   false },
    { "Expect",             "",         false,        false,  false },
    { "EXPECT",             "",         false,        false,  false },
    { "Transfer-Encoding",  "chunked",  true,         false,  true  },
    { "Transfer-Encoding",  "identity", true,         false,  false },
    { "X-Other",            "chunked",  true,         false,  false },
  };

  for (const Case& c : cases)
  {
    host_.ClearLogs();
    HttpClient client(WebServiceParameters(), "");
    client.SetUrl(service_.GetUrl("/post"));
    client.SetMethod(HttpMethod_Post);
    client.AssignBody("{}");
    if (c.expect)
    {
      client.AddHeader("Expect", "");
    }
    client.AddHeader(c.name, c.value);

    Json::Value answer;
    try
    {
      client.ApplyAndThrowException(answer);
    }
    catch (const VantiroException&)
    {
      // Only the log lines matter here, not how the server takes the header.
      EXPECT_TRUE(c.warning) << c.name << ": " << c.value;
    }

    EXPECT_EQ(c.advice, HasLine(LEVEL_INFO, CATEGORY_HTTP,
                                "For performance, the HTTP header \"Expect\" should be set to empty string in POST/PUT requests"))
      << c.name << ": " << c.value << "\n" << Logs();
    EXPECT_EQ(c.warning, HasLine(LEVEL_WARNING, CATEGORY_GENERIC,
                                 "The HTTP header \"Transfer-Encoding\" must only be set "
                                 "if streaming a chunked body in POST/PUT requests"))
      << c.name << ": " << c.value << "\n" << Logs();
  }
}


TEST_F(HttpClientTest, TheLastAssignedBodyIsPostedAsIs)
{
  service_.SetJsonAnswer("POST", "/post", Json::objectValue);

  const std::string withNul("with\0nul", 8);   // the whole text counts, NUL included
  HttpClient client(WebServiceParameters(), "");
  client.SetUrl(service_.GetUrl("/post"));
  client.SetMethod(HttpMethod_Post);
  client.AssignBody("dropped");
  client.AssignBody(withNul);

  std::string answer;
  ASSERT_TRUE(client.Apply(answer));
  EXPECT_EQ(withNul, service_.GetLastRequest().body);

  client.AssignBody("assigned");
  ASSERT_TRUE(client.Apply(answer));
  EXPECT_EQ("assigned", service_.GetLastRequest().body);

  client.ClearBody();
  ASSERT_TRUE(client.Apply(answer));
  EXPECT_EQ("", service_.GetLastRequest().body);
}


TEST_F(HttpClientTest, ClientCertificateFilesMustBeRegularFiles)
{
  const std::string directory = ::testing::TempDir();
  const std::string certificate = directory + "/http-client-test-certificate.pem";
  {
    std::ofstream file(certificate);
    file << "not a real certificate\n";
  }
  const std::string missing = directory + "/http-client-test-missing.pem";

  struct Case { std::string certificate; std::string key; std::string details; };
  const Case cases[] = {
    { missing, "", "Cannot open certificate file: " + missing },
    { directory, "", "Cannot open certificate file: " + directory },
    { certificate, missing, "Cannot open key file: " + missing },
    { certificate, directory, "Cannot open key file: " + directory },
  };

  for (const Case& c : cases)
  {
    WebServiceParameters parameters;
    parameters.SetUrl(service_.GetRootUrl());
    parameters.SetClientCertificate(c.certificate, c.key, "");

    const VantiroException e = Raised([&] { HttpClient client(parameters, "x"); });
    EXPECT_EQ(ErrorCode_InexistentFile, e.GetErrorCode()) << c.details;
    EXPECT_EQ(c.details, std::string(e.GetDetails()));
  }

  WebServiceParameters valid;
  valid.SetClientCertificate(certificate, certificate, "password");
  EXPECT_EQ(certificate, valid.GetCertificateFile());
  EXPECT_EQ(certificate, valid.GetCertificateKeyFile());
  EXPECT_EQ("password", valid.GetCertificateKeyPassword());
  EXPECT_NO_THROW(HttpClient(valid, "x"));

  valid.ClearClientCertificate();
  EXPECT_EQ("", valid.GetCertificateFile());
  EXPECT_EQ("", valid.GetCertificateKeyFile());
  EXPECT_EQ("", valid.GetCertificateKeyPassword());

  EXPECT_EQ(ErrorCode_ParameterOutOfRange,
            Raised([] { WebServiceParameters().SetClientCertificate("", "key.pem", ""); }).GetErrorCode());
  EXPECT_EQ(0u, service_.CountRequests());

  std::remove(certificate.c_str());
}


TEST_F(HttpClientTest, ClientCertificateTogetherWithPkcs11IsRefusedBeforeAnythingIsSent)
{
  const std::string certificate = ::testing::TempDir() + "/http-client-test-pkcs11.pem";
  {
    std::ofstream file(certificate);
    file << "not a real certificate\n";
  }

  service_.SetJsonAnswer("GET", "/x", Json::objectValue);

  WebServiceParameters parameters;
  parameters.SetUrl(service_.GetRootUrl());
  parameters.SetClientCertificate(certificate, certificate, "key-password");

  // A certificate alone is only offered to TLS peers: a plain request still goes out.
  std::string answer;
  HttpClient alone(parameters, "x");
  EXPECT_TRUE(alone.Apply(answer));
  EXPECT_EQ(1u, service_.CountRequests("/x"));

  parameters.SetPkcs11Enabled(true);
  HttpClient client(parameters, "x");
  const VantiroException e = Raised([&] { client.Apply(answer); });
  EXPECT_EQ(ErrorCode_ParameterOutOfRange, e.GetErrorCode());
  EXPECT_EQ("Cannot enable both client certificates and PKCS#11 authentication", std::string(e.GetDetails()));
  EXPECT_EQ(1u, service_.CountRequests());

  std::remove(certificate.c_str());
}


TEST_F(HttpClientTest, AProxyReceivesTheRequestForTheTargetUrl)
{
  // The target port is closed: only a request sent through the proxy can reach the test server.
  const VantiroTests::HeldPort closed;
  const std::string target = "http://127.0.0.1:" + std::to_string(closed.GetPort()) + "/proxied";
  const std::string proxy = "http://127.0.0.1:" + std::to_string(service_.GetPort());

  {
    HttpClient client(WebServiceParameters(), "");
    client.SetUrl(target);
    client.SetProxy(proxy);
    std::string answer;
    client.Apply(answer);   // the test server answers 404: only its arrival matters
  }
  ASSERT_EQ(1u, service_.CountRequests());
  EXPECT_NE(std::string::npos, service_.GetLastRequest().path.find("/proxied"));

  // The process-wide default applies to the clients built afterwards, until it is emptied again.
  HttpClient::SetDefaultProxy(proxy);
  {
    HttpClient client(WebServiceParameters(), "");
    client.SetUrl(target);
    std::string answer;
    client.Apply(answer);
  }
  HttpClient::SetDefaultProxy("");
  EXPECT_EQ(2u, service_.CountRequests());

  HttpClient direct(WebServiceParameters(), "");
  direct.SetUrl(target);
  std::string answer;
  EXPECT_EQ(ErrorCode_NetworkProtocol, Raised([&] { direct.Apply(answer); }).GetErrorCode());
  EXPECT_EQ(2u, service_.CountRequests());
}


TEST_F(HttpClientTest, ClearedHeadersAreNotSent)
{
  service_.SetJsonAnswer("GET", "/headers", Json::objectValue);

  HttpClient client(WebServiceParameters(), "");
  client.SetUrl(service_.GetUrl("/headers"));
  client.AddHeader("X-First", "1");
  client.ClearHeaders();
  client.AddHeader("X-Second", "2");

  std::string answer;
  ASSERT_TRUE(client.Apply(answer));
  EXPECT_FALSE(service_.GetLastRequest().HasHeader("X-First"));
  EXPECT_EQ("2", service_.GetLastRequest().GetHeader("X-Second"));
}


TEST_F(HttpClientTest, HeadersAndMethodsReachTheServer)
{
  service_.SetJsonAnswer("DELETE", "/item", Json::objectValue);

  WebServiceParameters parameters;
  parameters.SetUrl(service_.GetRootUrl());
  parameters.AddHttpHeader("X-From-Parameters", "p");

  HttpClient client(parameters, "item");
  EXPECT_EQ(service_.GetRootUrl() + "/item", client.GetUrl());
  client.SetMethod(HttpMethod_Delete);
  client.AddHeader("X-Added", "a b");

  std::string body;
  EXPECT_TRUE(client.Apply(body));

  const RecordedRequest request = service_.GetLastRequest();
  EXPECT_EQ("DELETE", request.method);
  EXPECT_EQ("/item", request.path);
  EXPECT_EQ("p", request.GetHeader("X-From-Parameters"));
  EXPECT_EQ("a b", request.GetHeader("X-Added"));
}


TEST_F(HttpClientTest, HeaderThatWouldSplitTheRequestIsRefused)
{
  HttpClient client(WebServiceParameters(), "");
  EXPECT_EQ(ErrorCode_ParameterOutOfRange, Raised([&] { client.AddHeader("", "v"); }).GetErrorCode());
  EXPECT_EQ(ErrorCode_ParameterOutOfRange, Raised([&] { client.AddHeader("X", "a\r\nInjected: 1"); }).GetErrorCode());
  EXPECT_EQ(ErrorCode_ParameterOutOfRange, Raised([&] { client.AddHeader("X", "a\nb"); }).GetErrorCode());
  EXPECT_EQ(ErrorCode_ParameterOutOfRange, Raised([&] { client.AddHeader("X\r\nY", "v"); }).GetErrorCode());
}


TEST_F(HttpClientTest, AnswerHeadersAreLowerCasedAndStripped)
{
  service_.SetJsonAnswer("GET", "/h", Json::objectValue);

  HttpClient client(WebServiceParameters(), "");
  client.SetUrl(service_.GetUrl("/h"));

  std::string body;
  HttpClient::HttpHeaders headers;
  ASSERT_TRUE(client.Apply(body, headers));
  ASSERT_TRUE(headers.count("content-type"));
  EXPECT_EQ("application/json", headers["content-type"]);
  EXPECT_EQ("{}", body);
}


TEST_F(HttpClientTest, LargeAnswerArrivesWhole)
{
  const std::string large(3 * 1024 * 1024 + 17, 'z');
  service_.SetTextAnswer("GET", "/large", 200, large);

  HttpClient client(WebServiceParameters(), "");
  client.SetUrl(service_.GetUrl("/large"));

  std::string body;
  client.ApplyAndThrowException(body);
  EXPECT_EQ(large, body);
}


TEST_F(HttpClientTest, ClientsMayBeBuiltFromManyThreadsAtOnce)
{
  service_.SetJsonAnswer("GET", "/concurrent", Json::objectValue);

  std::atomic<int> successes(0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++)
  {
    threads.emplace_back([&]
    {
      HttpClient::GlobalInitialize();
      HttpClient client(WebServiceParameters(), "");
      client.SetUrl(service_.GetUrl("/concurrent"));
      Json::Value answer;
      client.ApplyAndThrowException(answer);
      successes++;
    });
  }

  for (std::thread& t : threads)
  {
    t.join();
  }

  EXPECT_EQ(8, successes.load());
  EXPECT_EQ(8u, service_.CountRequests("/concurrent"));
}


TEST(HttpClientConnectionsTest, ConsecutiveRequestsOfAThreadReuseOneConnection)
{
  HttpClient::GlobalInitialize();

  struct Case { bool keepAlive; size_t connections; };
  const Case cases[] = {
    { true, 1 },
    { false, 5 },   // a server that closes each connection gets a new one per request
  };

  for (const Case& c : cases)
  {
    VantiroTests::TestServerOptions options;
    options.keepAlive = c.keepAlive;
    TestWebService service(options);
    service.SetJsonAnswer("GET", "/a", ObjectWith("n", "a"));
    service.SetJsonAnswer("POST", "/b", ObjectWith("n", "b"));

    for (int i = 0; i < 5; i++)
    {
      HttpClient client(WebServiceParameters(), "");   // a new client each time
      client.SetUrl(service.GetUrl(i % 2 == 0 ? "/a" : "/b"));
      client.SetMethod(i % 2 == 0 ? HttpMethod_Get : HttpMethod_Post);
      client.AssignBody("{}");
      Json::Value answer;
      client.ApplyAndThrowException(answer);
      EXPECT_EQ(i % 2 == 0 ? "a" : "b", answer["n"].asString());
    }

    EXPECT_EQ(5u, service.CountRequests());
    EXPECT_EQ(c.connections, service.CountConnections()) << c.keepAlive;
  }
}


TEST(HttpClientConnectionsTest, ThreadsKeepTheirOwnConnections)
{
  HttpClient::GlobalInitialize();

  VantiroTests::TestServerOptions options;
  options.keepAlive = true;
  TestWebService service(options);
  service.SetHandler("POST", "/echo", [](const RecordedRequest& request)
  {
    return TestAnswer::FromText(200, request.body, "application/json");
  });

  const int THREADS = 4;
  const int REQUESTS = 10;
  std::atomic<int> matching(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++)
  {
    threads.emplace_back([&, t]
    {
      for (int i = 0; i < REQUESTS; i++)
      {
        const std::string body = "{\"thread\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}";
        HttpClient client(WebServiceParameters(), "");
        client.SetUrl(service.GetUrl("/echo"));
        client.SetMethod(HttpMethod_Post);
        client.AssignBody(body);
        std::string answer;
        client.ApplyAndThrowException(answer);
        if (answer == body)
        {
          matching++;
        }
      }
    });
  }

  for (std::thread& t : threads)
  {
    t.join();
  }

  EXPECT_EQ(THREADS * REQUESTS, matching.load());   // each answer reached the client that asked
  EXPECT_EQ(static_cast<size_t>(THREADS * REQUESTS), service.CountRequests());
  EXPECT_GE(static_cast<size_t>(THREADS), service.CountConnections());
}


TEST(WebServiceParametersTest, UrlIsCheckedAndEndsWithSlash)
{
  WebServiceParameters parameters;
  EXPECT_EQ('/', parameters.GetUrl().back());
  EXPECT_EQ(0u, parameters.GetTimeout());

  parameters.SetUrl("http://host/a");
  EXPECT_EQ("http://host/a/", parameters.GetUrl());
  parameters.SetUrl("https://host/b/");
  EXPECT_EQ("https://host/b/", parameters.GetUrl());

  const VantiroException empty = Raised([&] { parameters.SetUrl(""); });
  EXPECT_EQ(ErrorCode_BadFileFormat, empty.GetErrorCode());
  EXPECT_EQ(std::string("Empty URL"), empty.GetDetails());

  const VantiroException bad = Raised([&] { parameters.SetUrl("ftp://host/"); });
  EXPECT_EQ(ErrorCode_BadFileFormat, bad.GetErrorCode());
  EXPECT_EQ(std::string("Bad URL: ftp://host/"), bad.GetDetails());
}


TEST(WebServiceParametersTest, RedactedUrlMasksTheUserInformation)
{
  EXPECT_EQ("http://***@host/a@b", WebServiceParameters::RedactUrl("http://u:p@host/a@b"));
  EXPECT_EQ("https://host/", WebServiceParameters::RedactUrl("https://host/"));
}


TEST(ChunkedBufferTest, SmallChunksAreMergedIntoBlocksOfAtMost16KiB)
{
  ChunkedBuffer buffer;
  std::string expected;
  for (int i = 0; i < 1000; i++)
  {
    const std::string chunk(100, static_cast<char>('a' + i % 26));
    buffer.AddChunk(chunk);
    expected += chunk;
  }

  buffer.AddChunk("", 0);
  EXPECT_EQ(100000u, buffer.GetNumBytes());

  for (size_t size : buffer.GetChunkSizes())
  {
    EXPECT_LE(size, ChunkedBuffer::PENDING_BUFFER_SIZE);
    EXPECT_GT(size, ChunkedBuffer::PENDING_BUFFER_SIZE - 100);
  }

  std::string flat;
  buffer.Flatten(flat);
  EXPECT_EQ(expected, flat);
  EXPECT_EQ(0u, buffer.GetNumBytes());
}


TEST(ChunkedBufferTest, LargeChunkIsKeptAsOneBlock)
{
  ChunkedBuffer buffer;
  buffer.AddChunk("head");
  const std::string large(1024 * 1024, 'L');
  buffer.AddChunk(large);

  const std::list<size_t> sizes = buffer.GetChunkSizes();
  ASSERT_EQ(2u, sizes.size());
  EXPECT_EQ(4u, sizes.front());
  EXPECT_EQ(large.size(), sizes.back());

  buffer.AddChunk("tail");
  std::string flat;
  buffer.Flatten(flat);
  EXPECT_EQ("head" + large + "tail", flat);
}
