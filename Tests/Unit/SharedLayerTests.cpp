/*
 * Drives several SharedLayer instances inside one process, each standing for a server, against a
 * Redis that the tests start, pause, fill up or reconfigure, and checks what the instances share
 * and what they log. A fixture supplies the Redis server, the settings and a raw connection for
 * looking at Redis or changing it past the layer. Where a well-behaved Redis cannot produce the
 * fault, a small socket peer with scripted answers takes its place. Much happens on the layers'
 * own threads, so most expectations poll with WaitFor. Redis does not keep published messages, so
 * a test that publishes first waits until the subscribers it needs are counted.
 */
#include "Plugin/Audit/Metrics.h"
#include "Plugin/Caches/MemoryCache.h"
#include "Plugin/SharedLayer/RedisConnection.h"
#include "Plugin/SharedLayer/RedisLink.h"
#include "Plugin/SharedLayer/SharedAnswerCache.h"
#include "Plugin/SharedLayer/SharedLayer.h"
#include "Tests/Support/RedisTestServer.h"
#include "Tests/Support/TestHost.h"
#include "Tests/Support/WaitFor.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace VantiroPlugins;
using VantiroTests::RedisTestServer;

namespace
{
  using VantiroTests::WaitFor;

  // Records the deletions that a layer reports. The handler may run on a thread of the layer while
  // the test thread counts, hence the mutex. The handler captures this, so the object must outlive
  // the layer it is given to; the fixture holds these objects as members while the layers are
  // locals of the tests, which are destroyed first.
  struct Deletions
  {
    std::mutex mutex;
    std::vector<std::pair<Vantiro::ResourceType, std::string> > seen;

    SharedLayer::DeletionHandler Handler()
    {
      return [this](Vantiro::ResourceType level, const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(std::make_pair(level, id));
      };
    }

    size_t Count()
    {
      std::lock_guard<std::mutex> lock(mutex);
      return seen.size();
    }
  };


  /**
   * A peer on 127.0.0.1 that speaks enough of Redis' protocol for the shared
   * layer (PING, SUBSCRIBE) and misbehaves as told: it answers HGET with the
   * bytes given, all at once or one byte at a time, and sends other bytes
   * after the second SUBSCRIBE of a connection. Each connection has a thread
   * of its own; the destructor ends them all.
   */
  class MisbehavingRedis
  {
  public:
    // A null bulk string, which is Redis' answer for a field that does not exist: unless told
    // otherwise, the peer answers each HGET with a miss.
    std::string hgetAnswer = "$-1\r\n";
    int dripMs = 0;                  // between two bytes of the answer to HGET, 0 for all at once
    std::string afterSubscription;   // sent once both channels are subscribed

  private:
    int listener_ = -1;
    // Stays 0 if the constructor could not listen.
    int port_ = 0;
    // Read by the acceptor and by each connection's thread. They wait at most 50 ms in poll before
    // they look at it again, which bounds how long the destructor waits for them.
    std::atomic<bool> stopping_{ false };
    std::vector<std::thread> connections_;   // the acceptor's, then the destructor's
    std::thread acceptor_;

    // Returns true once all bytes are handed to the socket, false if the other side is gone or the
    // peer is being stopped halfway. The caller then closes the connection.
    bool SendAll(int socket, const std::string& bytes)
    {
      size_t sent = 0;
      while (sent < bytes.size() && !stopping_.load())
      {
        struct pollfd fd = { socket, POLLOUT, 0 };
        if (poll(&fd, 1, 50) <= 0)
        {
          continue;
        }

        // MSG_NOSIGNAL, because the plug-in may hang up in the middle of a huge answer and SIGPIPE
        // would end the whole test process. MSG_DONTWAIT, because a blocking send of megabytes to
        // a reader that has stopped reading would never get back to the check of stopping_.
        const ssize_t count = send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count < 0 && errno != EAGAIN && errno != EINTR)
        {
          return false;   // the plug-in closed the connection
        }
        // EAGAIN and EINTR arrive here with count -1 and add nothing, so the same bytes are tried
        // again after the next poll.
        sent += (count > 0 ? static_cast<size_t>(count) : 0);
      }
      return sent == bytes.size();
    }

