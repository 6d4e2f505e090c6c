/*
 * Runs HTTPS exchanges against local test servers to pin down which peers are accepted, which
 * redirections are refused and when a connection is reused. The fixture creates certificates for
 * each test, turns them into server options and reduces an exchange to one string: empty for
 * success, otherwise the error details. Tests pair that string with the request count of the
 * server, which tells a refusal before sending from one after it. The client side is set up
 * through WebServiceParameters, either given to a client directly or handed to the authorization
 * service as its transport.
 */
#include "Framework/HttpClient.h"
#include "Framework/VantiroException.h"
#include "Framework/WebServiceParameters.h"
#include "Plugin/WebService/AuthorizationWebService.h"
#include "Tests/Support/ErrorCapture.h"
#include "Tests/Support/TestCertificates.h"
#include "Tests/Support/TestHost.h"
#include "Tests/Support/TestWebService.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Vantiro;
using VantiroTests::Raised;
using VantiroTests::TestAnswer;
using VantiroTests::TestCertificates;
using VantiroTests::TestServerOptions;
using VantiroTests::TestWebService;

namespace
{
  class HttpsTest : public ::testing::Test
  {
  protected:
    VantiroTests::TestHost& core_ = VantiroTests::TestHost::Get();
    // Stays null until SetUp has passed the TLS check, so Serving can only be called from a test
    // body, which a skipped test never reaches.
    std::unique_ptr<TestCertificates> certificates_;

    void SetUp() override
    {
      if (!HttpClient::IsTlsSupported())
      {
        // GTEST_SKIP returns from SetUp at once, so neither the initialization nor the
        // certificates below are attempted, and the test body doesn't run.
        GTEST_SKIP() << "libcurl without TLS";
      }

      HttpClient::GlobalInitialize();
      core_.Reset();
      certificates_.reset(new TestCertificates);
    }

    // The name selects a matching certificate and key. Setting clientCaFile is what makes the
    // server ask for a client certificate, here one issued by the test authority.
    TestServerOptions Serving(const std::string& name, bool requireClientCertificate = false) const
    {
      TestServerOptions options;
      options.certificateFile = certificates_->GetCertificate(name);
      options.keyFile = certificates_->GetKey(name);
      if (requireClientCertificate)
      {
        options.clientCaFile = certificates_->GetAuthority();
      }
      return options;
    }

    /** The details of the failure, or "" when the exchange succeeded. */
    static std::string Exchange(const WebServiceParameters& parameters, const std::string& url)
    {
      // Each exchange has its own client object, so a connection shared between two exchanges must
      // outlive the client that opened it.
      HttpClient client(parameters, "");
      client.SetUrl(url);
      client.SetMethod(HttpMethod_Post);
      client.AssignBody("{}");

      Json::Value answer;
      try
      {
        client.ApplyAndThrowException(answer);
        // A parsed answer isn't enough: it must hold the member written by Secure(), or the caller
        // sees a non-empty text and fails.
        return (answer["secure"].asString() == "yes" ? "" : "unexpected answer");
      }
      catch (VantiroException& e)
      {
        // Failures must carry the network error code. Another code marks the test as failed, but
        // the details are still returned for the caller to compare.
        EXPECT_EQ(ErrorCode_NetworkProtocol, e.GetErrorCode()) << e.GetDetails();
        return e.GetDetails();
      }
    }
  };


  Json::Value Secure()
  {
    Json::Value answer = Json::objectValue;
    answer["secure"] = "yes";
    return answer;
  }
}


