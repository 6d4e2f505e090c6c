/*
 * Runs SharedLayer objects, two of them standing for two servers, against a real redis-server to
 * check that answers, revocations and deletions pass between them and that an outage ends without
 * help. The fixture resets the test host and requires Redis to answer before each test; the test
 * then builds its layers from Settings(). Results are read through the layer's own methods,
 * through log lines counted on the host and through raw commands on a separate connection.
 * Messages arrive on a thread of the layer, so the tests poll with WaitFor and publish only once
 * the layers are subscribed.
 */
#include "Plugin/RedisConnection.h"
#include "Plugin/SharedAnswerCache.h"
#include "Plugin/SharedLayer.h"
#include "Tests/Support/RedisTestServer.h"
#include "Tests/Support/TestHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace VantiroPlugins;
using VantiroTests::RedisTestServer;

namespace
{
  /** Up to 30 s: a loaded machine may keep the layer's thread or redis-server waiting. */
  bool WaitFor(const std::function<bool()>& condition)
  {
    // 1200 rounds of 25 ms make the 30 s; time spent inside the condition comes on top.
    for (int i = 0; i < 1200; i++)
    {
      if (condition())
      {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return condition();
  }

  struct Deletions
  {
    std::mutex mutex;
    std::vector<std::pair<Vantiro::ResourceType, std::string> > seen;

    // The handler keeps a bare pointer to this object, which must therefore outlive the layer. The
    // fixture's members do, as the layers are locals of the test bodies.
    SharedLayer::DeletionHandler Handler()
    {
      return [this](Vantiro::ResourceType level, const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(std::make_pair(level, id));
      };
    }

    // Taking the lock also makes the counted entries visible to the test thread, which then reads
    // "seen" directly.
    size_t Count()
    {
      std::lock_guard<std::mutex> lock(mutex);
      return seen.size();
    }
  };


  class SharedLayerTest : public ::testing::Test
  {
  protected:
    VantiroTests::TestHost& core_ = VantiroTests::TestHost::Get();
    // GoogleTest builds a new fixture for each test, so a server stopped or paused by one test
    // does not reach the next.
    RedisTestServer redis_;
    Deletions deletionsA_, deletionsB_;

    void SetUp() override
    {
      core_.Reset();
      ASSERT_TRUE(redis_.IsAnswering());
    }

    RedisSettings Settings() const
    {
      RedisSettings settings;
      std::string reason;
      Json::Value option;
      option["Url"] = redis_.GetUrl();
      option["Secret"] = "a-secret-of-the-site-0123456789";
      option["KeyPrefix"] = "unit:";
      option["TimeoutMs"] = 1000;   // the longest allowed: a loaded machine may keep redis-server waiting
      // EXPECT, because ASSERT can only be used in a function that returns void.
      EXPECT_TRUE(RedisSettings::Parse(settings, reason, option)) << reason;
      return settings;
    }

    size_t CountLogs(const std::string& text)
    {
      return core_.GetHost().CountLogs(text);
    }

    // Straight to Redis, past the plug-in's checks
    RedisConnection::Reply Raw(const RedisConnection::Command& command)
    {
      std::string reason;
      // A connection of its own for each call, so it does not depend on the state of a layer.
      // Execute() runs only if the opening succeeded.
      std::unique_ptr<RedisConnection> connection = RedisConnection::Open(reason, Settings());
      RedisConnection::Reply reply;
      EXPECT_TRUE(connection.get() != nullptr && connection->Execute(reply, reason, command)) << reason;
      return reply;
    }
  };
}


TEST_F(SharedLayerTest, TwoServersShareAnswersAndRevocationsThroughRedis)
{
  SharedLayer a(Settings(), deletionsA_.Handler());
  SharedLayer b(Settings(), deletionsB_.Handler());
  ASSERT_TRUE(a.IsUp());
  EXPECT_EQ(2u, CountLogs("through Redis at 127.0.0.1:" + std::to_string(redis_.GetPort())));

  // Made from the clear token with the keyed hash, so that RevokeToken(), which is given the token
  // alone, concerns this same entry.
  const std::string key = SharedAnswerCache::GetTokenHashKey("unit:", *a.GetKeyedHash(), "carla-token");
  a.Put(key, "field", "payload", 60);

  std::string payload;
  ASSERT_TRUE(b.Fetch(payload, key, "field"));
  EXPECT_EQ("payload", payload);
  // Ten seconds of slack on the 60 given to Put(). A key without expiry (-1) or a missing one (-2)
  // fails too.
  EXPECT_GT(Raw({ "TTL", key }).integer, 50);

  // The web service would publish the same message itself
  ASSERT_TRUE(WaitFor([&]() { return Raw({ "PUBSUB", "NUMSUB", "unit:revocations" }).elements[1].integer == 2; }));
  const uint64_t generation = b.GetGeneration();
  ASSERT_TRUE(a.RevokeToken("carla-token"));

  EXPECT_TRUE(WaitFor([&]() { return b.GetGeneration() > generation; }));
  EXPECT_FALSE(b.Fetch(payload, key, "field"));
}


TEST_F(SharedLayerTest, ADeletionReachesTheOtherServersOnly)
{
  SharedLayer a(Settings(), deletionsA_.Handler());
  SharedLayer b(Settings(), deletionsB_.Handler());
  // The reply holds the channel name, then its number of subscribers. Redis does not keep a
  // published message for those who subscribe later, so both layers must be listening first.
  ASSERT_TRUE(WaitFor([&]() { return Raw({ "PUBSUB", "NUMSUB", "unit:deletions" }).elements[1].integer == 2; }));

  a.PublishDeletion(Vantiro::ResourceType_Study, "0a1b");

  ASSERT_TRUE(WaitFor([&]() { return deletionsB_.Count() == 1; }));
  EXPECT_EQ(Vantiro::ResourceType_Study, deletionsB_.seen[0].first);
  EXPECT_EQ("0a1b", deletionsB_.seen[0].second);

  // Malformed messages from anyone who may publish are ignored
  const char* const garbage[] = {
    "not json", "{}", "{\"origin\": \"x\", \"level\": 9, \"id\": \"a\"}",
    "{\"origin\": \"x\", \"level\": 2, \"id\": \"\"}", "{\"origin\": \"x\", \"level\": \"2\", \"id\": \"a\"}"
  };
  for (const char* message : garbage)
  {
    Raw({ "PUBLISH", "unit:deletions", message });
  }
  // One channel delivers in order: once this valid deletion reaches b, the garbage before it has
  // been handled, and a count of exactly 2 shows that none of it got through.
  a.PublishDeletion(Vantiro::ResourceType_Series, "2c3d");
  ASSERT_TRUE(WaitFor([&]() { return deletionsB_.Count() == 2; }));
  EXPECT_EQ("2c3d", deletionsB_.seen[1].second);
  // Redis sends a its own two messages as well, since it is subscribed to the channel; it must
  // drop them.
  EXPECT_EQ(0u, deletionsA_.Count());
  EXPECT_TRUE(WaitFor([&]() { return CountLogs("ignoring a malformed message") == 2 * 5u; }));   // by each server
}


TEST_F(SharedLayerTest, AnOutageIsLoggedOnceAndEndsByItself)
{
  SharedLayer layer(Settings(), deletionsA_.Handler());
  // Stored while Redis is up, so that the failed fetches below are due to the outage and not to a
  // missing entry.
  layer.Put("unit:k", "f", "v", 60);
  ASSERT_TRUE(WaitFor([&]() { return Raw({ "PUBSUB", "NUMSUB", "unit:revocations" }).elements[1].integer == 1; }));

  redis_.Stop();

  std::string payload;
  for (int i = 0; i < 20; i++)
  {
    EXPECT_FALSE(layer.Fetch(payload, "unit:k", "f"));
  }
  EXPECT_FALSE(layer.IsUp());
  // Logged by the test thread or by the layer's own, whichever saw the outage first
  EXPECT_TRUE(WaitFor([&]() { return CountLogs("is out (") == 1; }));

  const uint64_t generation = layer.GetGeneration();
  ASSERT_TRUE(redis_.Start());
  ASSERT_TRUE(WaitFor([&]() { return layer.IsUp(); }));
  EXPECT_TRUE(WaitFor([&]() { return CountLogs("is reached again") == 1; }));
  EXPECT_TRUE(WaitFor([&]() { return layer.GetGeneration() > generation; }));   // revocations may have been missed meanwhile
  EXPECT_EQ(1u, CountLogs("is out ("));

  // A new value, so that one kept from before the outage cannot pass for it.
  layer.Put("unit:k", "f", "again", 60);
  ASSERT_TRUE(layer.Fetch(payload, "unit:k", "f"));
  EXPECT_EQ("again", payload);
}


TEST_F(SharedLayerTest, ARedisThatDoesNotAnswerCostsOneTimeoutThenNothing)
{
  SharedLayer layer(Settings(), deletionsA_.Handler());
  // Unlike Stop(), this leaves the server in place but silent, so the call ends by TimeoutMs and
  // not by a refused connection.
  redis_.Pause();

  std::string payload;
  EXPECT_FALSE(layer.Fetch(payload, "unit:k", "f"));   // waits for the timeout once
  EXPECT_FALSE(layer.IsUp());
  EXPECT_FALSE(layer.Fetch(payload, "unit:k", "f"));   // does not try while it is out

  redis_.Resume();
  EXPECT_TRUE(WaitFor([&]() { return layer.IsUp(); }));
}


TEST_F(SharedLayerTest, AnUnreachableRedisAtStartUpIsLoggedAndReachedLater)
{
  redis_.Stop();

  SharedLayer layer(Settings(), deletionsA_.Handler());
  EXPECT_FALSE(layer.IsUp());
  EXPECT_EQ(1u, CountLogs("cannot be reached ("));
  EXPECT_EQ(1u, CountLogs("starting without the shared layer, retrying in the background"));

  ASSERT_TRUE(redis_.Start());
  EXPECT_TRUE(WaitFor([&]() { return layer.IsUp(); }));
}


TEST_F(SharedLayerTest, CredentialsThatRedisRefusesAreLoggedWithoutThePassword)
{
  RedisSettings settings = Settings();
  // Set after parsing. The refusal is a reply from Redis, whose words are logged, while the
  // password must appear in no line.
  settings.password = "not-the-password";

  SharedLayer layer(settings, deletionsA_.Handler());
  EXPECT_FALSE(layer.IsUp());
  EXPECT_EQ(1u, CountLogs("Redis answered: "));
  EXPECT_EQ(0u, CountLogs("not-the-password"));
}


TEST_F(SharedLayerTest, AKeyOfAnotherTypeIsAMissNotAnOutage)
{
  SharedLayer layer(Settings(), deletionsA_.Handler());
  // Fetch() reads a field of a hash, so Redis answers with a type error. The connection still
  // works, and the layer must stay up.
  Raw({ "SET", "unit:k", "a string, not a hash" });

  std::string payload;
  EXPECT_FALSE(layer.Fetch(payload, "unit:k", "f"));
  EXPECT_TRUE(layer.IsUp());
  layer.Put("unit:k", "f", "v", 60);   // refused by Redis, nothing breaks
  EXPECT_TRUE(layer.IsUp());
}