    // Answers one command and returns false if the connection is to be closed. The caller must
    // have checked that the command has at least one element. The counter belongs to the
    // connection and is kept by Serve between calls.
    bool Answer(int socket, const redisReply& command, unsigned int& subscriptions)
    {
      const std::string name(command.element[0]->str, command.element[0]->len);

      // Takes one channel per command: a SUBSCRIBE that names several falls through to the error
      // answer at the end.
      if (strcasecmp(name.c_str(), "SUBSCRIBE") == 0 &&
          command.elements == 2)
      {
        const std::string channel(command.element[1]->str, command.element[1]->len);
        subscriptions++;
        // The confirmation is an array of three: the word, the channel and the number of channels
        // so far. For a first channel unit:revocations it ends in
        // "$16\r\nunit:revocations\r\n:1\r\n". The extra bytes go out right behind the second
        // confirmation, so that they reach a client that is already listening for messages.
        return (SendAll(socket, "*3\r\n$9\r\nsubscribe\r\n$" + std::to_string(channel.size()) + "\r\n" + channel +
                        "\r\n:" + std::to_string(subscriptions) + "\r\n") &&
                (subscriptions != 2 || SendAll(socket, afterSubscription)));
      }
      else if (strcasecmp(name.c_str(), "HGET") == 0)
      {
        if (dripMs == 0)
        {
          return SendAll(socket, hgetAnswer);
        }

        // Each byte is a send of its own followed by a pause, so the client keeps receiving
        // something without ever being near the end of the answer.
        for (char c : hgetAnswer)
        {
          if (!SendAll(socket, std::string(1, c)))
          {
            return false;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(dripMs));
        }
        return true;
      }
      else
      {
        return SendAll(socket, strcasecmp(name.c_str(), "PING") == 0 ? "+PONG\r\n" : "-ERR unknown command\r\n");
      }
    }

    // The body of a connection's thread, which owns the socket and the reader and releases both at
    // its end. Clients send commands as arrays of strings in the same wire format as replies,
    // which is why the reply reader of hiredis can parse them.
    void Serve(int socket)
    {
      redisReader* reader = redisReaderCreate();
      unsigned int subscriptions = 0;
      bool open = true;

      while (open && !stopping_.load())
      {
        struct pollfd fd = { socket, POLLIN, 0 };
        if (poll(&fd, 1, 50) <= 0)
        {
          continue;
        }

        char buffer[4096];
        const ssize_t count = recv(socket, buffer, sizeof(buffer), 0);
        // A count of 0 means that the client closed the connection and a negative one an error;
        // both end the loop.
        open = (count > 0 && redisReaderFeed(reader, buffer, static_cast<size_t>(count)) == REDIS_OK);

        // One recv may bring several commands or part of one. The inner loop takes out each
        // complete command and stops at the null that the reader gives when it needs more bytes;
        // the rest stays in the reader for the next round.
        void* command = nullptr;
        while (open &&
               redisReaderGetReply(reader, &command) == REDIS_OK &&
               command != nullptr)
        {
          const redisReply& reply = *static_cast<redisReply*>(command);
          // The type and the element count are tested first because Answer reads element[0]
          // unconditionally.
          open = (reply.type == REDIS_REPLY_ARRAY && reply.elements > 0 &&
                  Answer(socket, reply, subscriptions));
          freeReplyObject(command);
        }
      }

      redisReaderFree(reader);
      close(socket);
    }

    void Accept()
    {
      while (!stopping_.load())
      {
        struct pollfd fd = { listener_, POLLIN, 0 };
        if (poll(&fd, 1, 50) > 0)
        {
          const int socket = accept(listener_, nullptr, nullptr);
          if (socket >= 0)
          {
            // No lock is needed: while the acceptor runs, no other thread touches the vector, and
            // the destructor reads it after joining the acceptor.
            connections_.emplace_back(&MisbehavingRedis::Serve, this, socket);
          }
        }
      }
    }

  public:
    // Listens from here on, so GetUrl() is valid before Start(). A client that connects in between
    // waits in the backlog until the acceptor runs.
    MisbehavingRedis()
    {
      listener_ = socket(AF_INET, SOCK_STREAM, 0);

      struct sockaddr_in address;
      memset(&address, 0, sizeof(address));
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Port 0 lets the system choose a free port, which getsockname reads back below. Tests
      // running side by side thus cannot collide.
      address.sin_port = 0;

      socklen_t size = sizeof(address);
      if (listener_ < 0 ||
          bind(listener_, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0 ||
          listen(listener_, 16) != 0 ||
          getsockname(listener_, reinterpret_cast<struct sockaddr*>(&address), &size) != 0)
      {
        ADD_FAILURE() << "cannot listen on 127.0.0.1";
        return;
      }

      port_ = ntohs(address.sin_port);
    }

    // The order matters: the flag first, or no thread would end; then the acceptor, so that the
    // list of connections cannot grow while it is walked; then the connections, since destroying a
    // joinable thread would terminate the process; the listening socket last, when nobody polls it
    // any more.
    ~MisbehavingRedis()
    {
      stopping_.store(true);
      if (acceptor_.joinable())
      {
        acceptor_.join();
      }
      for (std::thread& connection : connections_)
      {
        connection.join();
      }
      if (listener_ >= 0)
      {
        close(listener_);
      }
    }

    /** Once told how to misbehave. */
    void Start()
    {
      // The connection threads read the public fields without a lock, so the fields must be set
      // before this and left alone afterwards.
      acceptor_ = std::thread(&MisbehavingRedis::Accept, this);
    }

    std::string GetUrl() const
    {
      return "redis://127.0.0.1:" + std::to_string(port_);
    }
  };


