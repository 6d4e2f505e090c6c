// The end of the start-up, one web-service URL at a time: what each one
// registers, and the failures that stop the plug-in after the options.

#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/TestConfiguration.h"
#include "Tests/Support/TestWebService.h"

#include <json/value.h>

#include <algorithm>

using VantiroTests::TestWebService;

namespace
{
  using VantiroTests::LEVEL_ERROR;
  using VantiroTests::LEVEL_WARNING;
  using VantiroTests::LEVEL_INFO;

  // Adjacent literals are joined into one string, so the two spaces before "This" come from the
  // end of the first piece and must survive any rewrapping.
  const char* const CONFLICT_DETAILS =
    "Authorization plugin: you are using the plugin to grant access to resources or handle user permissions.  "
    "This is not compatible with \"AuthenticationEnabled\" = true";

  // GoogleTest builds a new fixture for each test, so the service is already there when a test
  // body asks it for a URL to configure.
  class StartupCompletionTest : public PluginTest
  {
  protected:
    TestWebService service_;

    int32_t Start(const Json::Value& configuration)
    {
      return plugin_.Start(VantiroTests::WriteJson(configuration));
    }

    // Takes the members of the section alone and gives back a whole host configuration, to which a
    // test can still add other top-level members such as "DicomWeb".
    static Json::Value WithoutAuthentication(const Json::Value& section)
    {
      return VantiroTests::HostConfigurationValue(section);
    }
  };


  // Compared as a vector, so the order of registration counts as well as the names.
  const std::vector<std::string> USER_PROFILE_ROUTES = {
    "/auth/user/profile", "/tools/find", "/tools/labels", "/auth/settings/roles", "/auth/settings/permissions"
  };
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
  // The logs were cleared just before, so the line found below comes from this notification and
  // not from the start-up.
  EXPECT_EQ(0, Host().NotifyChange(VantiroPluginChangeType_Deleted, VantiroPluginResourceType_Study, "bbbb0001"));
  EXPECT_TRUE(HasLine(LEVEL_INFO, "Invalidating Study resource with ID: bbbb0001"));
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
    // A starts-with test: compare() cuts the range at the end of a line shorter than the prefix,
    // which then simply counts as 0.
    rules += (line.compare(0, prefix.size(), prefix) == 0 ? 1 : 0);
  }
  // 48 lines in all. A change to the default table has to be followed here and in the test of the
  // same count in StartupTests.cpp.
  EXPECT_EQ(39u + 9u, rules);
}


TEST_F(StartupCompletionTest, AuthenticationEnabledConflictsWithResourceTokens)
{
  // "AuthenticationEnabled" is left out, and the conflict still arises: an absent option counts as
  // true.
  Json::Value configuration;
  configuration["Authorization"]["WebServiceTokenValidationUrl"] = service_.GetTokenValidationUrl();
  ASSERT_EQ(-1, Start(configuration));

  EXPECT_TRUE(HasLine(LEVEL_ERROR, std::string("Bad file format: ") + CONFLICT_DETAILS));
  // The listener is registered before the conflict is found, and it stays registered although the
  // start-up fails.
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
  // The group opened by the parenthesis is never closed, so this is not a valid regular
  // expression.
  rule.append("^/studies/([a-f0-9-]+$");
  rule.append("all|view");
  section["Permissions"].append(rule);
  ASSERT_EQ(-1, Start(WithoutAuthentication(section)));

  EXPECT_TRUE(HasLineContaining(LEVEL_ERROR, "\"^/studies/([a-f0-9-]+$\""));
  // The rules are read before the routes are registered, so a bad rule leaves none behind.
  EXPECT_TRUE(Host().GetRestRoutes().empty());
  EXPECT_FALSE(Host().HasFilter());
}


TEST_F(StartupCompletionTest, ADicomWebRootThatBreaksTheUriPatternsFailsTheStartUp)
{
  Json::Value section;
  section["WebServiceTokenValidationUrl"] = service_.GetTokenValidationUrl();
  Json::Value configuration = WithoutAuthentication(section);
  // The root becomes part of the URI patterns, where its unclosed parenthesis makes them invalid.
  // It is a top-level member, hence added after the section is wrapped.
  configuration["DicomWeb"]["Root"] = "/dicom(web/";
  ASSERT_EQ(-1, Start(configuration));

  EXPECT_FALSE(Host().GetLogMessages(LEVEL_ERROR).empty());
  EXPECT_FALSE(Host().HasChangeCallback());
  EXPECT_FALSE(Host().HasFilter());
}
