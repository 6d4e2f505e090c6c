// The option "Redis" in the real library: an unusable option or an
// unreachable Redis never stops the start-up, and with Redis the filter's
// answers are shared and the revocation route drops them.

#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/RedisTestServer.h"
#include "Tests/Support/TestConfiguration.h"
#include "Tests/Support/TestWebService.h"

#include <json/value.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

using VantiroTests::RedisTestServer;
using VantiroTests::TestWebService;

namespace
{
  using VantiroTests::LEVEL_ERROR;
  using VantiroTests::LEVEL_WARNING;

  const char* const SECRET = "the-site-secret-0123456789";

  class SharedLayerPluginTest : public PluginTest
  {
  protected:
    TestWebService service_;

    // Returns the plug-in's start-up code instead of asserting on it, so that each test states
    // which outcome it expects.
    int32_t Start(const Json::Value& redis)
    {
      Json::Value extra;
      extra["Redis"] = redis;
      return plugin_.Start(VantiroTests::MakeConfiguration(service_.GetRootUrl(), extra));
    }

    static Json::Value Redis(const std::string& url)
    {
      Json::Value redis;
      redis["Url"] = url;
      redis["Secret"] = SECRET;
      // The prefix is also written out in the tests that scan the keys or look for the revocation
      // channel, so it can't be changed here alone.
      redis["KeyPrefix"] = "plugin-test:";
      redis["TimeoutMs"] = 1000;   // the longest allowed: a loaded machine may keep redis-server waiting
      return redis;
    }

    int32_t Get(const std::string& uri, const std::string& token)
    {
      return Host().CallFilter(VantiroPluginHttpMethod_Get, uri, { { "token", token } });
    }

    // The route is registered only when the plug-in runs with the shared layer, so its presence
    // tells the tests whether the option was accepted.
    bool HasRevocationRoute()
    {
      const std::vector<std::string> routes = Host().GetRestRoutes();
      return std::find(routes.begin(), routes.end(), "/auth/tokens/cache") != routes.end();
    }
  };
}


class UnusableRedisOptionTest : public SharedLayerPluginTest,
                                public ::testing::WithParamInterface<const char*>
{
};


TEST_P(UnusableRedisOptionTest, IsLoggedAndThePluginStartsWithoutIt)
{
  // A bad URL is no start-up failure: the code is still 0, and the fault shows only in the log and
  // in the absent route.
  ASSERT_EQ(0, Start(Redis(GetParam())));

  const std::vector<std::string> errors = Host().GetLogMessages(LEVEL_ERROR);
  // Fatal, because errors[0] is read below; exactly one line also means that the fault isn't
  // reported twice.
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(0u, errors[0].find("Authorization plugin: the option \"Redis\" cannot be used ("));
  EXPECT_NE(std::string::npos, errors[0].find("starting without the shared layer"));
  EXPECT_TRUE(Host().HasFilter());
  EXPECT_FALSE(HasRevocationRoute());
}

// The three URLs have a TLS scheme, no host, and no scheme at all.
INSTANTIATE_TEST_SUITE_P(Urls, UnusableRedisOptionTest,
                         ::testing::Values("rediss://127.0.0.1:6379", "redis://", "127.0.0.1:6379"));


TEST_F(SharedLayerPluginTest, AnUnreachableRedisLeavesTheDecisionsToTheWebService)
{
  // Starting a server and stopping it again yields a well-formed URL at which nothing listens any
  // more.
  RedisTestServer redis;
  const std::string url = redis.GetUrl();
  redis.Stop();

  FillSample();
  service_.AddUserProfile("viewer", "viewer", { "view" }, { "*" });
  ASSERT_EQ(0, Start(Redis(url)));

  EXPECT_EQ(1u, CountLinesContaining(LEVEL_WARNING, "cannot be reached ("));
  // Unlike an unusable option, a server that is merely down keeps the layer configured, so the
  // revocation route exists.
  EXPECT_TRUE(HasRevocationRoute());
  EXPECT_EQ(1, Get("/studies/bbbb0001", "viewer"));
  EXPECT_EQ(0, Get("/studies/bbbb0001", "intruder"));
  // Asked again after the refusal of another token, to show that neither the outage nor that
  // refusal changes the answer for this one.
  EXPECT_EQ(1, Get("/studies/bbbb0001", "viewer"));
}


