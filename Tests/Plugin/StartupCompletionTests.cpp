// The end of the start-up: what is registered for which web-service URLs,
// the web-service account, and the failures that stop the plug-in.

#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/TestWebService.h"

#include <json/value.h>
#include <json/writer.h>

#include <algorithm>

using VantiroTests::TestWebService;

namespace
{
  const uint32_t LEVEL_ERROR = 0;
  const uint32_t LEVEL_WARNING = 1;
  const uint32_t LEVEL_INFO = 2;

  const char* const CONFLICT_DETAILS =
    "Authorization plugin: you are using the plugin to grant access to resources or handle user permissions.  "
    "This is not compatible with \"AuthenticationEnabled\" = true";

  class StartupCompletionTest : public PluginTest
  {
  protected:
    TestWebService service_;

    int32_t Start(const Json::Value& configuration)
    {
      Json::StreamWriterBuilder builder;
      return plugin_.Start(Json::writeString(builder, configuration));
    }

    static Json::Value WithoutAuthentication(const Json::Value& section)
    {
      Json::Value configuration;
      configuration["AuthenticationEnabled"] = false;
      configuration["Authorization"] = section;
      return configuration;
    }

    bool HasLine(uint32_t level, const std::string& line)
    {
      const std::vector<std::string> lines = Host().GetLogMessages(level);
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    bool HasLineContaining(uint32_t level, const std::string& text)
    {
      for (const std::string& line : Host().GetLogMessages(level))
      {
        if (line.find(text) != std::string::npos)
        {
          return true;
        }
      }
      return false;
    }
  };


