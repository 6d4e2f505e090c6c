// The bounded waits towards a failing web service: one time budget per
// request (RequestDeadline), fail-fast with one probe at a time
// (CircuitBreaker), and both through the web-service client against real
// loopback servers.

#include "Framework/HttpClient.h"
#include "Framework/VantiroException.h"
#include "Plugin/AuthorizationWebService.h"
#include "Plugin/CircuitBreaker.h"
#include "Plugin/RequestDeadline.h"
#include "Tests/Support/ErrorCapture.h"
#include "Tests/Support/LogLines.h"
#include "Tests/Support/TestHost.h"
#include "Tests/Support/TestWebService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

using namespace VantiroPlugins;
using Vantiro::VantiroException;
using VantiroTests::Raised;
using VantiroTests::TestWebService;

namespace
{
  /** How the "WebServiceTimeout" option reaches the service. */
  Vantiro::WebServiceParameters TransportWithTimeout(unsigned int seconds)
  {
    Vantiro::WebServiceParameters transport;
    transport.SetTimeout(seconds);
    return transport;
  }

  using VantiroTests::LEVEL_WARNING;
  using VantiroTests::LEVEL_INFO;

  const AccessedResource STUDY(AccessLevel_Study, "bbbb0001", "1.2.3.1", {});
  const Token TOKEN(TokenType_HttpHeader, "token");


  class ManualSteadyClock
  {
  private:
    CircuitBreaker::Clock::time_point now_ = CircuitBreaker::Clock::time_point() + std::chrono::hours(1);

  public:
    void Advance(std::chrono::milliseconds step) { now_ += step; }

    CircuitBreaker::ClockFunction AsClock()
    {
      return [this] { return now_; };
    }
  };


  size_t CountLogs(const HostStandIn::StandInHost& host, uint32_t level, const std::string& substring)
  {
    size_t count = 0;
    for (const std::string& message : host.GetLogMessages(level))
    {
      if (message.find(substring) != std::string::npos)
      {
        count++;
      }
    }
    return count;
  }


  class CircuitBreakerTest : public ::testing::Test
  {
  protected:
    VantiroTests::TestHost& core_ = VantiroTests::TestHost::Get();
    ManualSteadyClock clock_;
    CircuitBreaker breaker_{ "http://127.0.0.1:8000", std::chrono::seconds(5), clock_.AsClock() };

    void SetUp() override
    {
      core_.Reset();
    }

    bool Enter()
    {
      bool isProbe = false;
      return breaker_.Enter(isProbe);
    }

    /** Enter, which must let the exchange through, then Leave with outcome. */
    void Exchange(CircuitBreaker::Outcome outcome)
    {
      bool isProbe = false;
      ASSERT_TRUE(breaker_.Enter(isProbe));
      breaker_.Leave(isProbe, outcome);
    }
  };
}


TEST_F(CircuitBreakerTest, AnHttpAnswerOfAnyKindNeverStartsFailFast)
{
  Exchange(CircuitBreaker::Outcome_Answered);
  Exchange(CircuitBreaker::Outcome_NotSent);
  EXPECT_FALSE(breaker_.IsFailing());
  EXPECT_TRUE(Enter());
  EXPECT_TRUE(core_.GetHost().GetLogMessages(LEVEL_WARNING).empty());
}


TEST_F(CircuitBreakerTest, FailsFastThenLetsOneProbeThroughAtATime)
{
  Exchange(CircuitBreaker::Outcome_TransportFailure);
  ASSERT_TRUE(breaker_.IsFailing());
  EXPECT_FALSE(Enter()) << "new exchanges fail at once";

  clock_.Advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(Enter());

  clock_.Advance(std::chrono::milliseconds(1));
  bool isProbe = false;
  ASSERT_TRUE(breaker_.Enter(isProbe));
  EXPECT_TRUE(isProbe);
  EXPECT_FALSE(Enter()) << "only one probe at a time";

  // The probe fails: another fail-fast time starts from now
  breaker_.Leave(isProbe, CircuitBreaker::Outcome_TransportFailure);
  EXPECT_FALSE(Enter());
  clock_.Advance(std::chrono::seconds(5));

  // A probe that fails before sending anything teaches nothing, but frees the place
  ASSERT_TRUE(breaker_.Enter(isProbe));
  breaker_.Leave(isProbe, CircuitBreaker::Outcome_NotSent);
  EXPECT_TRUE(breaker_.IsFailing());

  ASSERT_TRUE(breaker_.Enter(isProbe));
  EXPECT_TRUE(isProbe);
  breaker_.Leave(isProbe, CircuitBreaker::Outcome_Answered);
  EXPECT_FALSE(breaker_.IsFailing());
  EXPECT_TRUE(Enter());
  EXPECT_TRUE(Enter());

  // One WARNING when it started, one INFO when it ended, whatever happened in between
  EXPECT_EQ(1u, CountLogs(core_.GetHost(), LEVEL_WARNING, "http://127.0.0.1:8000 does not answer"));
  EXPECT_EQ(1u, CountLogs(core_.GetHost(), LEVEL_INFO, "http://127.0.0.1:8000 answers again"));
}