TEST_F(SharedLayerPluginTest, AnswersGoToRedisUnderHashesAndTheRouteDropsThem)
{
  RedisTestServer redis;
  FillSample();
  service_.AddUserProfile("viewer-token-value", "viewer", { "view" }, { "*" });
  service_.AddUserProfile("admin-token-value", "admin", { "admin-permissions" }, { "*" });
  ASSERT_EQ(0, Start(Redis(redis.GetUrl())));

  EXPECT_EQ(1, Get("/studies/bbbb0001", "viewer-token-value"));
  EXPECT_EQ(1, Get("/studies/bbbb0001", "viewer-token-value"));
  // Two calls but one profile request: the second decision came from a stored answer.
  EXPECT_EQ(1u, service_.CountRequests("/user/get-profile"));

  const std::string keys = redis.Cli("--scan --pattern 'plugin-test:*'");
  EXPECT_EQ(0u, keys.find("plugin-test:answers:")) << keys;
  // This scan has no pattern, so a token in the name of any key would be found, also outside the
  // prefix.
  EXPECT_EQ(std::string::npos, redis.Cli("--scan").find("token-value"));

  // The permission table decides who may call the route
  EXPECT_EQ(0, Host().CallFilter(VantiroPluginHttpMethod_Delete, "/auth/tokens/cache", { { "token", "viewer-token-value" } }));
  EXPECT_EQ(1, Host().CallFilter(VantiroPluginHttpMethod_Delete, "/auth/tokens/cache", { { "token", "admin-token-value" } }));

  // The route is called without a token, because permission is decided by the filter, tested just
  // above, and not by the handler itself.
  const HostStandIn::RestAnswer answer = Host().CallRoute(VantiroPluginHttpMethod_Delete, "/auth/tokens/cache",
                                             "{\"TokenValue\": \"viewer-token-value\"}");
  ASSERT_TRUE(answer.routeFound);
  EXPECT_EQ(200, answer.status);
  EXPECT_NE(std::string::npos, answer.body.find("\"Revoked\" : true")) << answer.body;

  // The count is taken here and not assumed to be 1, as the filter calls for the administrator
  // also asked for a profile.
  const size_t asked = service_.CountRequests("/user/get-profile");
  EXPECT_EQ(1, Get("/studies/bbbb0001", "viewer-token-value"));
  EXPECT_EQ(asked + 1, service_.CountRequests("/user/get-profile"));   // asked again

  EXPECT_EQ(405, Host().CallRoute(VantiroPluginHttpMethod_Get, "/auth/tokens/cache").status);
  // A body without "TokenValue" fails through the handler's result, whereas the wrong method above
  // is answered with an HTTP status.
  EXPECT_EQ(15, Host().CallRoute(VantiroPluginHttpMethod_Delete, "/auth/tokens/cache", "{}").result);
}


TEST_F(SharedLayerPluginTest, TheRouteSaysWhenOnlyThisServerCouldForgetTheToken)
{
  RedisTestServer redis;
  ASSERT_EQ(0, Start(Redis(redis.GetUrl())));
  // Stopped only after the start, so the plug-in had a working connection and must notice the loss
  // while it revokes.
  redis.Stop();

  const HostStandIn::RestAnswer answer = Host().CallRoute(VantiroPluginHttpMethod_Delete, "/auth/tokens/cache",
                                             "{\"TokenValue\": \"some-token\"}");
  EXPECT_EQ(503, answer.status);
  EXPECT_EQ(0u, answer.body.find("Redis is out: only this server")) << answer.body;
}