  /** The example of the README for a Redis user of the plug-in, for that user, password and key prefix. */
  std::string ReadAclRuleOfTheReadme(const std::string& user, const std::string& password, const std::string& prefix)
  {
    std::ifstream readme(VANTIRO_SOURCE_DIR "/README.md");
    std::string line;
    while (std::getline(readme, line))
    {
      // 24 is the length of the prefix: four spaces of indentation and the 20 characters of the
      // command with its trailing space. The substr below then drops the indentation alone.
      if (line.compare(0, 24, "    ACL SETUSER vantiro ") == 0)
      {
        std::string rule = line.substr(4);
        // The replacement text is a format in which $ has a meaning, so user, password and prefix
        // must not contain one.
        rule = std::regex_replace(rule, std::regex("ACL SETUSER vantiro "), "ACL SETUSER " + user + " ");
        rule = std::regex_replace(rule, std::regex(">CHANGE-ME"), ">" + password);
        rule = std::regex_replace(rule, std::regex("vantiro:"), prefix);
        return rule;
      }
    }
    ADD_FAILURE() << "the README has no line \"    ACL SETUSER vantiro ...\"";
    return std::string();
  }


  /** Each word quoted for the shell of redis-cli. */
  std::string Quote(const std::string& words)
  {
    // An ACL rule contains characters such as > and * that a shell would interpret: "on >pw"
    // becomes "'on' '>pw'". Runs of spaces collapse into one, and a word must not contain a single
    // quote itself, as it is not escaped.
    std::istringstream in(words);
    std::string word, result;
    while (in >> word)
    {
      result += (result.empty() ? "'" : " '") + word + "'";
    }
    return result;
  }


