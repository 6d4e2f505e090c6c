// The routes "/auth/metrics" and "/auth/health" with the real library in the
// stand-in host: off by default, decided by the permission table, counters
// that move as a scenario's decisions say, and a text that the Prometheus
// tool accepts.

#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/TemporaryDirectory.h"
#include "Tests/Support/TestConfiguration.h"
#include "Tests/Support/TestWebService.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>

using HostStandIn::Pairs;
using HostStandIn::RestAnswer;
using VantiroTests::ParseJson;
using VantiroTests::TemporaryDirectory;
using VantiroTests::TestWebService;

namespace
{
  using namespace Methods;

  const Pairs ADMIN = { { "token", "admin-token" } };
  const Pairs CARDIO = { { "token", "cardio-token" } };


  /** "name{labels}" -> value, for every sample line of a Prometheus text. */
  std::map<std::string, double> ParseSamples(const std::string& text)
  {
    // The key keeps the label set exactly as printed, so label order matters in the expectations.
    // A repeated sample overwrites the earlier one.
    std::map<std::string, double> samples;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
      if (line.empty() || line[0] == '#')
      {
        continue;
      }
      // The split is at the last blank because a quoted label value may hold blanks itself. For
      // example, 'x_total{reason="a b"} 3' gives the key 'x_total{reason="a b"}' and the value 3.
      // A trailing timestamp would be taken for the value.
      const size_t space = line.rfind(' ');
      samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
  }


  // Each test first lets SetUp() register the users, then starts the plugin, then sends requests
  // through CallFilter (the access decision, 1 for granted and 0 for refused) or CallRoute (the
  // route's own answer). The two are independent: a route can be called without a decision being
  // taken.
  class MetricsTest : public PluginTest
  {
  protected:
    TestWebService service_;

    void SetUp() override
    {
      FillSample();
      service_.AddUserProfile("admin-token", "admin", { "all" }, { "*" });
      service_.AddUserProfile("cardio-token", "cardio-doctor", { "view" }, { "cardio" });
    }

    // Copies the caller's section and then sets the metrics switch and the checked level, so these
    // two win over whatever the caller passed.
    void Start(const Json::Value& extra = Json::objectValue)
    {
      Json::Value section = extra;
      section["Metrics"]["Enabled"] = true;
      section["CheckedLevel"] = "study";
      StartPlugin(VantiroTests::MakeConfiguration(service_.GetRootUrl(), section));
    }

    // Goes straight to the route and not through the filter, so reading the metrics does not add
    // to the decisions being counted. The check is non-fatal, and the answer is returned even when
    // the route was not found.
    RestAnswer Get(const std::string& uri)
    {
      RestAnswer answer = Host().CallRoute(GET, uri, "", ADMIN);
      EXPECT_TRUE(answer.routeFound) << uri;
      return answer;
    }

    // Returns a snapshot: counters that move later are seen only by calling it again.
    std::map<std::string, double> ReadMetrics()
    {
      const RestAnswer answer = Get("/auth/metrics");
      EXPECT_EQ(200, answer.status);
      EXPECT_EQ("text/plain; version=0.0.4; charset=utf-8", answer.mimeType);
      return ParseSamples(answer.body);
    }

    static std::string Study(const char* id)
    {
      return std::string("/studies/") + id;
    }
  };
}


TEST_F(MetricsTest, TheRoutesExistOnlyWhenEnabled)
{
  // StartPlugin() is called directly, because Start() would switch the metrics on.
  StartPlugin(VantiroTests::MakeConfiguration(service_.GetRootUrl()));

  const std::vector<std::string> routes = Host().GetRestRoutes();
  EXPECT_EQ(routes.end(), std::find(routes.begin(), routes.end(), "/auth/metrics"));
  EXPECT_EQ(routes.end(), std::find(routes.begin(), routes.end(), "/auth/health"));

  // A configuration of today: these paths match no rule, as before
  EXPECT_EQ(0, Host().CallFilter(GET, "/auth/metrics", ADMIN));
}


TEST_F(MetricsTest, ThePermissionTableDecidesWhoReadsThem)
{
  Start();

  EXPECT_EQ(1, Host().CallFilter(GET, "/auth/metrics", ADMIN));
  EXPECT_EQ(1, Host().CallFilter(GET, "/auth/health", ADMIN));
  EXPECT_EQ(0, Host().CallFilter(GET, "/auth/metrics", CARDIO));
  EXPECT_EQ(0, Host().CallFilter(GET, "/auth/health"));
  EXPECT_EQ(0, Host().CallFilter(POST, "/auth/metrics", ADMIN));

  // The filter refused this POST above; called past the filter, the route itself still answers
  // 405.
  EXPECT_EQ(405, Host().CallRoute(POST, "/auth/metrics", "", ADMIN).status);
}