  const std::vector<std::string> USER_PROFILE_ROUTES = {
    "/auth/user/profile", "/tools/find", "/tools/labels", "/auth/settings/roles", "/auth/settings/permissions"
  };
}


TEST_F(StartupCompletionTest, OnlyTokenCreationRegistersOneRouteAndNoFilter)
{
  Json::Value configuration;  // "AuthenticationEnabled" left at true: no filter is needed
  configuration["Authorization"]["WebServiceTokenCreationBaseUrl"] = service_.GetTokenCreationBaseUrl();
  ASSERT_EQ(0, Start(configuration));

  EXPECT_EQ(std::vector<std::string>({ "/auth/tokens/(.*)" }), Host().GetRestRoutes());
  EXPECT_FALSE(Host().HasFilter());
  EXPECT_FALSE(Host().HasChangeCallback());
  EXPECT_FALSE(HasLine(LEVEL_WARNING, "Authorization plugin: Registering Incoming HTTP Request Filter"));
}


TEST_F(StartupCompletionTest, OnlyTheDecoderRegistersItsRoute)
{
  Json::Value section;
  section["WebServiceTokenDecoderUrl"] = service_.GetTokenDecoderUrl();
  ASSERT_EQ(0, Start(WithoutAuthentication(section)));

  EXPECT_EQ(std::vector<std::string>({ "/auth/tokens/decode" }), Host().GetRestRoutes());
  EXPECT_FALSE(Host().HasFilter());
  EXPECT_FALSE(Host().HasChangeCallback());
}


TEST_F(StartupCompletionTest, TokenValidationRegistersTheChangeListenerAndTheFilter)
{
  Json::Value section;
  section["WebServiceTokenValidationUrl"] = service_.GetTokenValidationUrl();
  ASSERT_EQ(0, Start(WithoutAuthentication(section)));

  EXPECT_TRUE(Host().GetRestRoutes().empty());
  EXPECT_TRUE(Host().HasChangeCallback());
  EXPECT_TRUE(Host().HasFilter());
  EXPECT_TRUE(HasLine(LEVEL_WARNING, "Authorization plugin: Registering Incoming HTTP Request Filter"));

  // The listener reaches the URI parser
  Host().ClearLogs();
  EXPECT_EQ(0, Host().NotifyChange(VantiroPluginChangeType_Deleted, VantiroPluginResourceType_Study, "bbbb0001"));
  EXPECT_TRUE(HasLine(LEVEL_INFO, "Invalidating study resource with ID: bbbb0001") ||
              HasLineContaining(LEVEL_INFO, "resource with ID: bbbb0001"));
}


TEST_F(StartupCompletionTest, AUserProfileRegistersItsRoutesAndTheFilterButNoListener)
{
  Json::Value section;
  section["WebServiceUserProfileUrl"] = service_.GetUserProfileUrl();
  ASSERT_EQ(0, Start(WithoutAuthentication(section)));

  EXPECT_EQ(USER_PROFILE_ROUTES, Host().GetRestRoutes());
  EXPECT_TRUE(Host().HasFilter());
  EXPECT_FALSE(Host().HasChangeCallback());

  // One warning per rule of the default table, the keyword counting for nine
  size_t rules = 0;
  for (const std::string& line : Host().GetLogMessages(LEVEL_WARNING))
  {
    const std::string prefix = "Authorization plugin: adding a new permission pattern: ";
    rules += (line.compare(0, prefix.size(), prefix) == 0 ? 1 : 0);
  }
  EXPECT_EQ(39u + 9u, rules);
}


TEST_F(StartupCompletionTest, ARootUrlRegistersEverythingInOrder)
{
  Json::Value section;
  section["WebServiceRootUrl"] = service_.GetRootUrl() + "/";
  ASSERT_EQ(0, Start(WithoutAuthentication(section)));

  std::vector<std::string> expected = { "/auth/tokens/decode" };
  expected.insert(expected.end(), USER_PROFILE_ROUTES.begin(), USER_PROFILE_ROUTES.end());
  expected.push_back("/auth/tokens/(.*)");
  EXPECT_EQ(expected, Host().GetRestRoutes());
  EXPECT_TRUE(Host().HasChangeCallback());
  EXPECT_TRUE(Host().HasFilter());
}


TEST_F(StartupCompletionTest, AuthenticationEnabledConflictsWithUserPermissions)
{
  Json::Value configuration;
  configuration["AuthenticationEnabled"] = true;
  configuration["Authorization"]["WebServiceUserProfileUrl"] = service_.GetUserProfileUrl();
  configuration["Authorization"]["WebServiceTokenCreationBaseUrl"] = service_.GetTokenCreationBaseUrl();
  ASSERT_EQ(-1, Start(configuration));

  EXPECT_TRUE(HasLine(LEVEL_ERROR, std::string("Bad file format: ") + CONFLICT_DETAILS));
  EXPECT_TRUE(HasLine(LEVEL_ERROR, "Bad file format"));

  // The routes were registered before the conflict was found; the filter was not
  std::vector<std::string> expected = USER_PROFILE_ROUTES;
  expected.push_back("/auth/tokens/(.*)");
  EXPECT_EQ(expected, Host().GetRestRoutes());
  EXPECT_FALSE(Host().HasFilter());
}


TEST_F(StartupCompletionTest, AuthenticationEnabledConflictsWithResourceTokens)
{
  Json::Value configuration;
  configuration["Authorization"]["WebServiceTokenValidationUrl"] = service_.GetTokenValidationUrl();
  ASSERT_EQ(-1, Start(configuration));

  EXPECT_TRUE(HasLine(LEVEL_ERROR, std::string("Bad file format: ") + CONFLICT_DETAILS));
  EXPECT_TRUE(Host().HasChangeCallback());
  EXPECT_FALSE(Host().HasFilter());
}


TEST_F(StartupCompletionTest, AnInvalidPermissionPatternFailsTheStartUp)
{
  Json::Value section;
  section["WebServiceUserProfileUrl"] = service_.GetUserProfileUrl();
  section["Permissions"] = Json::Value(Json::arrayValue);
  Json::Value rule(Json::arrayValue);
  rule.append("get");
  rule.append("^/studies/([a-f0-9-]+$");
  rule.append("all|view");
  section["Permissions"].append(rule);
  ASSERT_EQ(-1, Start(WithoutAuthentication(section)));

  EXPECT_TRUE(HasLineContaining(LEVEL_ERROR, "\"^/studies/([a-f0-9-]+$\""));
  EXPECT_TRUE(Host().GetRestRoutes().empty());
  EXPECT_FALSE(Host().HasFilter());
}


TEST_F(StartupCompletionTest, ADicomWebRootThatBreaksTheUriPatternsFailsTheStartUp)
{
  Json::Value section;
  section["WebServiceTokenValidationUrl"] = service_.GetTokenValidationUrl();
  Json::Value configuration = WithoutAuthentication(section);
  configuration["DicomWeb"]["Root"] = "/dicom(web/";
  ASSERT_EQ(-1, Start(configuration));

  EXPECT_FALSE(Host().GetLogMessages(LEVEL_ERROR).empty());
  EXPECT_FALSE(Host().HasChangeCallback());
  EXPECT_FALSE(Host().HasFilter());
}


TEST_F(StartupCompletionTest, TheWebServiceGetsTheIdentifierAndTheCredentials)
{
  service_.AddUserProfile("viewer", "viewer", { "view" }, { "*" });

  Json::Value section;
  section["WebServiceUserProfileUrl"] = service_.GetUserProfileUrl();
  section["TokenHttpHeaders"] = "token";
  section["WebServiceIdentifier"] = "server-7";
  section["WebServiceUsername"] = "plugin";
  section["WebServicePassword"] = "secret";
  ASSERT_EQ(0, Start(WithoutAuthentication(section)));

  EXPECT_EQ(1, Host().CallFilter(VantiroPluginHttpMethod_Get, "/system", { { "token", "viewer" } }));

  const VantiroTests::RecordedRequest request = service_.GetLastRequest();
  EXPECT_EQ("server-7", request.GetJsonBody()["identifier"].asString());
  EXPECT_EQ("Basic cGx1Z2luOnNlY3JldA==", request.GetHeader("Authorization"));  // plugin:secret
}


TEST_F(StartupCompletionTest, AUserNameWithoutPasswordSendsNoCredentials)
{
  service_.AddUserProfile("viewer", "viewer", { "view" }, { "*" });

  Json::Value section;
  section["WebServiceUserProfileUrl"] = service_.GetUserProfileUrl();
  section["TokenHttpHeaders"] = "token";
  section["WebServiceUsername"] = "plugin";
  ASSERT_EQ(0, Start(WithoutAuthentication(section)));

  EXPECT_EQ(1, Host().CallFilter(VantiroPluginHttpMethod_Get, "/system", { { "token", "viewer" } }));

  const VantiroTests::RecordedRequest request = service_.GetLastRequest();
  EXPECT_FALSE(request.HasHeader("Authorization"));
  EXPECT_TRUE(request.GetJsonBody()["identifier"].isNull());
}