  /** "name{labels}" -> value of the metrics' text, the prefix of the names removed. */
  std::map<std::string, double> ReadMetrics(const Metrics& metrics)
  {
    std::string text;
    metrics.Format(text);

    std::map<std::string, double> samples;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
      // Lines that start with # are the descriptions and types of the text format, not samples.
      if (!line.empty() && line[0] != '#')
      {
        // Splits at the last space, because the value comes last and a label may contain spaces
        // itself.
        const size_t space = line.rfind(' ');
        // The prefix is cut off by its length without being compared, so each sample must bear it.
        // "vantiro_authorization_shared_layer_stores_total 1" is stored as
        // "shared_layer_stores_total" -> 1.
        samples[line.substr(strlen("vantiro_authorization_"), space - strlen("vantiro_authorization_"))] =
          std::stod(line.substr(space + 1));
      }
    }
    // Callers index the returned map directly, so a sample that is absent reads as 0.
    return samples;
  }


  // A new instance is made for each test, and with it a new RedisTestServer object. The host is
  // merely referred to, so SetUp resets it before the exact counts of log lines that the tests
  // expect.
  class SharedLayerTest : public ::testing::Test
  {
  protected:
    VantiroTests::TestHost& core_ = VantiroTests::TestHost::Get();
    RedisTestServer redis_;
    Deletions deletionsA_, deletionsB_;

    void SetUp() override
    {
      core_.Reset();
      ASSERT_TRUE(redis_.IsAnswering());
    }

    // Goes through Parse, as a real configuration would. The secret and the key prefix are the
    // same in each call, which is what lets two layers of a test find each other's answers. Tests
    // that need other credentials or a shorter cut-off change the returned struct, past the checks
    // of Parse.
    RedisSettings Settings(const std::string& url = std::string()) const
    {
      RedisSettings settings;
      std::string reason;
      Json::Value option;
      option["Url"] = (url.empty() ? redis_.GetUrl() : url);
      option["Secret"] = "a-secret-of-the-site-0123456789";
      option["KeyPrefix"] = "unit:";
      option["TimeoutMs"] = 1000;   // the longest allowed: a loaded machine may keep redis-server waiting
      EXPECT_TRUE(RedisSettings::Parse(settings, reason, option)) << reason;
      return settings;
    }

    size_t CountLogs(const std::string& text)
    {
      return core_.GetHost().CountLogs(text);
    }

    bool IsListenedTo(const std::string& channel, long long subscribers)
    {
      // NUMSUB answers with the channel followed by its number of subscribers, hence two elements.
      // If Raw failed, the reply is empty and the size test makes this false rather than reading
      // past the end.
      const RedisConnection::Reply reply = Raw({ "PUBSUB", "NUMSUB", channel });
      return reply.elements.size() == 2 && reply.elements[1].integer == subscribers;
    }

    // Straight to Redis, past the plug-in's checks
    RedisConnection::Reply Raw(const RedisConnection::Command& command)
    {
      std::string reason;
      // Opens a connection for each call, with the default credentials, so it is not affected when
      // a test restricts the user of the layer. A failure is recorded but does not stop the test;
      // the caller then sees an empty reply.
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

  const std::string key = SharedAnswerCache::GetTokenHashKey("unit:", *a.GetKeyedHash(), "carla-token");
  a.Put(key, "field", "payload", 60);

  std::string payload;
  ASSERT_TRUE(b.Fetch(payload, key, "field"));
  EXPECT_EQ("payload", payload);
  // Shows that the lifetime of 60 s reached Redis, with 10 s to spare for a slow machine. A key
  // without expiry would answer -1 and a missing one -2, and both fail here too.
  EXPECT_GT(Raw({ "TTL", key }).integer, 50);

  // The web service would publish the same message itself
  ASSERT_TRUE(WaitFor([&]() { return Raw({ "PUBSUB", "NUMSUB", "unit:revocations" }).elements[1].integer == 2; }));
  // Read before the revocation, so that the rise awaited below cannot already be part of it.
  const uint64_t generation = b.GetGeneration();
  ASSERT_EQ(SharedLayer::Revocation_Shared, a.RevokeToken("carla-token"));

  EXPECT_TRUE(WaitFor([&]() { return b.GetGeneration() > generation; }));
  EXPECT_FALSE(b.Fetch(payload, key, "field"));
}


TEST_F(SharedLayerTest, ADeletionReachesTheOtherServersOnly)
{
  SharedLayer a(Settings(), deletionsA_.Handler());
  SharedLayer b(Settings(), deletionsB_.Handler());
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
  // Serves as a fence as well: Raw waits for Redis' answer, so the malformed messages were
  // published before this one and reach the subscriber first. Once the second deletion is seen,
  // they have all been passed over without a call of the handler.
  a.PublishDeletion(Vantiro::ResourceType_Series, "2c3d");
  ASSERT_TRUE(WaitFor([&]() { return deletionsB_.Count() == 2; }));
  EXPECT_EQ("2c3d", deletionsB_.seen[1].second);
  // The publisher subscribes to the same channel, yet must not report its own deletions.
  EXPECT_EQ(0u, deletionsA_.Count());
  EXPECT_TRUE(WaitFor([&]() { return CountLogs("ignoring a malformed message") == 2 * 5u; }));   // by each server
}


TEST_F(SharedLayerTest, AnOutageIsLoggedOnceAndEndsByItself)
{
  SharedLayer layer(Settings(), deletionsA_.Handler());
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

  // Read before Redis is back, so that the step made on reconnecting is not missed.
  const uint64_t generation = layer.GetGeneration();
  ASSERT_TRUE(redis_.Start());
  ASSERT_TRUE(WaitFor([&]() { return layer.IsUp(); }));
  EXPECT_TRUE(WaitFor([&]() { return CountLogs("is reached again") == 1; }));
  EXPECT_TRUE(WaitFor([&]() { return layer.GetGeneration() > generation; }));   // revocations may have been missed meanwhile
  EXPECT_EQ(1u, CountLogs("is out ("));

  // Another value than before the outage, so the fetch proves a new write and not a leftover.
  layer.Put("unit:k", "f", "again", 60);
  ASSERT_TRUE(layer.Fetch(payload, "unit:k", "f"));
  EXPECT_EQ("again", payload);
}


TEST_F(SharedLayerTest, ARedisThatDoesNotAnswerCostsOneTimeoutThenNothing)
{
  SharedLayer layer(Settings(), deletionsA_.Handler());
  redis_.Pause();

  std::string payload;
  EXPECT_FALSE(layer.Fetch(payload, "unit:k", "f"));   // waits for the timeout once
  EXPECT_FALSE(layer.IsUp());
  EXPECT_FALSE(layer.Fetch(payload, "unit:k", "f"));   // does not try while it is out

  // The test issues no command from here on, so the layer can come back only by its own retry in
  // the background.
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
  settings.password = "not-the-password";

  SharedLayer layer(settings, deletionsA_.Handler());
  EXPECT_FALSE(layer.IsUp());
  // Counted without waiting: the constructor has made its first attempt by the time it returns.
  EXPECT_EQ(1u, CountLogs("Redis answered: "));
  EXPECT_EQ(0u, CountLogs("not-the-password"));
}


TEST_F(SharedLayerTest, AKeyOfAnotherTypeIsAMissNotAnOutage)
{
  SharedLayer layer(Settings(), deletionsA_.Handler());
  // HGET and HSET on a key that holds a string are refused with WRONGTYPE. That is an error answer
  // on a working connection, so the layer must stay up.
  Raw({ "SET", "unit:k", "a string, not a hash" });

  std::string payload;
  EXPECT_FALSE(layer.Fetch(payload, "unit:k", "f"));
  EXPECT_TRUE(layer.IsUp());
  layer.Put("unit:k", "f", "v", 60);   // refused by Redis, nothing breaks
  EXPECT_TRUE(layer.IsUp());
}


TEST_F(SharedLayerTest, ASubscriptionThatRedisRefusesLeavesTheSharedLayerOutUntilRedisAcceptsIt)
{
  // A user as Redis makes them by default: no channels
  ASSERT_EQ("OK\n", redis_.Cli("ACL SETUSER listener on '>listener-password' '~*' '+@all' resetchannels"));
  RedisSettings settings = Settings();
  settings.username = "listener";
  settings.password = "listener-password";
  // Written directly, so the value is there all along: the fetch that fails below fails because
  // the layer is out, not because of a missing key.
  Raw({ "HSET", "unit:k", "f", "v" });

  std::string reason;
  // One connection kept open for the whole test. Raw would open another at each call and so raise
  // the very counter that is read here.
  std::unique_ptr<RedisConnection> monitor = RedisConnection::Open(reason, Settings());
  ASSERT_TRUE(monitor.get() != nullptr) << reason;
  const auto connections = [&]() {
    RedisConnection::Reply info;
    EXPECT_TRUE(monitor->Execute(info, reason, { "INFO", "stats" })) << reason;
    const size_t at = info.text.find("total_connections_received:");
    // stoll stops at the line break after the number, so the rest of the text does not matter.
    return (at == std::string::npos ? 0 : std::stoll(info.text.substr(at + strlen("total_connections_received:"))));
  };

  SharedLayer layer(settings, deletionsA_.Handler());
  EXPECT_FALSE(layer.IsUp());
  EXPECT_EQ(0u, CountLogs("sharing answers, deletions and revocations"));

  std::string payload;
  EXPECT_FALSE(layer.Fetch(payload, "unit:k", "f"));
  EXPECT_EQ(SharedLayer::Revocation_Unsubscribed, layer.RevokeToken("some-token"));

  // Tried again in the background, said once
  const long long before = connections();
  // Nothing but the layer connects between the two readings, so the new connections are its
  // retries.
  ASSERT_TRUE(WaitFor([&]() { return connections() >= before + 2; }));
  EXPECT_EQ(1u, CountLogs("refuses this server's subscription to unit:revocations and unit:deletions "
                          "(Redis answered: NOPERM"));
  EXPECT_EQ(0u, CountLogs("is out ("));

  ASSERT_EQ("OK\n", redis_.Cli("ACL SETUSER listener allchannels"));
  ASSERT_TRUE(WaitFor([&]() { return layer.IsUp(); }));
  // The layer's thread writes the line once it counts as up
  ASSERT_TRUE(WaitFor([&]() {
    return CountLogs("accepts this server's subscription to unit:revocations and unit:deletions") != 0; }));
  // The wait above accepts any count but 0, so a line written twice shows up here as a wrong count
  // and not as a timeout.
  EXPECT_EQ(1u, CountLogs("accepts this server's subscription to unit:revocations and unit:deletions"));
  ASSERT_TRUE(layer.Fetch(payload, "unit:k", "f"));
  EXPECT_EQ("v", payload);
}


TEST_F(SharedLayerTest, AnAnswerWrittenBackAfterItsRevocationIsRefusedOnEveryServer)
{
  // One server: a cache in memory in front of the shared layer. Members are initialized in the
  // order of their declaration, and that order is needed: the factory is built from local and
  // layer, and the cache from the factory.
  struct Server
  {
    std::shared_ptr<SharedLayer> layer;
    MemoryCache::Factory local{ 100 };
    std::unique_ptr<SharedAnswerCache::Factory> factory;
    std::unique_ptr<ICache> cache;

    Server(const RedisSettings& settings, const SharedLayer::DeletionHandler& handler) :
      layer(std::make_shared<SharedLayer>(settings, handler)),
      factory(new SharedAnswerCache::Factory(local, layer, layer->GetKeyedHash(), settings.keyPrefix,
                                             SharedAnswerCache::GetWallClockMilliseconds)),
      cache(factory->Create())
    {
    }
  };

  Server a(Settings(), deletionsA_.Handler());
  Server b(Settings(), deletionsB_.Handler());
  ASSERT_TRUE(a.layer->IsUp() && b.layer->IsUp());

  const std::string key = "user-profile|token|carla-token";
  // The name under which the caches keep this token's answers in Redis, needed to save and restore
  // the hash behind their back.
  const std::string hashKey = SharedAnswerCache::GetTokenHashKey("unit:", *a.layer->GetKeyedHash(), "carla-token");

  std::string value;
  ASSERT_FALSE(a.cache->Retrieve(value, key));
  a.cache->Store(key, "{\"name\":\"carla\"}", 600);
  // This server's memory has never held the key, so the answer can come only from Redis.
  ASSERT_TRUE(b.cache->Retrieve(value, key));

  // Saved by anyone who may write to Redis
  const RedisConnection::Reply saved = Raw({ "DUMP", hashKey });
  // DUMP answers nil for a key that does not exist, so the string type confirms that there is an
  // answer to write back.
  ASSERT_EQ(RedisConnection::Reply::Type_String, saved.type);

  ASSERT_TRUE(WaitFor([&]() { return IsListenedTo("unit:revocations", 2); }));
  const uint64_t generationA = a.layer->GetGeneration();
  const uint64_t generationB = b.layer->GetGeneration();
  ASSERT_EQ(SharedLayer::Revocation_Shared, a.layer->RevokeToken("carla-token"));

  // Both have heard it (the revoker too) and deleted the hash: one step on revoking, two on hearing
  ASSERT_TRUE(WaitFor([&]() { return a.layer->GetGeneration() >= generationA + 3 &&
                                     b.layer->GetGeneration() >= generationB + 2; }));

  // RESTORE with a lifetime of 0 creates a key that does not expire, and REPLACE lets it overwrite
  // one that exists. This must not run before both servers have handled the revocation, or their
  // pending deletion would remove the restored hash and the test would prove nothing.
  const auto writeBack = [&]() {
    EXPECT_EQ("OK", Raw({ "RESTORE", hashKey, "0", saved.text, "REPLACE" }).text);
  };
  writeBack();

  // A server started after the revocation cannot know of it: it does not use the answer
  Server c(Settings(), deletionsB_.Handler());
  ASSERT_TRUE(c.layer->IsUp());
  EXPECT_FALSE(c.cache->Retrieve(value, key));
  // The new server ignores the answer but leaves it in Redis.
  EXPECT_EQ(1, Raw({ "EXISTS", hashKey }).integer);

  // The servers that heard it delete it
  for (Server* server : { &b, &a })
  {
    EXPECT_FALSE(server->cache->Retrieve(value, key));
    EXPECT_EQ(0, Raw({ "HLEN", hashKey }).integer);
    // The server just tested deleted the hash, so it is put back for the next one to find.
    writeBack();
  }
}


TEST_F(SharedLayerTest, ARedisThatAnswersSlowlyOrAtLengthIsAnOutage)
{
  struct Case
  {
    const char* what;
    std::function<void(MisbehavingRedis& peer)> misbehave;
    bool fetch;             // the misbehaviour answers a fetch, or comes on the subscription
    const char* reason;
  };

  const std::string huge(8 * 1024 * 1024, 'x');

  const Case cases[] = {
    { "an answer dripped one byte every 30 ms", [](MisbehavingRedis& peer) {
        peer.hgetAnswer = "$100\r\n" + std::string(100, 'x') + "\r\n";
        // The answer is 6 + 100 + 2 = 108 bytes, so it takes at least 108 * 30 = 3240 ms. Each
        // byte comes well within the timeout of 1000 ms; what must run out is the time for the
        // answer as a whole.
        peer.dripMs = 30; }, true, "(no complete answer within 1000 ms)" },
    { "an answer of 8 MiB", [&huge](MisbehavingRedis& peer) {
        peer.hgetAnswer = "$" + std::to_string(huge.size()) + "\r\n" + huge + "\r\n"; },
      true, "(an answer of more than 1 MiB)" },
    { "a message of 8 MiB on the subscription", [&huge](MisbehavingRedis& peer) {
        // The form in which Redis delivers a published message: the word, the channel (16
        // characters) and the payload.
        peer.afterSubscription = "*3\r\n$7\r\nmessage\r\n$16\r\nunit:revocations\r\n$" +
          std::to_string(huge.size()) + "\r\n" + huge + "\r\n"; },
      false, "(an answer of more than 1 MiB)" },
  };

  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    core_.Reset();

    // Declared before the layer and so destroyed after it: the layer still has its peer while it
    // shuts down.
    MisbehavingRedis peer;
    c.misbehave(peer);
    peer.Start();

    SharedLayer layer(Settings(peer.GetUrl()), deletionsA_.Handler());
    if (c.fetch)
    {
      // PING and SUBSCRIBE are answered properly, so the layer comes up before the bad answer. In
      // the case of the subscription, the huge message may put it out at any moment, so nothing is
      // asserted about its state.
      ASSERT_TRUE(layer.IsUp());
      std::string payload;
      EXPECT_FALSE(layer.Fetch(payload, "unit:k", "f"));
    }

    // The outage logic takes over: logged once, retried in the background
    EXPECT_TRUE(WaitFor([&]() { return CountLogs(std::string("is out ") + c.reason) >= 1; }));
    if (c.fetch)
    {
      // Not checked for the subscription: each new subscription receives the huge message again,
      // so the outage may be logged more than once.
      EXPECT_EQ(1u, CountLogs("is out ("));
    }
  }
}


