// How the real library reaches the web service: the transport options
// ("WebServiceTimeout", "WebServiceCaBundle", the client certificate), https://
// against a loopback TLS server, the warnings for what travels in clear, and
// the redirections that the token may follow.

#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/TestCertificates.h"
#include "Tests/Support/TestConfiguration.h"
#include "Tests/Support/TestWebService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using VantiroTests::TestCertificates;
using VantiroTests::TestServerOptions;
using VantiroTests::TestWebService;

namespace
{
  using VantiroTests::LEVEL_ERROR;
  using VantiroTests::LEVEL_WARNING;
  using VantiroTests::LEVEL_INFO;

  // The text stops at the opening parenthesis, so counting lines that contain it does not depend
  // on what the plugin lists after it.
  const char* const CLEARTEXT_URLS =
    "Authorization plugin: the web service is reached over http:// on another machine (";
  const char* const CLEARTEXT_ACCOUNT =
    "Authorization plugin: the web-service account \"WebServiceUsername\" is sent unencrypted over "
    "http:// to another machine, use https://";

  class WebServiceTransportTest : public PluginTest
  {
  protected:
    // Builds the host configuration from a raw JSON fragment. The text in front of it already ends
    // in a comma, so the fragment must hold at least one member and must not start with a comma.
    // The header declared here is the one StudyWithToken() sends.
    static std::string Configuration(const std::string& members)
    {
      return VantiroTests::HostConfigurationWithMembers("\"TokenHttpHeaders\" : [ \"token\" ], " + members);
    }

    // Runs the access filter directly, as a GET on the sample study. The tests read a result of 1
    // as granted and 0 as refused.
    int32_t StudyWithToken(const std::string& token)
    {
      return Host().CallFilter(VantiroPluginHttpMethod_Get, std::string("/studies/") + Sample::STUDY_CARDIO,
                               { { "token", token } });
    }
  };


  // Adds the quotes of a JSON string but escapes nothing: a quote or backslash inside the text
  // would break the configuration.
  std::string Quoted(const std::string& text)
  {
    return "\"" + text + "\"";
  }
}


