// The bounded waits towards a failing web service: one time budget per
// request (RequestDeadline), fail-fast with one probe at a time
// (CircuitBreaker), and both through the web-service client against real
// loopback servers; the exchanges that say nothing of the service, and the
// limit of exchanges per request.

#include "Framework/HttpClient.h"
#include "Framework/VantiroException.h"
#include "Plugin/WebService/AuthorizationWebService.h"
#include "Plugin/WebService/CircuitBreaker.h"
#include "Plugin/Audit/Metrics.h"
#include "Plugin/Request/RequestDeadline.h"
#include "Tests/Support/ErrorCapture.h"
#include "Tests/Support/LogLines.h"
#include "Tests/Support/TestHost.h"
#include "Tests/Support/TestWebService.h"

#include <gtest/gtest.h>

#include <algorithm>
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
      CircuitBreaker::Ticket ticket;
      return breaker_.Enter(ticket);
    }

    /** Enter, which must let the exchange through, then Leave with outcome. */
    void Exchange(CircuitBreaker::Outcome outcome)
    {
      CircuitBreaker::Ticket ticket;
      ASSERT_TRUE(breaker_.Enter(ticket));
      breaker_.Leave(ticket, outcome);
    }

    size_t CountWarnings(const std::string& substring)
    {
      return CountLogs(core_.GetHost(), LEVEL_WARNING, substring);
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
  CircuitBreaker::Ticket probe;
  ASSERT_TRUE(breaker_.Enter(probe));
  EXPECT_TRUE(probe.isProbe);
  EXPECT_FALSE(Enter()) << "only one probe at a time";

  // The probe fails: another fail-fast time starts from now
  breaker_.Leave(probe, CircuitBreaker::Outcome_TransportFailure);
  EXPECT_FALSE(Enter());
  clock_.Advance(std::chrono::seconds(5));

  // A probe that fails before sending anything teaches nothing, but frees the place
  ASSERT_TRUE(breaker_.Enter(probe));
  breaker_.Leave(probe, CircuitBreaker::Outcome_NotSent);
  EXPECT_TRUE(breaker_.IsFailing());

  ASSERT_TRUE(breaker_.Enter(probe));
  EXPECT_TRUE(probe.isProbe);
  breaker_.Leave(probe, CircuitBreaker::Outcome_Answered);
  EXPECT_FALSE(breaker_.IsFailing());
  EXPECT_TRUE(Enter());
  EXPECT_TRUE(Enter());

  // One WARNING when it started, one INFO when it ended, whatever happened in between
  EXPECT_EQ(1u, CountLogs(core_.GetHost(), LEVEL_WARNING, "http://127.0.0.1:8000 does not answer"));
  EXPECT_EQ(1u, CountLogs(core_.GetHost(), LEVEL_INFO, "http://127.0.0.1:8000 answers again"));
}


TEST_F(CircuitBreakerTest, AnInconclusiveExchangeNeitherStartsNorEndsFailFast)
{
  Exchange(CircuitBreaker::Outcome_Inconclusive);
  EXPECT_FALSE(breaker_.IsFailing());

  Exchange(CircuitBreaker::Outcome_TransportFailure);
  clock_.Advance(std::chrono::seconds(5));

  CircuitBreaker::Ticket probe;
  ASSERT_TRUE(breaker_.Enter(probe));
  ASSERT_TRUE(probe.isProbe);
  breaker_.Leave(probe, CircuitBreaker::Outcome_Inconclusive);
  EXPECT_TRUE(breaker_.IsFailing());

  ASSERT_TRUE(breaker_.Enter(probe)) << "the next exchange is the probe at once";
  EXPECT_TRUE(probe.isProbe);
}


TEST_F(CircuitBreakerTest, ExchangesInFlightWhenItStartedMayEndIt)
{
  CircuitBreaker::Ticket first, second;
  ASSERT_TRUE(breaker_.Enter(first));
  ASSERT_TRUE(breaker_.Enter(second));

  breaker_.Leave(first, CircuitBreaker::Outcome_TransportFailure);
  EXPECT_FALSE(Enter());

  breaker_.Leave(second, CircuitBreaker::Outcome_Answered);
  EXPECT_FALSE(breaker_.IsFailing()) << "an answer shows that the service is back";
  EXPECT_TRUE(Enter());
}