TEST_F(SharedLayerTest, CommandsThatRedisRefusesAreToldOnceByKindAndCountedUntilItAcceptsThemAgain)
{
  // The plug-in's user as the README makes it
  const std::string rule = ReadAclRuleOfTheReadme("sharer", "sharer-password", "unit:");
  ASSERT_FALSE(rule.empty());

  // Sets the limit 64 KiB below what Redis uses at that moment, for example 1434464 for 1500000
  // bytes used. With noeviction, Redis then refuses writes instead of making room. The filler is
  // larger than that margin, so small fluctuations do not bring the usage below the limit.
  const auto fill = [this]() {
    Raw({ "SET", "unit:filler", std::string(256 * 1024, 'x') });
    const std::string info = Raw({ "INFO", "memory" }).text;
    const long long used = std::stoll(info.substr(info.find("used_memory:") + strlen("used_memory:")));
    ASSERT_EQ("OK\n", redis_.Cli("CONFIG SET maxmemory-policy noeviction"));
    ASSERT_EQ("OK\n", redis_.Cli("CONFIG SET maxmemory " + std::to_string(used - 64 * 1024)));
  };

  struct Fault
  {
    const char* what;
    std::function<void()> cause;
    std::function<void()> cure;
    const char* kind;     // as the log lines say
    const char* metric;   // the label of the counter
    const char* state;    // of the gauge meanwhile
  };

  // The first three faults refuse single commands on a connection that works, hence "degraded";
  // the last prevents the login itself, hence "out".
  const Fault faults[] = {
    { "Redis is full", fill, [this]() {
        // A limit of 0 means none; it is lifted before the filler is deleted.
        EXPECT_EQ("OK\n", redis_.Cli("CONFIG SET maxmemory 0"));
        Raw({ "DEL", "unit:filler" }); },
      "out of memory", "out_of_memory", "degraded" },
    { "a read-only replica", [this]() { EXPECT_EQ("OK\n", redis_.Cli("REPLICAOF 127.0.0.1 1")); },
      [this]() { EXPECT_EQ("OK\n", redis_.Cli("REPLICAOF NO ONE")); },
      "read-only replica", "read_only", "degraded" },
    { "a user without a command", [this]() { EXPECT_EQ("OK\n", redis_.Cli("ACL SETUSER sharer -hset")); },
      [this]() { EXPECT_EQ("OK\n", redis_.Cli("ACL SETUSER sharer +hset")); },
      "no permission", "no_permission", "degraded" },
    { "a password changed", [this]() {
        EXPECT_EQ("OK\n", redis_.Cli("ACL SETUSER sharer resetpass '>another-password'"));
        // A connection that has logged in survives a change of password, so it is cut to force a
        // new login. The answer is a number of connections, not OK, and is not checked.
        redis_.Cli("CLIENT KILL USER sharer"); },
      [this]() { EXPECT_EQ("OK\n", redis_.Cli("ACL SETUSER sharer resetpass '>sharer-password'")); },
      "credentials refused", "authentication", "out" },
  };

  for (const Fault& fault : faults)
  {
    SCOPED_TRACE(fault.what);
    core_.Reset();
    ASSERT_EQ("OK\n", redis_.Cli(Quote(rule)));

    RedisSettings settings = Settings();
    settings.username = "sharer";
    settings.password = "sharer-password";

    // New for each fault, so the counters below cover that fault alone. Declared before the layer,
    // which reports to it and is destroyed first.
    Metrics metrics;
    SharedLayer layer(settings, deletionsA_.Handler(), metrics.RegisterSharedLayer());
    ASSERT_TRUE(WaitFor([&]() { return layer.IsUp(); }));
    EXPECT_TRUE(WaitFor([&]() { return ReadMetrics(metrics)["shared_layer_state{state=\"sharing\"}"] == 1; }));
    layer.Put("unit:answers:k", "f", "v", 60);
    EXPECT_EQ(1, ReadMetrics(metrics)["shared_layer_stores_total"]);

    const std::string started = "Redis at 127.0.0.1:" + std::to_string(redis_.GetPort()) + "/0 refuses commands (" +
      fault.kind + ", Redis answered: ";
    const std::string ended = "accepts the commands that it refused again (" + std::string(fault.kind) + "): ";

    fault.cause();
    // The refusal shows only when a command is sent, so each round of the wait sends one. The
    // number of refusals therefore varies, and the checks of the counter below ask for at least 1.
    ASSERT_TRUE(WaitFor([&]() { layer.Put("unit:answers:k", "f", "v", 60); return CountLogs(started) > 0; }));
    for (int i = 0; i < 3; i++)
    {
      layer.Put("unit:answers:k", "f", "v", 60);
    }
    EXPECT_TRUE(WaitFor([&]() {
      return ReadMetrics(metrics)["shared_layer_state{state=\"" + std::string(fault.state) + "\"}"] == 1; }));
    EXPECT_EQ(1u, CountLogs(started));
    EXPECT_EQ(0u, CountLogs(ended));
    EXPECT_GE(ReadMetrics(metrics)["shared_layer_errors_total{kind=\"" + std::string(fault.metric) + "\"}"], 1);
    EXPECT_EQ(0u, CountLogs("sharer-password"));
    EXPECT_EQ(0u, CountLogs("another-password"));

    fault.cure();
    ASSERT_TRUE(WaitFor([&]() { layer.Put("unit:answers:k", "f", "v", 60); return CountLogs(ended) > 0; }));
    const double refused = ReadMetrics(metrics)["shared_layer_errors_total{kind=\"" + std::string(fault.metric) + "\"}"];
    // The closing line must give the same number as the counter. The cast makes to_string print
    // "4" and not "4.000000".
    EXPECT_EQ(1u, CountLogs(ended + std::to_string(static_cast<uint64_t>(refused)) + " refused meanwhile"));
    EXPECT_TRUE(WaitFor([&]() { return ReadMetrics(metrics)["shared_layer_state{state=\"sharing\"}"] == 1; }));
    EXPECT_EQ(1u, CountLogs(started));

    std::string payload;
    EXPECT_TRUE(layer.Fetch(payload, "unit:answers:k", "f"));
    EXPECT_GE(ReadMetrics(metrics)["shared_layer_lookups_total{result=\"hit\"}"], 1);
    EXPECT_GT(ReadMetrics(metrics)["shared_layer_exchange_duration_seconds_count"], 0);
  }
}