// One start-up per process: each case is a test of its own.
struct CleartextCase
{
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits or underscores.
  const char* name;
  const char* members;
  // Exact number of warning lines expected, so a repeated warning fails the case just as a missing
  // one does.
  size_t urlWarnings;
  size_t accountWarnings;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case's name in
// failures instead of the raw bytes of the struct.
void PrintTo(const CleartextCase& c, std::ostream* os) { *os << c.name; }

class CleartextWarnings : public WebServiceTransportTest,
                          public ::testing::WithParamInterface<CleartextCase>
{
};


TEST_P(CleartextWarnings, NameWhatTravelsInClearToAnotherMachine)
{
  // The start-up alone must produce the warnings: the test sends no request, so the hosts in the
  // table need not exist.
  StartPlugin(Configuration(GetParam().members));

  EXPECT_EQ(GetParam().urlWarnings, CountLinesContaining(LEVEL_WARNING, CLEARTEXT_URLS));
  EXPECT_EQ(GetParam().accountWarnings, CountLinesContaining(LEVEL_WARNING, CLEARTEXT_ACCOUNT));
}


INSTANTIATE_TEST_SUITE_P(Transport, CleartextWarnings, ::testing::Values(
  CleartextCase{ "RootUrlWithAccount", "\"WebServiceRootUrl\" : \"http://auth.example.invalid/api\", "
    "\"WebServiceUsername\" : \"plugin\", \"WebServicePassword\" : \"secret\"", 1, 1 },
  CleartextCase{ "OneUrl", "\"WebServiceTokenValidationUrl\" : \"http://auth.example.invalid/validate\"", 1, 0 },
  CleartextCase{ "PrivateAddressWithoutPassword",
    "\"WebServiceTokenValidationUrl\" : \"http://10.1.2.3:8000/validate\", "
    "\"WebServiceUsername\" : \"plugin\", \"WebServicePassword\" : \"\"", 1, 0 },
  CleartextCase{ "Https", "\"WebServiceRootUrl\" : \"https://auth.example.invalid/api\", "
    "\"WebServiceUsername\" : \"plugin\", \"WebServicePassword\" : \"secret\"", 0, 0 },
  CleartextCase{ "LoopbackAddress", "\"WebServiceRootUrl\" : \"http://127.0.0.1:9/api\", "
    "\"WebServiceUsername\" : \"plugin\", \"WebServicePassword\" : \"secret\"", 0, 0 },
  CleartextCase{ "Localhost", "\"WebServiceRootUrl\" : \"http://localhost:9/api\", "
    "\"WebServiceUsername\" : \"plugin\", \"WebServicePassword\" : \"secret\"", 0, 0 }),
  [](const ::testing::TestParamInfo<CleartextCase>& info) { return std::string(info.param.name); });


struct RefusedTransportCase
{
  const char* name;
  const char* members;
  // Part of the expected error line, long enough to show that the start-up failed for this reason
  // and not for another.
  const char* error;
};

void PrintTo(const RefusedTransportCase& c, std::ostream* os) { *os << c.name; }

class RefusedTransport : public WebServiceTransportTest,
                         public ::testing::WithParamInterface<RefusedTransportCase>
{
};


TEST_P(RefusedTransport, FailsTheStartup)
{
  // The root URL is https and is the same in every case, so the members under test are what makes
  // the start-up fail. Start() is called directly because its return value, -1, is part of the
  // check.
  EXPECT_EQ(-1, plugin_.Start(Configuration(std::string("\"WebServiceRootUrl\" : \"https://127.0.0.1:9/\", ") +
                                            GetParam().members)));
  EXPECT_EQ(1u, CountLinesContaining(LEVEL_ERROR, GetParam().error));
  // A failed start-up must not leave an access filter registered in the host.
  EXPECT_FALSE(Host().HasFilter());
}


// Zero is a valid unsigned integer and fails on the minimum, while "10" in quotes and -1 already
// fail on the type. The file cases use paths that fail in different ways: one that is absent, a
// folder, and a readable file without PEM data. The source folder is a macro joined to the
// neighbouring literals by the compiler.
INSTANTIATE_TEST_SUITE_P(Transport, RefusedTransport, ::testing::Values(
  RefusedTransportCase{ "ZeroTimeout", "\"WebServiceTimeout\" : 0",
    "Authorization plugin: \"WebServiceTimeout\" must be at least 1 second" },
  RefusedTransportCase{ "TextTimeout", "\"WebServiceTimeout\" : \"10\"",
    "\"Authorization.WebServiceTimeout\" is not an unsigned integer" },
  RefusedTransportCase{ "NegativeTimeout", "\"WebServiceTimeout\" : -1",
    "\"Authorization.WebServiceTimeout\" is not an unsigned integer" },
  RefusedTransportCase{ "MissingCaBundle", "\"WebServiceCaBundle\" : \"/nonexistent/ca.pem\"",
    "Authorization plugin: cannot read the file \"/nonexistent/ca.pem\" given in \"WebServiceCaBundle\"" },
  RefusedTransportCase{ "CaBundleThatIsAFolder", "\"WebServiceCaBundle\" : \"/tmp\"",
    "Authorization plugin: \"/tmp\" given in \"WebServiceCaBundle\" is not a file" },
  RefusedTransportCase{ "CaBundleWithoutPem", "\"WebServiceCaBundle\" : \"" VANTIRO_SOURCE_DIR "/README.md\"",
    "Authorization plugin: the file \"" VANTIRO_SOURCE_DIR "/README.md\" given in \"WebServiceCaBundle\" holds no PEM certificate" },
  RefusedTransportCase{ "MissingCertificate", "\"WebServiceClientCertificateFile\" : \"/nonexistent/c.pem\"",
    "given in \"WebServiceClientCertificateFile\"" },
  RefusedTransportCase{ "KeyWithoutCertificate", "\"WebServiceClientCertificateKeyFile\" : \"/dev/null\"",
    "\"WebServiceClientCertificateKeyFile\" requires \"WebServiceClientCertificateFile\"" }),
  [](const ::testing::TestParamInfo<RefusedTransportCase>& info) { return std::string(info.param.name); });


TEST_F(WebServiceTransportTest, TimeoutOptionAppliesToEveryExchange)
{
  TestWebService service;
  service.AddGrantedToken("granted");
  FillSample();
  // Three seconds differs from the default of ten, so the log lines below can tell the option from
  // the default.
  StartPlugin(Configuration("\"WebServiceTokenValidationUrl\" : " + Quoted(service.GetTokenValidationUrl()) +
                            ", \"WebServiceTimeout\" : 3"));

  EXPECT_EQ(1, StudyWithToken("granted"));
  // A lower bound, because one decision may need more than one exchange; the next check then rules
  // out any exchange that used the default.
  EXPECT_LE(1u, CountLinesContaining(LEVEL_INFO, "New HTTP request to: " + service.GetTokenValidationUrl() + " (timeout: 3s)"));
  EXPECT_EQ(0u, CountLinesContaining(LEVEL_INFO, "(timeout: 10s)"));
}


TEST_F(WebServiceTransportTest, DefaultTimeoutIsTenSeconds)
{
  TestWebService service;
  service.AddGrantedToken("granted");
  FillSample();
  StartPlugin(Configuration("\"WebServiceTokenValidationUrl\" : " + Quoted(service.GetTokenValidationUrl())));

  EXPECT_EQ(1, StudyWithToken("granted"));
  EXPECT_LE(1u, CountLinesContaining(LEVEL_INFO, "(timeout: 10s)"));
}


TEST_F(WebServiceTransportTest, HttpsWithTheConfiguredAuthorityAndClientCertificate)
{
  TestCertificates certificates;
  TestServerOptions options;
  options.certificateFile = certificates.GetCertificate("Server");
  options.keyFile = certificates.GetKey("Server");
  // The same authority serves both directions: the server gets it for client certificates, and the
  // plugin gets it below as its CA bundle.
  options.clientCaFile = certificates.GetAuthority();
  TestWebService service(options);
  service.AddGrantedToken("granted");

  FillSample();
  StartPlugin(Configuration(
    "\"WebServiceTokenValidationUrl\" : " + Quoted(service.GetTokenValidationUrl()) + ", "
    "\"WebServiceCaBundle\" : " + Quoted(certificates.GetAuthority()) + ", "
    "\"WebServiceClientCertificateFile\" : " + Quoted(certificates.GetCertificate("Client")) + ", "
    "\"WebServiceClientCertificateKeyFile\" : " + Quoted(certificates.GetKey("Client"))));

  EXPECT_EQ(1, StudyWithToken("granted"));
  EXPECT_EQ(0, StudyWithToken("other"));
  // Both tokens must have reached the server. Without this, the refusal of "other" could come from
  // a failed connection rather than from the service's answer.
  EXPECT_LE(2u, service.CountRequests());
  EXPECT_EQ(0u, CountLinesContaining(LEVEL_WARNING, CLEARTEXT_URLS));
}


TEST_F(WebServiceTransportTest, HttpsServerThatTheSystemDoesNotTrustIsRefused)
{
  TestCertificates certificates;
  TestServerOptions options;
  options.certificateFile = certificates.GetCertificate("SelfSigned");
  options.keyFile = certificates.GetKey("SelfSigned");
  TestWebService service(options);
  // The service would grant this token, so the refusal below can only come from the TLS
  // connection.
  service.AddGrantedToken("granted");

  FillSample();
  StartPlugin(Configuration("\"WebServiceTokenValidationUrl\" : " + Quoted(service.GetTokenValidationUrl())));

  EXPECT_EQ(0, StudyWithToken("granted"));
  // The handshake fails before any HTTP request is sent, so the token never leaves the plugin.
  EXPECT_EQ(0u, service.CountRequests());
  EXPECT_LE(1u, CountLinesContaining(LEVEL_ERROR, "SSL certificate problem: self-signed certificate"));
}


TEST_F(WebServiceTransportTest, DecisionsOfOneThreadShareOneConnection)
{
  TestServerOptions options;
  // The server has to keep connections open, otherwise even a client that reuses them would need a
  // new one for each request.
  options.keepAlive = true;
  TestWebService service(options);
  service.AddGrantedToken("granted", 0);   // validity 0: every decision asks again

  FillSample();
  StartPlugin(Configuration("\"WebServiceTokenValidationUrl\" : " + Quoted(service.GetTokenValidationUrl())));

  for (int i = 0; i < 3; i++)
  {
    EXPECT_EQ(1, StudyWithToken("granted"));
  }

  // Shows that the three decisions really asked the service; with cached answers, a single
  // connection would prove nothing.
  EXPECT_LE(3u, service.CountRequests());
  EXPECT_EQ(1u, service.CountConnections());
}


// A web service that sends its validations elsewhere: the token, in its header
// and in the body, follows only to the same origin; any other location refuses
// the request, and the refusal names it.
TEST_F(WebServiceTransportTest, TheTokenFollowsARedirectionOnlyToTheSameOrigin)
{
  TestWebService service;
  TestWebService elsewhere;
  service.AddGrantedToken("secret-token", 0);
  // The other server would grant the token too, so a redirection followed by mistake shows up as a
  // granted request. Validity 0 keeps an answer from one round from deciding the next.
  elsewhere.AddGrantedToken("secret-token", 0);

  FillSample();
  // Checking the study level alone keeps to one validation per request, which the exact counts
  // below rely on.
  StartPlugin(Configuration("\"WebServiceTokenValidationUrl\" : " + Quoted(service.GetUrl("/moved")) +
                            ", \"CheckedLevel\" : \"study\""));

  const std::string port = std::to_string(service.GetPort());
  // The same origin is given once as a full URL and once as a bare path. The last case keeps the
  // port and changes only the host to "localhost", which already makes it another origin.
  const struct
  {
    std::string location;   // where /moved sends the validation
    bool followed;
  } cases[] = {
    { service.GetTokenValidationUrl(), true },
    { TestWebService::TOKEN_VALIDATION_PATH, true },
    { elsewhere.GetTokenValidationUrl(), false },
    { "http://localhost:" + port + TestWebService::TOKEN_VALIDATION_PATH, false },
  };

  // A 302 turns the POST into a GET, which the validation route does not serve
  for (int status : { 302, 307 })
  {
    for (const auto& c : cases)
    {
      VantiroTests::TestAnswer moved = VantiroTests::TestAnswer::Redirect(c.location);
      moved.status = status;
      service.SetAnswer("POST", "/moved", moved);
      // The plugin is started once for all rounds, so requests and logs are cleared to make the
      // counts belong to this round alone.
      service.ClearRequests();
      Host().ClearLogs();

      // Following is not enough to be granted. With 302 to the same origin, the validation path is
      // requested once but the result is 0; with 307 the POST is kept and the result is 1. To
      // another origin, both statuses give 0 and no request.
      const int32_t expected = (c.followed && status == 307 ? 1 : 0);
      EXPECT_EQ(expected, StudyWithToken("secret-token")) << status << " " << c.location;
      EXPECT_EQ(c.followed ? 1u : 0u, service.CountRequests(TestWebService::TOKEN_VALIDATION_PATH));
      // This server's requests are never cleared, so the check covers all rounds so far.
      EXPECT_EQ(0u, elsewhere.CountRequests()) << "the token reached another server: " << c.location;
      EXPECT_EQ(c.followed ? 0u : 1u,
                CountLinesContaining(LEVEL_ERROR, "The HTTP redirection to " + c.location + " is not followed"));
    }
  }
}