// A slowed service that answers normally again: the exchanges still waiting on its slow
// answers when it came back neither start fail-fast again nor make it last longer.
TEST_F(CircuitBreakerTest, FailuresOfExchangesUnderWayWhenItEndedAreOldNews)
{
  CircuitBreaker::Ticket slow[3];
  for (CircuitBreaker::Ticket& ticket : slow)
  {
    ASSERT_TRUE(breaker_.Enter(ticket));
  }

  breaker_.Leave(slow[0], CircuitBreaker::Outcome_TransportFailure);
  ASSERT_TRUE(breaker_.IsFailing());

  clock_.Advance(std::chrono::seconds(4));
  breaker_.Leave(slow[1], CircuitBreaker::Outcome_TransportFailure);
  clock_.Advance(std::chrono::seconds(1));

  CircuitBreaker::Ticket probe;
  ASSERT_TRUE(breaker_.Enter(probe)) << "a failure of an exchange sent before it started does not make it last";
  ASSERT_TRUE(probe.isProbe);
  breaker_.Leave(probe, CircuitBreaker::Outcome_Answered);
  ASSERT_FALSE(breaker_.IsFailing());

  breaker_.Leave(slow[2], CircuitBreaker::Outcome_TransportFailure);
  EXPECT_FALSE(breaker_.IsFailing()) << "sent before the service answered again";
  EXPECT_TRUE(Enter());

  Exchange(CircuitBreaker::Outcome_TransportFailure);
  EXPECT_TRUE(breaker_.IsFailing()) << "a failure of an exchange sent since is news";
  EXPECT_EQ(2u, CountWarnings("http://127.0.0.1:8000 does not answer"));
  EXPECT_EQ(1u, CountLogs(core_.GetHost(), LEVEL_INFO, "http://127.0.0.1:8000 answers again"));
}


TEST_F(CircuitBreakerTest, AFailureCountsOnlyWhenNoLaterExchangeWasAnswered)
{
  CircuitBreaker::Ticket earlier, later;
  ASSERT_TRUE(breaker_.Enter(earlier));
  ASSERT_TRUE(breaker_.Enter(later));

  breaker_.Leave(later, CircuitBreaker::Outcome_Answered);
  breaker_.Leave(earlier, CircuitBreaker::Outcome_TransportFailure);
  EXPECT_FALSE(breaker_.IsFailing());
  EXPECT_EQ(0u, CountWarnings("does not answer"));
}


// The next probe leaves one window after the last was sent, whether that one has failed or is
// still waiting for its timeout: a service that answers again is asked within one window, even
// when the timeout is longer.
TEST_F(CircuitBreakerTest, TheNextProbeLeavesOneWindowAfterTheLastWasSent)
{
  const int probeFailsAfterSeconds[] = { 0, 2, -1 /* still under way */ };

  for (const int failsAfter : probeFailsAfterSeconds)
  {
    CircuitBreaker breaker("http://127.0.0.1:8000", std::chrono::seconds(5), clock_.AsClock());
    CircuitBreaker::Ticket ticket;
    ASSERT_TRUE(breaker.Enter(ticket));
    breaker.Leave(ticket, CircuitBreaker::Outcome_TransportFailure);
    clock_.Advance(std::chrono::seconds(5));

    CircuitBreaker::Ticket probe;
    ASSERT_TRUE(breaker.Enter(probe));
    ASSERT_TRUE(probe.isProbe);
    const int elapsed = std::max(failsAfter, 0);
    clock_.Advance(std::chrono::seconds(elapsed));
    if (failsAfter >= 0)
    {
      breaker.Leave(probe, CircuitBreaker::Outcome_TransportFailure);
    }

    clock_.Advance(std::chrono::seconds(5 - elapsed) - std::chrono::milliseconds(1));
    EXPECT_FALSE(breaker.Enter(ticket)) << failsAfter;
    clock_.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(breaker.Enter(ticket)) << failsAfter;
    EXPECT_TRUE(ticket.isProbe);
  }
}


