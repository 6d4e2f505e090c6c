// The monitoring files of docs/monitoring against the real library: every
// metric that the alert rules and the dashboard query is one that
// GET /auth/metrics exposes, so that a renamed metric cannot leave an alert
// that never fires or a panel that stays empty.

#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/TemporaryDirectory.h"
#include "Tests/Support/TestConfiguration.h"
#include "Tests/Support/TestWebService.h"

#include <regex>
#include <set>
#include <sstream>
#include <string>

using HostStandIn::RestAnswer;
using VantiroTests::TemporaryDirectory;
using VantiroTests::TestWebService;

namespace
{
  /** The metric names that a text mentions, histogram series (_bucket, _sum, _count) by their family's name. */
  std::set<std::string> MentionedMetrics(const std::string& text, const std::set<std::string>& histograms)
  {
    static const std::regex NAME("vantiro_authorization_[a-z_]+");
    static const std::regex SERIES_SUFFIX("_(bucket|sum|count)$");

    std::set<std::string> names;
    for (std::sregex_iterator it(text.begin(), text.end(), NAME), end; it != end; ++it)
    {
      const std::string name = it->str();
      const std::string family = std::regex_replace(name, SERIES_SUFFIX, "");
      names.insert(histograms.count(family) != 0 ? family : name);
    }
    return names;
  }


  class MonitoringFilesTest : public PluginTest
  {
  protected:
    TestWebService service_;
    TemporaryDirectory directory_;
    std::set<std::string> exposed_;
    std::set<std::string> histograms_;

    void SetUp() override
    {
      Json::Value section;
      section["Metrics"]["Enabled"] = true;
      section["DecisionLog"]["Path"] = directory_.GetFile("decisions.log");
      // The shared layer's metrics are exposed once "Redis" is configured, reached or not
      section["Redis"]["Url"] = "redis://127.0.0.1:1";
      section["Redis"]["Secret"] = "0123456789abcdef0123";
      StartPlugin(VantiroTests::MakeConfiguration(service_.GetRootUrl(), section));

      service_.AddUserProfile("admin-token", "admin", { "all" }, { "*" });
      const RestAnswer answer = Host().CallRoute(VantiroPluginHttpMethod_Get, "/auth/metrics", "",
                                                 { { "token", "admin-token" } });
      ASSERT_EQ(200, answer.status);

      // "# TYPE name type" names every family
      std::istringstream lines(answer.body);
      std::string line;
      while (std::getline(lines, line))
      {
        std::istringstream words(line);
        std::string hash, keyword, name, type;
        if (words >> hash >> keyword >> name >> type && hash == "#" && keyword == "TYPE")
        {
          exposed_.insert(name);
          if (type == "histogram")
          {
            histograms_.insert(name);
          }
        }
      }
      ASSERT_FALSE(exposed_.empty()) << answer.body;
    }

    void ExpectExposed(const std::string& file)
    {
      const std::set<std::string> mentioned =
        MentionedMetrics(TemporaryDirectory::ReadFile(std::string(VANTIRO_SOURCE_DIR) + "/" + file), histograms_);
      EXPECT_FALSE(mentioned.empty()) << file;
      for (const std::string& name : mentioned)
      {
        EXPECT_EQ(1u, exposed_.count(name)) << file << " queries " << name << ", which /auth/metrics does not expose";
      }
    }
  };
}


TEST_F(MonitoringFilesTest, AlertRulesAndDashboardQueryExposedMetricsOnly)
{
  for (const char* file : { "docs/monitoring/vantiro-authorization.rules.yml",
                            "docs/monitoring/vantiro-authorization-shared-layer.rules.yml",
                            "docs/monitoring/vantiro-authorization-dashboard.json" })
  {
    ExpectExposed(file);
  }
}