TEST_F(SharedLayerTest, ACutOffServerLeavesItsCachedAnswersUntilItHearsTheRevocationsAgain)
{
  RedisSettings settings = Settings();
  settings.cutOffSeconds = 2;
  SharedLayer layer(settings, deletionsA_.Handler());
  ASSERT_TRUE(WaitFor([&]() { return IsListenedTo("unit:revocations", 1); }));

  // A sound subscription that hears nothing keeps the cached answers
  uint64_t generation = layer.GetGeneration();
  // One second longer than the cut-off: a quiet channel alone must not count as being cut off.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_EQ(generation, layer.GetGeneration());

  redis_.Pause();
  const std::string cutOff = "has heard nothing from Redis on unit:revocations for more than 2 s";
  ASSERT_TRUE(WaitFor([&]() { return CountLogs(cutOff) == 1; }));
  // Read after the line was logged, so the rise awaited next is a further one during the same
  // silence.
  generation = layer.GetGeneration();
  EXPECT_TRUE(WaitFor([&]() { return layer.GetGeneration() > generation; }));   // and again while it lasts
  EXPECT_EQ(1u, CountLogs(cutOff));

  redis_.Resume();
  EXPECT_TRUE(WaitFor([&]() { return CountLogs("hears the revocations on unit:revocations again") == 1; }));
  EXPECT_TRUE(WaitFor([&]() { return layer.IsUp(); }));
}