TEST_F(CircuitBreakerTest, RefusalsAreCountedInOneLinePerWindow)
{
  Exchange(CircuitBreaker::Outcome_TransportFailure);
  for (int i = 0; i < 3; i++)
  {
    EXPECT_FALSE(Enter());
  }
  clock_.Advance(std::chrono::seconds(5));

  CircuitBreaker::Ticket probe;
  ASSERT_TRUE(breaker_.Enter(probe));
  EXPECT_EQ(1u, CountWarnings("http://127.0.0.1:8000 still fails fast: 3 exchanges refused in the last 5 s"));

  EXPECT_FALSE(Enter());
  EXPECT_FALSE(Enter());
  breaker_.Leave(probe, CircuitBreaker::Outcome_TransportFailure);
  clock_.Advance(std::chrono::seconds(5));

  ASSERT_TRUE(breaker_.Enter(probe));
  EXPECT_EQ(1u, CountWarnings("still fails fast: 2 exchanges refused in the last 5 s"));
  EXPECT_FALSE(Enter());
  clock_.Advance(std::chrono::milliseconds(500));
  breaker_.Leave(probe, CircuitBreaker::Outcome_Answered);

  // The last count, when it ends; none for a window without refusals
  EXPECT_EQ(1u, CountWarnings("still fails fast: 1 exchange refused in the last 0.5 s"));
  EXPECT_EQ(3u, CountWarnings("still fails fast"));
  EXPECT_EQ(1u, CountWarnings("does not answer"));

  Exchange(CircuitBreaker::Outcome_TransportFailure);
  clock_.Advance(std::chrono::seconds(5));
  Exchange(CircuitBreaker::Outcome_Answered);
  EXPECT_EQ(3u, CountWarnings("still fails fast"));
}