TEST_F(HttpsTest, PeerCertificateAndHostNameAreVerified)
{
  // A row combines the certificate served with the authorities trusted, because the same "Server"
  // certificate passes or fails depending on the CA bundle alone.
  struct Case
  {
    const char* served;      // certificate of the server
    bool trustAuthority;     // the CA bundle holds the test authority; else the system's store
    const char* failure;     // empty: the exchange succeeds
  };
  const Case cases[] = {
    { "Server", true, "" },
    { "SelfSigned", true, "SSL certificate problem: self-signed certificate" },
    { "SelfSigned", false, "SSL certificate problem: self-signed certificate" },
    { "OtherName", true, "no alternative certificate subject name matches target host name '127.0.0.1'" },
    { "Server", false, "SSL certificate problem: unable to get local issuer certificate" },
  };

  for (const Case& c : cases)
  {
    // A new server per row starts its request count at zero, so the counts below belong to this
    // row only.
    TestWebService server(Serving(c.served));
    server.SetJsonAnswer("POST", "/secure", Secure());

    WebServiceParameters parameters;
    if (c.trustAuthority)
    {
      parameters.SetCaBundleFile(certificates_->GetAuthority());
    }

    const std::string url = server.GetUrl("/secure");
    const std::string details = Exchange(parameters, url);
    if (std::string(c.failure).empty())
    {
      EXPECT_EQ("", details) << c.served;
      EXPECT_EQ(1u, server.CountRequests());
    }
    else
    {
      // Position 0 means that the details begin with this text. The two searches after it accept
      // any position, as the reason and the URL come later in the message.
      EXPECT_EQ(0u, details.find("libCURL error: SSL peer certificate or SSH remote key was not OK (")) << details;
      EXPECT_NE(std::string::npos, details.find(c.failure)) << details;
      EXPECT_NE(std::string::npos, details.find(" while accessing " + url)) << details;
      // Verification fails during the handshake, before the HTTP request is sent, so the server
      // must have counted nothing.
      EXPECT_EQ(0u, server.CountRequests()) << c.served;
    }
  }
}


TEST_F(HttpsTest, MutualTlsNeedsTheClientCertificate)
{
  TestWebService server(Serving("Server", true /* client certificate required */));
  server.SetJsonAnswer("POST", "/secure", Secure());

  WebServiceParameters parameters;
  parameters.SetCaBundleFile(certificates_->GetAuthority());
  // Only a failure is required, not its wording. The server certificate is trusted here, so the
  // missing client certificate is the sole obstacle.
  EXPECT_NE("", Exchange(parameters, server.GetUrl("/secure")));
  EXPECT_EQ(0u, server.CountRequests());

  // A certificate that the server's authority did not issue is refused too
  parameters.SetClientCertificate(certificates_->GetCertificate("SelfSigned"),
                                  certificates_->GetKey("SelfSigned"), "");
  EXPECT_NE("", Exchange(parameters, server.GetUrl("/secure")));
  EXPECT_EQ(0u, server.CountRequests());

  // The same parameters object now gets the certificate issued by the authority, replacing the
  // refused one. The count going from 0 to 1 shows that the earlier attempts left no request
  // behind.
  parameters.SetClientCertificate(certificates_->GetCertificate("Client"), certificates_->GetKey("Client"), "");
  EXPECT_EQ("", Exchange(parameters, server.GetUrl("/secure")));
  EXPECT_EQ(1u, server.CountRequests());
}


// An upgrade to https:// is followed on the same host and https's default port only,
// which a test cannot listen on: another port may be another server.
TEST_F(HttpsTest, RedirectionsToHttpsOnAnotherPortOrBackToHttpAreRefused)
{
  TestWebService secure(Serving("Server"));
  TestWebService plain;
  // Both targets would answer properly if reached, so a refusal below can't be blamed on a missing
  // answer.
  secure.SetJsonAnswer("POST", "/secure", Secure());
  plain.SetJsonAnswer("POST", "/secure", Secure());

  TestAnswer toSecure = TestAnswer::Redirect(secure.GetUrl("/secure"));
  // With status 307 a client that follows must repeat the method and the body, which makes an
  // unwanted hop visible as a POST at the target.
  toSecure.status = 307;   // the body would be posted again
  plain.SetAnswer("POST", "/upgrade", toSecure);

  TestAnswer toPlain = TestAnswer::Redirect(plain.GetUrl("/secure"));
  toPlain.status = 307;
  secure.SetAnswer("POST", "/downgrade", toPlain);

  WebServiceParameters parameters;
  parameters.SetCaBundleFile(certificates_->GetAuthority());

  EXPECT_EQ("The HTTP redirection to " + secure.GetUrl("/secure") + " is not followed (it leaves " +
            plain.GetRootUrl() + ") while accessing " + plain.GetUrl("/upgrade"),
            Exchange(parameters, plain.GetUrl("/upgrade")));
  // Counted for this path alone, since the server also receives requests for its redirecting path
  // during the test.
  EXPECT_EQ(0u, secure.CountRequests("/secure"));

  EXPECT_EQ("The HTTP redirection to " + plain.GetUrl("/secure") + " is not followed (it leaves " +
            secure.GetRootUrl() + ") while accessing " + secure.GetUrl("/downgrade"),
            Exchange(parameters, secure.GetUrl("/downgrade")));
  EXPECT_EQ(0u, plain.CountRequests("/secure"));   // the body never travelled in clear
}