TEST_F(CircuitBreakerTest, ExchangesInFlightWhenItStartedMayEndIt)
{
  bool first = false, second = false;
  ASSERT_TRUE(breaker_.Enter(first));
  ASSERT_TRUE(breaker_.Enter(second));

  breaker_.Leave(first, CircuitBreaker::Outcome_TransportFailure);
  EXPECT_FALSE(Enter());

  breaker_.Leave(second, CircuitBreaker::Outcome_Answered);
  EXPECT_FALSE(breaker_.IsFailing()) << "an answer shows that the service is back";
  EXPECT_TRUE(Enter());
}


TEST(CircuitBreaker, ADurationOfZeroTurnsItOff)
{
  VantiroTests::TestHost::Get().Reset();
  CircuitBreaker breaker("http://127.0.0.1:8000", std::chrono::seconds(0));

  for (int i = 0; i < 3; i++)
  {
    bool isProbe = true;
    ASSERT_TRUE(breaker.Enter(isProbe));
    EXPECT_FALSE(isProbe);
    breaker.Leave(isProbe, CircuitBreaker::Outcome_TransportFailure);
  }

  EXPECT_FALSE(breaker.IsFailing());
  EXPECT_TRUE(VantiroTests::TestHost::Get().GetHost().GetLogMessages(LEVEL_WARNING).empty());
}


TEST(CircuitBreaker, OriginIsSchemeHostAndPortWithoutUserInformation)
{
  const struct
  {
    const char* url;
    const char* origin;
  } cases[] = {
    { "http://127.0.0.1:8000/tokens/validate", "http://127.0.0.1:8000" },
    { "https://auth.example:8443/user/get-profile?x=1", "https://auth.example:8443" },
    { "http://user:secret@auth.example/tokens/", "http://auth.example" },
    { "http://auth.example", "http://auth.example" },
    { "/tokens/decode", "/tokens/decode" },
    { "", "" },
  };

  for (const auto& c : cases)
  {
    EXPECT_EQ(c.origin, CircuitBreaker::GetOrigin(c.url)) << c.url;
  }
}


TEST(RequestDeadline, ExchangesOfOneScopeShareTheTimeOfTheFirst)
{
  const std::chrono::milliseconds hour = std::chrono::hours(1);
  std::chrono::milliseconds allowed(0);

  // Outside a scope, every exchange has its full timeout
  ASSERT_TRUE(RequestDeadline::Reserve(allowed, std::chrono::milliseconds(0)));
  ASSERT_TRUE(RequestDeadline::Reserve(allowed, hour));
  EXPECT_EQ(hour, allowed);
  EXPECT_FALSE(RequestDeadline::HasExpired());

  {
    const RequestDeadline::Scope scope;
    ASSERT_TRUE(RequestDeadline::Reserve(allowed, std::chrono::milliseconds(0)));  // starts a budget of 0
    EXPECT_FALSE(RequestDeadline::Reserve(allowed, hour)) << "a later, longer timeout does not extend it";
    EXPECT_TRUE(RequestDeadline::HasExpired());

    {
      const RequestDeadline::Scope nested;
      EXPECT_FALSE(RequestDeadline::Reserve(allowed, hour)) << "a nested scope keeps the budget of the outer one";
    }

    EXPECT_FALSE(RequestDeadline::Reserve(allowed, hour));
  }

  {
    const RequestDeadline::Scope next;
    EXPECT_FALSE(RequestDeadline::HasExpired()) << "each scope has its own budget";
    ASSERT_TRUE(RequestDeadline::Reserve(allowed, hour));
    EXPECT_EQ(hour, allowed);
    ASSERT_TRUE(RequestDeadline::Reserve(allowed, hour));
    EXPECT_LE(allowed, hour);
    EXPECT_GT(allowed.count(), 0);
  }
}


namespace
{
  class FailingWebServiceTest : public ::testing::Test
  {
  protected:
    TestWebService server_;
    VantiroTests::TestHost& core_ = VantiroTests::TestHost::Get();
    std::unique_ptr<AuthorizationWebService> service_;

