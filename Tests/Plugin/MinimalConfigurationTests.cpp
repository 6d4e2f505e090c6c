// The minimal configuration of docs/configuration.md, as written there (only
// the web service's address is this test's): the plug-in's own routes are
// reached and judge their callers themselves; a scraper's token needs the
// "metrics" permission, not a superuser's, and /auth/health tells an outage.

#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/TestConfiguration.h"
#include "Tests/Support/TestWebService.h"

#include "Framework/Enumerations.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <fstream>
#include <sstream>
#include <string>

namespace
{
  using HostStandIn::Pairs;

  const VantiroPluginHttpMethod GET = VantiroPluginHttpMethod_Get;

  /** The JSON block (indented by four blanks) that follows the heading "## A minimal configuration". */
  Json::Value ReadDocumentedMinimalConfiguration()
  {
    std::ifstream document(VANTIRO_SOURCE_DIR "/docs/configuration.md");
    std::string line, block;
    bool inSection = false;
    while (std::getline(document, line))
    {
      if (line.rfind("## ", 0) == 0)
      {
        if (inSection)
        {
          break;
        }
        inSection = (line == "## A minimal configuration");
      }
      else if (inSection &&
               line.rfind("    ", 0) == 0)
      {
        block += line.substr(4) + "\n";
      }
      else if (inSection &&
               !line.empty() &&
               !block.empty())
      {
        break;
      }
    }

    Json::Value configuration;
    std::istringstream text(block);
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!Json::parseFromStream(builder, text, &configuration, &errors))
    {
      ADD_FAILURE() << "the minimal configuration of docs/configuration.md is not JSON: " << errors;
    }
    return configuration;
  }

  class MinimalConfigurationTest : public PluginTest
  {
  protected:
    VantiroTests::TestWebService service_;

    void Start(bool metrics)
    {
      Json::Value configuration = ReadDocumentedMinimalConfiguration();
      ASSERT_TRUE(configuration["Authorization"].isMember("WebServiceRootUrl"));
      configuration["Authorization"]["WebServiceRootUrl"] = service_.GetRootUrl();
      if (metrics)
      {
        configuration["Authorization"]["Metrics"]["Enabled"] = true;
      }

      FillSample();
      StartPlugin(configuration.toStyledString());
    }

    /** The filter's answer, then the route's status when the filter serves. */
    int Get(const std::string& uri, const Pairs& headers)
    {
      if (Host().CallFilter(GET, uri, headers) != 1)
      {
        return 403;
      }
      const HostStandIn::RestAnswer answer = Host().CallRoute(GET, uri, "", headers);
      // A route that raises "bad credentials" is answered 401 by the host
      return (answer.result == Vantiro::ErrorCode_BadCredentials ? 401 : answer.status);
    }
  };
}


TEST_F(MinimalConfigurationTest, TheProfileRouteAnswers401WithoutATokenAnd200WithOne)
{
  service_.AddUserProfile("cardio-token", "cardio-doctor", { "view" }, { "cardio" });
  Start(false);

  EXPECT_EQ(401, Get("/auth/user/profile", {}));
  EXPECT_EQ(401, Get("/auth/user/profile", { { "token", "unknown" } }));
  EXPECT_EQ(200, Get("/auth/user/profile", { { "token", "cardio-token" } }));
}


TEST_F(MinimalConfigurationTest, AScraperNeedsTheMetricsPermissionOnly)
{
  service_.AddUserProfile("scraper-token", "scraper", { "metrics" }, {});
  service_.AddUserProfile("viewer-token", "viewer", { "view" }, { "*" });
  Start(true);

  EXPECT_EQ(200, Get("/auth/metrics", { { "token", "scraper-token" } }));
  EXPECT_EQ(200, Get("/auth/health", { { "token", "scraper-token" } }));
  EXPECT_EQ(403, Get("/auth/metrics", { { "token", "viewer-token" } }));
  EXPECT_EQ(403, Get("/auth/health", { { "token", "viewer-token" } }));
  EXPECT_EQ(403, Get("/auth/metrics", {}));
}


TEST_F(MinimalConfigurationTest, DuringAnOutageTheHealthRouteSaysSoRatherThanRefusing)
{
  service_.AddUserProfile("scraper-token", "scraper", { "metrics" }, {});
  Start(true);
  EXPECT_EQ(403, Get("/auth/health", { { "token", "unknown" } }));   // while the service answers

  service_.Stop();
  EXPECT_EQ(403, Get("/auth/metrics", { { "token", "scraper-token" } }));   // its profile was never read
  EXPECT_EQ(503, Get("/auth/health", { { "token", "scraper-token" } }));
  EXPECT_EQ(403, Get("/auth/health", {}));                                   // no token: nothing to judge
}