TEST_F(HttpsTest, WebServiceExchangesTravelWithItsTransport)
{
  TestWebService server(Serving("Server", true));
  server.AnswerTokenValidation(true, 60);

  // Built without a transport, so the first call below runs with default TLS settings and must
  // fail in the handshake.
  VantiroPlugins::AuthorizationWebService service(server.GetTokenValidationUrl(), "", "", "", "");
  const VantiroPlugins::AccessedResource study(VantiroPlugins::AccessLevel_Study, "s", "1.2", {});
  unsigned int validity = 0;

  // The system's store does not know the test authority
  EXPECT_EQ(ErrorCode_NetworkProtocol, Raised([&]
  {
    service.IsGrantedToAnonymousUser(validity, VantiroPluginHttpMethod_Get, study);
  }).GetErrorCode());

  WebServiceParameters transport;
  transport.SetCaBundleFile(certificates_->GetAuthority());
  transport.SetClientCertificate(certificates_->GetCertificate("Client"), certificates_->GetKey("Client"), "");
  // Set before the transport on purpose: the header checked at the end shows that SetTransport
  // leaves the credentials in place.
  service.SetCredentials("user", "password");
  service.SetTransport(transport);

  // The transport object never had a timeout assigned, and the service must still report its own
  // default after taking it over.
  EXPECT_EQ(VantiroPlugins::AuthorizationWebService::DEFAULT_TIMEOUT_SECONDS, service.GetTimeout());
  EXPECT_TRUE(service.IsGrantedToAnonymousUser(validity, VantiroPluginHttpMethod_Get, study));
  EXPECT_EQ(60u, validity);
  // One request in total, as the first call never got past the handshake. ASSERT stops here
  // otherwise, because the last request is read next.
  ASSERT_EQ(1u, server.CountRequests());
  EXPECT_EQ("Basic dXNlcjpwYXNzd29yZA==", server.GetLastRequest().GetHeader("Authorization"));
}


TEST_F(HttpsTest, ConsecutiveExchangesReuseOneTlsConnection)
{
  TestServerOptions options = Serving("Server", true);
  // Without keep-alive on the server, a connection could not serve more than one exchange and the
  // count below would be 4.
  options.keepAlive = true;
  TestWebService server(options);
  server.SetJsonAnswer("POST", "/secure", Secure());

  WebServiceParameters parameters;
  parameters.SetCaBundleFile(certificates_->GetAuthority());
  parameters.SetClientCertificate(certificates_->GetCertificate("Client"), certificates_->GetKey("Client"), "");

  for (int i = 0; i < 4; i++)
  {
    EXPECT_EQ("", Exchange(parameters, server.GetUrl("/secure")));
  }

  EXPECT_EQ(4u, server.CountRequests());
  // Four requests over one connection: the TLS handshake, client certificate included, took place
  // once.
  EXPECT_EQ(1u, server.CountConnections());

  // A request with other TLS settings does not borrow that connection
  WebServiceParameters withoutCertificate;
  withoutCertificate.SetCaBundleFile(certificates_->GetAuthority());
  // Reusing the open connection would make this succeed, since that one was already authenticated
  // with the client certificate. The failure and the unchanged count of 4 show that a separate
  // handshake was attempted.
  EXPECT_NE("", Exchange(withoutCertificate, server.GetUrl("/secure")));
  EXPECT_EQ(4u, server.CountRequests());
}