    void SetUp() override
    {
      Vantiro::HttpClient::GlobalInitialize();
      core_.Reset();
      service_.reset(new AuthorizationWebService(server_.GetTokenValidationUrl(), "", server_.GetUserProfileUrl(), "", ""));
      service_->SetTransport(TransportWithTimeout(1));
      server_.SetNeverAnswer("POST", TestWebService::TOKEN_VALIDATION_PATH);
      server_.SetNeverAnswer("POST", TestWebService::USER_PROFILE_PATH);
    }

    void TearDown() override
    {
      server_.Stop();
    }

    VantiroException Validate(const std::string& token)
    {
      return Raised([&]
      {
        unsigned int validity = 0;
        service_->IsGranted(validity, VantiroPluginHttpMethod_Get, STUDY, TOKEN, token);
      });
    }

    bool GetProfile(const std::string& token)
    {
      unsigned int validity = 0;
      IAuthorizationService::UserProfile profile;
      return service_->GetUserProfile(validity, profile, TOKEN, token);
    }
  };
}


TEST_F(FailingWebServiceTest, AServiceThatNeverAnswersFailsAfterTheTimeout)
{
  const std::string secret = "s3cr3t-token-value";
  const VantiroException e = Validate(secret);
  EXPECT_EQ(Vantiro::ErrorCode_NetworkProtocol, e.GetErrorCode());
  EXPECT_NE(nullptr, strstr(e.GetDetails(), "Timeout was reached")) << e.GetDetails();
  EXPECT_FALSE(GetProfile(secret));

  for (const HostStandIn::LogLine& line : core_.GetHost().GetLogs())
  {
    EXPECT_EQ(std::string::npos, line.message.find(secret)) << line.message;
  }
}


TEST_F(FailingWebServiceTest, ExchangesAfterTheFirstTimeoutOfOneRequestAreNotAttempted)
{
  {
    const RequestDeadline::Scope request;
    EXPECT_NE(nullptr, strstr(Validate("t1").GetDetails(), "Timeout was reached"));
    EXPECT_EQ(Vantiro::ErrorCode_NetworkProtocol, Validate("t2").GetErrorCode());
    EXPECT_FALSE(GetProfile("t3"));
  }

  EXPECT_EQ(1u, server_.CountRequests());

  {
    const RequestDeadline::Scope nextRequest;
    EXPECT_FALSE(GetProfile("t4"));
  }

  EXPECT_EQ(2u, server_.CountRequests()) << "the next request has a budget of its own";
}


TEST_F(FailingWebServiceTest, AfterATransportFailureNewExchangesFailAtOnce)
{
  service_->SetFailFastDuration(60);

  EXPECT_NE(nullptr, strstr(Validate("t1").GetDetails(), "Timeout was reached"));
  ASSERT_EQ(1u, server_.CountRequests());

  for (int i = 0; i < 3; i++)
  {
    const VantiroException e = Validate("t2");
    EXPECT_EQ(Vantiro::ErrorCode_NetworkProtocol, e.GetErrorCode());
    EXPECT_FALSE(e.HasDetails()) << "the refusal logs nothing of its own";
    EXPECT_FALSE(GetProfile("t3"));
  }

  EXPECT_EQ(1u, server_.CountRequests());
  EXPECT_EQ(1u, CountLogs(core_.GetHost(), LEVEL_WARNING,
                          "Authorization plugin: the web service at " + server_.GetRootUrl() + " does not answer"));
}


TEST_F(FailingWebServiceTest, HttpErrorsDoNotStartFailFast)
{
  service_->SetFailFastDuration(60);
  server_.SetTextAnswer("POST", TestWebService::USER_PROFILE_PATH, 503, "busy");

  EXPECT_FALSE(GetProfile("t1"));
  EXPECT_FALSE(GetProfile("t2"));
  EXPECT_EQ(2u, server_.CountRequests());
  EXPECT_TRUE(core_.GetHost().GetLogMessages(LEVEL_WARNING).empty());
}


TEST_F(FailingWebServiceTest, AnAnswerTooLargeToReadDoesNotStartFailFast)
{
  service_->SetFailFastDuration(60);
  service_->SetTransport(TransportWithTimeout(60));  // time enough to receive 16 MiB on a loaded machine
  server_.SetTextAnswer("POST", TestWebService::USER_PROFILE_PATH, 200,
                        "\"" + std::string(17 * 1024 * 1024, 'x') + "\"");

  EXPECT_FALSE(GetProfile("t1"));
  EXPECT_FALSE(GetProfile("t2"));
  EXPECT_EQ(2u, server_.CountRequests()) << "the service answered: it is not down";
}