TEST_F(SharedLayerPluginTest, AServerThatRedisDoesNotSubscribeSaysSoAndSharesNothing)
{
  RedisTestServer redis;
  // The user may run all commands on all keys but, after resetchannels, may use no channel.
  // Reading and writing would work and only the subscription is refused.
  ASSERT_EQ("OK\n", redis.Cli("ACL SETUSER listener on '>listener-password' '~*' '+@all' resetchannels"));

  FillSample();
  service_.AddUserProfile("viewer-token-value", "viewer", { "view" }, { "*" });
  const std::string url = redis.GetUrl();
  ASSERT_EQ(0, Start(Redis("redis://listener:listener-password@" + url.substr(strlen("redis://")))));

  EXPECT_EQ(1u, CountLinesContaining(LEVEL_WARNING, "refuses this server's subscription to plugin-test:revocations"));
  EXPECT_EQ(0u, CountLinesContaining(LEVEL_WARNING, "sharing answers"));

  EXPECT_EQ(1, Get("/studies/bbbb0001", "viewer-token-value"));
  // A server that can't hear revocations must not store answers either, although this user has the
  // right to write the keys.
  EXPECT_EQ("", redis.Cli("--scan --pattern 'plugin-test:*'"));

  const HostStandIn::RestAnswer answer = Host().CallRoute(VantiroPluginHttpMethod_Delete, "/auth/tokens/cache",
                                             "{\"TokenValue\": \"viewer-token-value\"}");
  EXPECT_EQ(503, answer.status);
  EXPECT_EQ(0u, answer.body.find("This server is not subscribed to the revocations on Redis")) << answer.body;
  EXPECT_NE(std::string::npos, answer.body.find("could not be told")) << answer.body;
}


TEST_F(SharedLayerPluginTest, WithRedisTheMetricsKeepTheLocalCacheAndShowTheSharedLayer)
{
  RedisTestServer redis;
  FillSample();
  service_.AddUserProfile("viewer-token-value", "viewer", { "view" }, { "*" });

  // Built by hand because the fixture's Start passes on only the Redis member, and this test needs
  // the metrics switched on as well.
  Json::Value extra;
  extra["Redis"] = Redis(redis.GetUrl());
  extra["Metrics"]["Enabled"] = true;
  ASSERT_EQ(0, plugin_.Start(VantiroTests::MakeConfiguration(service_.GetRootUrl(), extra)));

  EXPECT_EQ(1, Get("/studies/bbbb0001", "viewer-token-value"));
  // The repeated call is served by the local cache. That is why the samples below expect one store
  // in the shared layer and no hit there.
  EXPECT_EQ(1, Get("/studies/bbbb0001", "viewer-token-value"));

  const HostStandIn::RestAnswer answer = Host().CallRoute(VantiroPluginHttpMethod_Get, "/auth/metrics");
  ASSERT_EQ(200, answer.status);
  const std::string& text = answer.body;
  const std::string p = "vantiro_authorization_";

  // Entries that end in a blank leave the value open; those that end in a line break fix it, so
  // "stores_total 1" can't match 10 or more.
  const char* const expected[] = {
    "cache_lookups_total{cache=\"authorization\"} ",
    "cache_hits_total{cache=\"authorization\"} ",
    "cache_stores_total{cache=\"authorization\"} ",
    "cache_evictions_total{cache=\"authorization\"} ",
    "shared_layer_lookups_total{result=\"hit\"} 0\n",
    "shared_layer_lookups_total{result=\"miss\"} ",
    "shared_layer_stores_total 1\n",
    "shared_layer_errors_total{kind=\"out_of_memory\"} 0\n",
    "shared_layer_exchange_duration_seconds_count ",
    "shared_layer_state{state=\"sharing\"} 1\n",
    "shared_layer_state{state=\"out\"} 0\n",
  };
  for (const char* sample : expected)
  {
    // The line break in front ties the match to the start of a line, so the name inside a HELP or
    // TYPE comment doesn't count.
    EXPECT_NE(std::string::npos, text.find("\n" + p + sample)) << sample << "\n" << text;
  }

  // The Debian package prometheus (scripts/install-deps.sh installs it)
  char file[] = "/tmp/vantiro-metrics-XXXXXX";
  // mkstemp replaces the six X in place with the name it chose, so file has to be a writable array
  // and not a pointer to a literal.
  const int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
  close(fd);
  const int status = std::system(("promtool check metrics < '" + std::string(file) + "' > /dev/null 2>&1").c_str());
  // The file is removed before the checks, since a failed ASSERT leaves the test at once.
  unlink(file);
  // A shell returns 127 when it can't find a command, which keeps a missing tool apart from
  // metrics that the tool rejects.
  ASSERT_NE(127, WEXITSTATUS(status)) << "promtool is missing: install the Debian package prometheus";
  EXPECT_EQ(0, WEXITSTATUS(status)) << text;
}