TEST_F(MetricsTest, ARuleOfTheSitesTableThatMatchesFirstWins)
{
  // The table names "/auth/health" but not "/auth/metrics", so one path is decided by the site's
  // rule and the other by the rule that the plugin appends.
  Json::Value permissions = ParseJson(R"([["get", "^/auth/health$", ""], ["get", "^/studies/([a-f0-9-]+)$", "view"]])");
  Json::Value section;
  section["Permissions"] = permissions;
  Start(section);

  EXPECT_EQ(1, Host().CallFilter(GET, "/auth/health"));           // anonymous, by the site's rule
  EXPECT_EQ(0, Host().CallFilter(GET, "/auth/metrics", CARDIO));  // "all", by the appended rule
  EXPECT_EQ(1, Host().CallFilter(GET, "/auth/metrics", ADMIN));
}


TEST_F(MetricsTest, CountersMoveAsTheDecisionsOfAScenarioSay)
{
  Start();

  // Seven decisions follow, and the sums below depend on exactly these. Adding or removing a
  // request here means changing the expected counts.
  EXPECT_EQ(1, Host().CallFilter(GET, Study(Sample::STUDY_CARDIO), CARDIO));
  EXPECT_EQ(0, Host().CallFilter(GET, Study(Sample::STUDY_NEURO), CARDIO));
  EXPECT_EQ(1, Host().CallFilter(GET, Study(Sample::STUDY_CARDIO), CARDIO));
  EXPECT_EQ(1, Host().CallFilter(GET, "/studies", ADMIN));
  EXPECT_EQ(0, Host().CallFilter(GET, "/studies", CARDIO));
  EXPECT_EQ(0, Host().CallFilter(GET, "/ui/app/../x"));             // a dot segment
  EXPECT_EQ(0, Host().CallFilter(GET, Study(Sample::STUDY_CARDIO), { { "token", "unknown-token" } }));

  // Looking up a sample that is absent from the text yields 0, through the map's operator[].
  std::map<std::string, double> m = ReadMetrics();
  const std::string p = "vantiro_authorization_";

  // The two requests for the cardio study and the admin's "/studies" make 3. With one refusal each
  // for the neuro study, the list asked by the cardio user, the dot segment and the unknown token,
  // the total is 3 + 1 + 1 + 1 + 1 = 7.
  EXPECT_EQ(3, m[p + "decisions_total{outcome=\"granted\",reason=\"labels\"}"]);
  EXPECT_EQ(1, m[p + "decisions_total{outcome=\"refused\",reason=\"labels\"}"]);
  EXPECT_EQ(1, m[p + "decisions_total{outcome=\"refused\",reason=\"list_of_resources\"}"]);
  EXPECT_EQ(1, m[p + "decisions_total{outcome=\"refused\",reason=\"dot_segment\"}"]);
  // No profile for that token; the validation route is unknown to the web service (404): an error
  EXPECT_EQ(1, m[p + "decisions_total{outcome=\"refused\",reason=\"error\"}"]);
  EXPECT_EQ(1, m[p + "web_service_exchanges_total{kind=\"token_validation\",outcome=\"client_error\"}"]);
  EXPECT_EQ(7, m[p + "decision_duration_seconds_count"]);
  // Prometheus buckets are cumulative, so the "+Inf" bucket must equal the count.
  EXPECT_EQ(7, m[p + "decision_duration_seconds_bucket{le=\"+Inf\"}"]);

  // One profile exchange per token: the later requests of the cardio user come from the cache
  EXPECT_EQ(2, m[p + "web_service_exchanges_total{kind=\"user_profile\",outcome=\"success\"}"]);
  // The unknown token is the third exchange: 2 successes and 1 client error give the 3 timed
  // exchanges below.
  EXPECT_EQ(1, m[p + "web_service_exchanges_total{kind=\"user_profile\",outcome=\"client_error\"}"]);
  EXPECT_EQ(3, m[p + "web_service_exchange_duration_seconds_count{kind=\"user_profile\"}"]);
  // The cardio user sends four requests; the first fills the cache and the other three find it.
  // The bound is a minimum, so further lookups in the same cache do not break the test.
  EXPECT_GE(m[p + "cache_hits_total{cache=\"authorization\"}"], 3);
  EXPECT_GE(m[p + "cache_lookups_total{cache=\"authorization\"}"], m[p + "cache_hits_total{cache=\"authorization\"}"]);
  EXPECT_GE(m[p + "cache_stores_total{cache=\"authorization\"}"], 2);
  EXPECT_GT(m[p + "cache_hits_total{cache=\"parent-links\"}"], 0);
  EXPECT_EQ(0, m[p + "cache_evictions_total{cache=\"labels\"}"]);
  EXPECT_GT(m[p + "host_rest_calls_total{call=\"rest_get\",outcome=\"success\"}"], 0);
  EXPECT_EQ(0, m[p + "decision_log_dropped_lines_total"]);

  // The web service fails: counted by kind and outcome
  service_.SetTextAnswer("POST", TestWebService::USER_PROFILE_PATH, 500, "down");
  // A token not used before is needed, since a cached profile would be served without asking the
  // failing web service.
  EXPECT_EQ(0, Host().CallFilter(GET, Study(Sample::STUDY_CARDIO), { { "token", "another-token" } }));
  m = ReadMetrics();
  EXPECT_EQ(1, m[p + "web_service_exchanges_total{kind=\"user_profile\",outcome=\"server_error\"}"]);
}