TEST(CircuitBreaker, ADurationOfZeroTurnsItOff)
{
  VantiroTests::TestHost::Get().Reset();
  CircuitBreaker breaker("http://127.0.0.1:8000", std::chrono::seconds(0));

  for (int i = 0; i < 3; i++)
  {
    CircuitBreaker::Ticket ticket;
    ticket.isProbe = true;
    ASSERT_TRUE(breaker.Enter(ticket));
    EXPECT_FALSE(ticket.isProbe);
    breaker.Leave(ticket, CircuitBreaker::Outcome_TransportFailure);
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


namespace
{
  enum Ending
  {
    Ending_CutShortByTheRequestsDeadline,
    Ending_RedirectionLoop,
    Ending_RedirectionToAnotherOrigin,
    Ending_AnswerTooLarge
  };


  /** A service that answers soundly until one exchange ends for a reason of its own. */
  class InconclusiveExchangeTest : public ::testing::Test
  {
  protected:
    TestWebService server_;
    TestWebService elsewhere_;
    VantiroTests::TestHost& core_ = VantiroTests::TestHost::Get();
    std::unique_ptr<AuthorizationWebService> service_;
    Metrics metrics_{60};

    void SetUp() override
    {
      Vantiro::HttpClient::GlobalInitialize();
      core_.Reset();

      Vantiro::WebServiceParameters transport = TransportWithTimeout(1);
      transport.SetMaximumAnswerSize(1000);
      service_.reset(new AuthorizationWebService(server_.GetTokenValidationUrl(), "", "", "", ""));
      service_->SetTransport(transport);
      service_->SetFailFastDuration(60);
      service_->SetMetrics(&metrics_);
      elsewhere_.AnswerTokenValidation(true, 0);
    }

    void TearDown() override
    {
      server_.Stop();
    }

    bool Validate()
    {
      unsigned int validity = 0;
      return service_->IsGranted(validity, VantiroPluginHttpMethod_Get, STUDY, TOKEN, "token-value");
    }

    void EndOneExchange(Ending ending)
    {
      VantiroTests::TestAnswer redirect;
      switch (ending)
      {
        case Ending_CutShortByTheRequestsDeadline:
        {
          server_.SetNeverAnswer("POST", TestWebService::TOKEN_VALIDATION_PATH);
          const RequestDeadline::Scope request;
          std::chrono::milliseconds allowed;
          ASSERT_TRUE(RequestDeadline::Reserve(allowed, std::chrono::milliseconds(200)));  // earlier exchanges
          EXPECT_NE(nullptr, strstr(Raised([&] { Validate(); }).GetDetails(), "Timeout was reached"));
          return;
        }

        case Ending_RedirectionLoop:
          redirect = VantiroTests::TestAnswer::Redirect(server_.GetTokenValidationUrl());
          break;

        case Ending_RedirectionToAnotherOrigin:
          redirect = VantiroTests::TestAnswer::Redirect(elsewhere_.GetTokenValidationUrl());
          break;

        case Ending_AnswerTooLarge:
          server_.SetTextAnswer("POST", TestWebService::TOKEN_VALIDATION_PATH, 200,
                                R"({"granted": true, "padding": ")" + std::string(2000, 'x') + "\"}");
          EXPECT_EQ(Vantiro::ErrorCode_NetworkProtocol, Raised([&] { Validate(); }).GetErrorCode());
          return;
      }

      redirect.status = 307;
      server_.SetAnswer("POST", TestWebService::TOKEN_VALIDATION_PATH, redirect);
      EXPECT_EQ(Vantiro::ErrorCode_NetworkProtocol, Raised([&] { Validate(); }).GetErrorCode());
    }
  };
}


// The last exchange of a request that named many resources gets the few
// milliseconds left of the request's time: its timeout, a redirection that the
// client does not follow, or an answer that it will not read, tells nothing of
// whether the service works for the next request.
TEST_F(InconclusiveExchangeTest, NeitherStartsFailFastNorMakesTheHealthDown)
{
  for (Ending ending : { Ending_CutShortByTheRequestsDeadline, Ending_RedirectionLoop,
                         Ending_RedirectionToAnotherOrigin, Ending_AnswerTooLarge })
  {
    server_.AnswerTokenValidation(true, 0);
    ASSERT_TRUE(Validate());
    ASSERT_STREQ("up", metrics_.GetHealth(60).state);

    EndOneExchange(ending);
    EXPECT_STREQ("up", metrics_.GetHealth(60).state) << ending;

    server_.AnswerTokenValidation(true, 0);
    server_.ClearRequests();
    EXPECT_TRUE(Validate()) << "asked again: " << ending;
    EXPECT_EQ(1u, server_.CountRequests()) << ending;
  }

  EXPECT_EQ(0u, CountLogs(core_.GetHost(), LEVEL_WARNING, "does not answer"));
  EXPECT_EQ(0u, elsewhere_.CountRequests());
}


TEST_F(InconclusiveExchangeTest, ATimeoutWithTheWholeTimeStillStartsFailFast)
{
  server_.SetNeverAnswer("POST", TestWebService::TOKEN_VALIDATION_PATH);

  {
    const RequestDeadline::Scope request;   // its first exchange has the whole timeout
    EXPECT_NE(nullptr, strstr(Raised([&] { Validate(); }).GetDetails(), "Timeout was reached"));
  }

  EXPECT_STREQ("down", metrics_.GetHealth(60).state);
  server_.AnswerTokenValidation(true, 0);
  EXPECT_EQ(Vantiro::ErrorCode_NetworkProtocol, Raised([&] { Validate(); }).GetErrorCode());
  EXPECT_EQ(1u, CountLogs(core_.GetHost(), LEVEL_WARNING, "does not answer"));
}


TEST(WebServiceExchangeLimit, ARequestMakesAtMostTheLimitAndLogsTheFirstRefusalOnly)
{
  Vantiro::HttpClient::GlobalInitialize();
  VantiroTests::TestHost::Get().Reset();
  const HostStandIn::StandInHost& host = VantiroTests::TestHost::Get().GetHost();

  TestWebService server;
  server.AnswerTokenValidation(true, 0);
  AuthorizationWebService service(server.GetTokenValidationUrl(), "", server.GetUserProfileUrl(), "", "");
  service.SetMaxExchangesPerRequest(3);
  service.SetFailFastDuration(60);

  unsigned int validity = 0;
  const auto validate = [&] { return service.IsGranted(validity, VantiroPluginHttpMethod_Get, STUDY, TOKEN, "t"); };
  const std::string warning = "Authorization plugin: a request needs more than 3 exchanges with the web service "
    "(\"WebServiceMaxExchangesPerRequest\"), the others are not sent and the request is refused";

  for (int request = 0; request < 2; request++)
  {
    const RequestDeadline::Scope scope;
    for (int i = 0; i < 3; i++)
    {
      EXPECT_TRUE(validate()) << i;
    }

    for (int i = 0; i < 3; i++)
    {
      const VantiroException e = Raised([&] { validate(); });
      EXPECT_EQ(Vantiro::ErrorCode_NetworkProtocol, e.GetErrorCode());
      EXPECT_FALSE(e.HasDetails());
      IAuthorizationService::UserProfile profile;
      EXPECT_FALSE(service.GetUserProfile(validity, profile, TOKEN, "t"));
    }

    EXPECT_EQ(3u * (request + 1), server.CountRequests()) << "each request has a count of its own";
    EXPECT_EQ(request + 1u, CountLogs(host, LEVEL_WARNING, warning)) << "once per request";
  }

  // Outside a request, and for a service without a limit, nothing is counted
  for (int i = 0; i < 5; i++)
  {
    EXPECT_TRUE(validate());
  }

  AuthorizationWebService unlimited(server.GetTokenValidationUrl(), "", "", "", "");
  const RequestDeadline::Scope scope;
  for (int i = 0; i < 5; i++)
  {
    EXPECT_TRUE(unlimited.IsGranted(validity, VantiroPluginHttpMethod_Get, STUDY, TOKEN, "t"));
  }

  EXPECT_FALSE(VantiroTests::TestHost::Get().GetHost().GetLogMessages(LEVEL_WARNING).size() > 2);
}
