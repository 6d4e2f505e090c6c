// What the cached service does on a miss and on a hit beyond storing
// answers: identical concurrent misses merged (SingleFlight), refused
// profiles remembered for a while, and no permission lookups while none can
// be found.

#include "Tests/Support/Gate.h"
#include "Framework/HttpClient.h"
#include "Framework/VantiroException.h"
#include "Plugin/WebService/AuthorizationWebService.h"
#include "Plugin/WebService/CachedAuthorizationService.h"
#include "Plugin/Caches/MemoryCache.h"
#include "Plugin/Request/RequestDeadline.h"
#include "Tests/Support/ErrorCapture.h"
#include "Tests/Support/RecordingCacheFactory.h"
#include "Tests/Support/TestHost.h"
#include "Tests/Support/TestWebService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace VantiroPlugins;
using VantiroTests::TestAnswer;
using VantiroTests::TestWebService;

namespace
{
  typedef IAuthorizationService::UserProfile UserProfile;

  const AccessedResource STUDY(AccessLevel_Study, "X", "1.2.3", {});
  const Token TOKEN(TokenType_HttpHeader, "token");
  const Token GET_TOKEN(TokenType_GetArgument, "token");


  /** Polls until condition holds; false after 30 s. */
  bool WaitFor(const std::function<bool()>& condition)
  {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition())
    {
      if (std::chrono::steady_clock::now() > limit)
      {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
}


namespace
{
  // Puts the cached service over a real AuthorizationWebService that talks to a test server, so
  // what the cache spares shows in the number of requests counted there. Members are destroyed in
  // reverse order: service_ goes first, then the factory, whose clock reads now_.
  class CachedServiceMissTest : public ::testing::Test
  {
  protected:
    TestWebService server_;
    // A clock the tests move by hand: entries expire without sleeping. The factory's lambda reads
    // it at each call, so a change also reaches caches already made.
    boost::posix_time::ptime now_{ boost::gregorian::date(2026, 1, 1) };
    MemoryCache::Factory factory_{ 100, [this] { return now_; } };
    std::unique_ptr<CachedAuthorizationService> service_;

    void SetUp() override
    {
      Vantiro::HttpClient::GlobalInitialize();
      VantiroTests::TestHost::Get().Reset();
      service_ = Make(factory_);
    }

    std::unique_ptr<CachedAuthorizationService> Make(ICacheFactory& factory)
    {
      std::unique_ptr<BaseAuthorizationService> web(new AuthorizationWebService(
        server_.GetTokenValidationUrl(), "", server_.GetUserProfileUrl(), "", ""));
      return std::unique_ptr<CachedAuthorizationService>(new CachedAuthorizationService(std::move(web), factory));
    }

    bool GetProfile(UserProfile& profile, const std::string& value, const Token& token = TOKEN)
    {
      unsigned int validity = 0;
      return service_->GetUserProfile(validity, profile, token, value);
    }

    bool GetProfile(const std::string& value)
    {
      UserProfile profile;
      return GetProfile(profile, value);
    }
  };
}


TEST_F(CachedServiceMissTest, IdenticalConcurrentMissesMakeOneExchangeThatAllGet)
{
  const int CALLERS = 8;
  std::atomic<int> started(0);

  // A slow service: it answers once every caller has started (however long their threads took
  // to start), and a second later, by when they have joined the first exchange
  const auto slowly = [&started]
  {
    // Each turn of the loop below starts a profile thread and a grant thread, so 2 * 8 = 16 starts
    // are awaited. A thread counts itself just before its call, not inside it, hence the extra
    // second.
    EXPECT_TRUE(WaitFor([&] { return started == 2 * CALLERS; }));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  };
  server_.SetHandler("POST", TestWebService::USER_PROFILE_PATH, [slowly] (const VantiroTests::RecordedRequest&)
  {
    slowly();
    return TestAnswer::FromJson(TestWebService::MakeProfileAnswer("alice", { "view" }, { "cardio" }, 60));
  });
  server_.SetHandler("POST", TestWebService::TOKEN_VALIDATION_PATH, [slowly] (const VantiroTests::RecordedRequest&)
  {
    slowly();
    Json::Value answer;
    answer["granted"] = true;
    answer["validity"] = 0;  // not stored: only the merging spares the exchanges
    return TestAnswer::FromJson(answer);
  });

  std::vector<std::future<std::string> > profiles;
  std::vector<std::future<bool> > grants;
  for (int i = 0; i < CALLERS; i++)
  {
    // Half with the token in a header, half in a GET argument of the same name: one key
    const Token& token = (i % 2 == 0 ? TOKEN : GET_TOKEN);
    // token refers to one of the two constants, not to a variable of this loop turn, so the
    // reference captured here is still valid when the thread runs later.
    profiles.push_back(std::async(std::launch::async, [this, &token, &started]
    {
      started++;
      UserProfile profile;
      EXPECT_TRUE(GetProfile(profile, "V", token));
      EXPECT_EQ(token.GetType(), profile.tokenType) << "each caller gets its own token fields";
      EXPECT_EQ("V", profile.tokenValue);
      return profile.name;
    }));
    grants.push_back(std::async(std::launch::async, [this, &started]
    {
      started++;
      unsigned int validity = 99;
      const bool granted = service_->IsGranted(validity, VantiroPluginHttpMethod_Get, STUDY, TOKEN, "V");
      EXPECT_EQ(0u, validity) << "each caller gets the validity of the answer";
      return granted;
    }));
  }

  for (int i = 0; i < CALLERS; i++)
  {
    EXPECT_EQ("alice", profiles[i].get());
    EXPECT_TRUE(grants[i].get());
  }

  EXPECT_EQ(1u, server_.CountRequests(TestWebService::USER_PROFILE_PATH));
  EXPECT_EQ(1u, server_.CountRequests(TestWebService::TOKEN_VALIDATION_PATH));
}


TEST_F(CachedServiceMissTest, AWaiterForAnIdenticalMissGivesUpWhenTheTimeOfItsRequestRunsOut)
{
  Gate profileAsked, grantAsked, answering;
  server_.SetHandler("POST", TestWebService::USER_PROFILE_PATH, [&] (const VantiroTests::RecordedRequest&)
  {
    profileAsked.Open();
    answering.Wait();
    return TestAnswer::FromJson(TestWebService::MakeProfileAnswer("alice", { "view" }, { "cardio" }, 60));
  });
  server_.SetHandler("POST", TestWebService::TOKEN_VALIDATION_PATH, [&] (const VantiroTests::RecordedRequest&)
  {
    grantAsked.Open();
    answering.Wait();
    Json::Value answer;
    answer["granted"] = true;
    answer["validity"] = 60;
    return TestAnswer::FromJson(answer);
  });

  // A wait that is the first exchange of its request may last 0 s: its request's time is then spent
  service_->SetWaitTimeout(0);

  std::future<bool> profileLeader = std::async(std::launch::async, [this] { return GetProfile("V"); });
  std::future<bool> grantLeader = std::async(std::launch::async, [this]
  {
    unsigned int validity = 0;
    return service_->IsGranted(validity, VantiroPluginHttpMethod_Get, STUDY, TOKEN, "V");
  });
  profileAsked.Wait();
  grantAsked.Wait();

  for (const bool spentBefore : { true, false })
  {
    SCOPED_TRACE(spentBefore ? "an earlier exchange spent the request's time" : "the wait is the first exchange");
    const RequestDeadline::Scope request;
    if (spentBefore)
    {
      std::chrono::milliseconds allowed;
      ASSERT_TRUE(RequestDeadline::Reserve(allowed, std::chrono::milliseconds(0)));
    }

    EXPECT_FALSE(GetProfile("V"));
    unsigned int validity = 0;
    EXPECT_THROW(service_->IsGranted(validity, VantiroPluginHttpMethod_Get, STUDY, TOKEN, "V"),
                 Vantiro::VantiroException);
    EXPECT_TRUE(RequestDeadline::HasExpired());
  }

  answering.Open();
  EXPECT_TRUE(profileLeader.get());
  EXPECT_TRUE(grantLeader.get());
  EXPECT_EQ(1u, server_.CountRequests(TestWebService::USER_PROFILE_PATH)) << "the waiters asked nothing";
  EXPECT_EQ(1u, server_.CountRequests(TestWebService::TOKEN_VALIDATION_PATH));
}


TEST_F(CachedServiceMissTest, ARefusedProfileIsRememberedForItsTimeAndAFailureNever)
{
  // Each row is played at 0 s, 9 s and 10 s. With { 401, 10, 1 } the refusal at 0 s still answers
  // at 9 s, so one request is counted; at 10 s it has run out and the service is asked. With a
  // duration of 0, or a status that is not remembered, the call at 9 s makes a second request.
  const struct
  {
    int status;
    unsigned int remember;      // RefusedProfileDuration
    size_t requestsWithin;      // exchanges for two calls within that time
  } cases[] = {
    { 401, 10, 1 },
    { 403, 10, 1 },
    { 404, 10, 1 },
    { 401, 0, 2 },     // turned off
    { 500, 10, 2 },    // the service failed: nothing learnt about the token
    { 400, 10, 2 },
  };

  for (const auto& c : cases)
  {
    server_.ClearRequests();
    // A new service and a token named after the row, such as "T401-10" and "T401-0", keep one
    // row's refusal from answering the next.
    service_ = Make(factory_);
    service_->SetRefusedProfileValidity(c.remember);
    server_.SetJsonAnswer("POST", TestWebService::USER_PROFILE_PATH, Json::Value("no"), c.status);

    const std::string token = "T" + std::to_string(c.status) + "-" + std::to_string(c.remember);
    EXPECT_FALSE(GetProfile(token));
    now_ += boost::posix_time::seconds(9);
    EXPECT_FALSE(GetProfile(token));
    EXPECT_EQ(c.requestsWithin, server_.CountRequests()) << c.status << " " << c.remember;

    // Once the time has run out the service is asked again, and a profile it now gives is taken
    server_.AddUserProfile(token, "late", { "view" }, { "*" }, 60);
    now_ += boost::posix_time::seconds(1);
    UserProfile profile;
    EXPECT_TRUE(GetProfile(profile, token)) << c.status << " " << c.remember;
    EXPECT_EQ("late", profile.name);
    server_.ClearHandlers();
  }
}


TEST_F(CachedServiceMissTest, AProfileStoredAsTextElsewhereIsReadAndItsChangesSeen)
{
  VantiroTests::RecordingCacheFactory counting;
  service_ = Make(counting);
  server_.AddUserProfile("V", "alice", { "view" }, { "cardio" }, 0);

  UserProfile profile;
  ASSERT_TRUE(GetProfile(profile, "V"));
  ASSERT_TRUE(GetProfile(profile, "V"));
  EXPECT_EQ("alice", profile.name);
  EXPECT_EQ(1u, server_.CountRequests());

  // Another writer of the same cache (another level, another process) changes the text
  Json::Value bob;
  AuthorizationWebService::ToJson(bob, profile);
  bob["name"] = "bob";
  // Writes behind the service's back, under the key it computes itself and in a form it can read.
  // Only the name differs, so a profile parsed earlier would be noticed by its old name.
  counting.GetLast()->Store(CachedAuthorizationService::ComputeProfileKey(&TOKEN, "V"), bob.toStyledString(), 0);

  ASSERT_TRUE(GetProfile(profile, "V"));
  EXPECT_EQ("bob", profile.name) << "the parsed profile follows the cached text";
  EXPECT_EQ("V", profile.tokenValue);
  EXPECT_EQ(1u, server_.CountRequests());
}


TEST_F(CachedServiceMissTest, PermissionsAreNotLookedUpWhileNoneWasStored)
{
  // The web service gives permission answers no validity: none is ever stored
  VantiroTests::RecordingCacheFactory counting;
  service_ = Make(counting);

  UserProfile profile;
  profile.permissions = { "view" };
  profile.tokenKey = "token";
  profile.tokenValue = "V";

  for (int i = 0; i < 3; i++)
  {
    // Zero on the way in, so these answers have no validity of their own and are not stored. Three
    // turns make six checks without one cache lookup.
    unsigned int validity = 0;
    EXPECT_TRUE(service_->HasUserPermission(validity, { "all", "view" }, profile));
    EXPECT_FALSE(service_->HasUserPermission(validity, { "delete" }, profile));
  }

  EXPECT_EQ(0, counting.GetLast()->GetRetrieves());

  // A caller that gives a validity stores the answer; from then on it is looked up and served
  unsigned int validity = 30;
  EXPECT_TRUE(service_->HasUserPermission(validity, { "view" }, profile));
  // Without permissions a fresh check would refuse "view", so true can only be the stored answer.
  profile.permissions.clear();
  validity = 0;
  EXPECT_TRUE(service_->HasUserPermission(validity, { "view" }, profile)) << "served from the cache";
  EXPECT_GT(counting.GetLast()->GetRetrieves(), 0);
}