TEST_F(SharedLayerTest, ARedisThatHoversAtItsMaxmemoryIsOneFaultInTheLog)
{
  SharedLayer layer(Settings(), deletionsA_.Handler());
  ASSERT_TRUE(layer.IsUp());

  Raw({ "CONFIG", "SET", "maxmemory-policy", "noeviction" });
  // Switches between a limit 64 KiB below the present usage and no limit, over connections of its
  // own, so the layer sees nothing but the answers to its writes.
  const auto full = [this](bool isFull) {
    const std::string info = Raw({ "INFO", "memory" }).text;
    const long long used = std::stoll(info.substr(info.find("used_memory:") + strlen("used_memory:")));
    Raw({ "CONFIG", "SET", "maxmemory", isFull ? std::to_string(used - 64 * 1024) : "0" });
  };

  // Stored, refused, stored, refused...: as keys expire and new answers come
  for (int i = 0; i < 5; i++)
  {
    full(true);
    layer.Put("unit:answers:k", "f", "v", 60);
    full(false);
    layer.Put("unit:answers:k", "f", "v", 60);
  }

  EXPECT_EQ(1u, CountLogs("refuses commands (out of memory"));
  // Each refusal was followed by a write that succeeded, and still the fault must not be declared
  // over.
  EXPECT_EQ(0u, CountLogs("accepts the commands that it refused again (out of memory)"));

  // Writes go on succeeding until the layer takes the fault as ended. They add no refusals, so the
  // number stays at 5, one for each round of the loop above.
  EXPECT_TRUE(WaitFor([&]() {
    layer.Put("unit:answers:k", "f", "v", 60);
    return CountLogs("accepts the commands that it refused again (out of memory): 5 refused meanwhile") == 1; }));
  EXPECT_EQ(1u, CountLogs("refuses commands (out of memory"));
}