TEST_F(MetricsTest, TheTextPassesThePrometheusTool)
{
  TemporaryDirectory directory;
  const std::string log = directory.GetFile("decisions.log");

  Json::Value section;
  section["DecisionLog"]["Path"] = log;
  Start(section);

  // One granted and one refused decision, so that the text checked below comes from a plugin that
  // has counted both outcomes.
  EXPECT_EQ(1, Host().CallFilter(GET, Study(Sample::STUDY_CARDIO), CARDIO));
  EXPECT_EQ(0, Host().CallFilter(GET, Study(Sample::STUDY_NEURO), CARDIO));

  const RestAnswer answer = Get("/auth/metrics");
  ASSERT_EQ(200, answer.status);

  const std::string file = directory.GetFile("metrics.txt");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // promtool reads it.
  std::ofstream(file, std::ios::binary) << answer.body;

  // The Debian package prometheus (scripts/install-deps.sh installs it)
  const std::string command = "promtool check metrics < '" + file + "' > '" + file + ".out' 2>&1";
  // The shell's exit status is decoded in steps: -1 means that no child could be started, 127 that
  // the shell did not find the command, and any other nonzero status that promtool objected to the
  // text. Its output, both streams, lands in the ".out" file for the failure message.
  const int status = std::system(command.c_str());
  ASSERT_NE(-1, status);
  ASSERT_NE(127, WEXITSTATUS(status)) << "promtool is missing: install the Debian package prometheus";
  EXPECT_EQ(0, WEXITSTATUS(status)) << TemporaryDirectory::ReadFile(file + ".out") << answer.body;
}


TEST_F(MetricsTest, HealthFollowsTheWebServiceWithoutAskingIt)
{
  Start();

  RestAnswer answer = Get("/auth/health");
  EXPECT_EQ(200, answer.status);
  EXPECT_EQ("idle", ParseJson(answer.body)["status"].asString());
  EXPECT_EQ(0u, service_.CountRequests());   // a probe never reaches the web service

  EXPECT_EQ(1, Host().CallFilter(GET, Study(Sample::STUDY_CARDIO), CARDIO));
  answer = Get("/auth/health");
  EXPECT_EQ(200, answer.status);
  EXPECT_EQ("up", ParseJson(answer.body)["status"].asString());
  // Holds only because the probe follows the answered request at once.
  EXPECT_EQ(0, ParseJson(answer.body)["web-service"]["last-answer-seconds-ago"].asInt());

  service_.Stop();
  // Again a new token, so that the plugin has to contact the stopped service and notices the
  // failure.
  EXPECT_EQ(0, Host().CallFilter(GET, Study(Sample::STUDY_CARDIO), { { "token", "new-token" } }));
  // Taken after the failed request, so that the comparison at the end covers the health probe
  // alone.
  const size_t requests = service_.CountRequests();

  answer = Get("/auth/health");
  EXPECT_EQ(503, answer.status);
  const Json::Value health = ParseJson(answer.body);
  EXPECT_EQ("down", health["status"].asString());
  EXPECT_FALSE(health["healthy"].asBool());
  EXPECT_EQ(60, health["web-service"]["window-seconds"].asInt());
  EXPECT_EQ(requests, service_.CountRequests());
}


// A route that forwards to the host's own REST API counts those calls as the filter's do.
TEST_F(MetricsTest, TheHostCallsOfTheRoutesAreCounted)
{
  Start();
  const std::string posted = "vantiro_authorization_host_rest_calls_total{call=\"rest_post\",outcome=\"success\"}";
  const std::string read = "vantiro_authorization_host_rest_calls_total{call=\"rest_get\",outcome=\"success\"}";

  std::map<std::string, double> before = ReadMetrics();
  EXPECT_EQ(200, Host().CallRoute(POST, "/tools/find", R"({"Level": "Study", "Query": {}})", CARDIO).status);
  EXPECT_EQ(200, Host().CallRoute(GET, "/tools/labels", "", CARDIO).status);
  std::map<std::string, double> after = ReadMetrics();

  EXPECT_EQ(before[posted] + 1, after[posted]);   // the host's "/tools/find"
  EXPECT_LT(before[read], after[read]);           // the host's "/tools/labels"
}
