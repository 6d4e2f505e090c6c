// Start-up of the real library inside the stand-in host: version checks,
// the configuration it reads, the lines it logs and what it registers.
// Each test initialises the plug-in once (one process per test).

#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/TestWebService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{
  using VantiroTests::LEVEL_ERROR;
  using VantiroTests::LEVEL_WARNING;

  // The web-service URLs are never contacted during start-up.
  const std::string WS = "http://127.0.0.1:9/";

  class StartupTest : public PluginTest
  {
  protected:
    int32_t Start(const std::string& configuration)
    {
      return plugin_.Start(configuration);
    }

    std::vector<std::string> Warnings() const
    {
      return plugin_.GetHost().GetLogMessages(LEVEL_WARNING);
    }

    std::vector<std::string> Errors() const
    {
      return plugin_.GetHost().GetLogMessages(LEVEL_ERROR);
    }

    void ExpectNothingRegistered() const
    {
      EXPECT_FALSE(plugin_.GetHost().HasFilter());
      EXPECT_FALSE(plugin_.GetHost().HasChangeCallback());
      EXPECT_TRUE(plugin_.GetHost().GetRestRoutes().empty());
    }
  };


  std::string VersionName(const char* version)
  {
    std::string name = (version[0] == '\0' ? "Empty" : version);
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
  }


  // The release that runs, from project() in CMakeLists.txt.
  const std::string RELEASE_LINE = "Authorization plugin: version " VANTIRO_PROJECT_VERSION;

  const std::string ALL_URLS_INSECURE =
    "{ \"AuthenticationEnabled\" : false, \"Authorization\" : { "
    "\"WebServiceTokenValidationUrl\" : \"" + WS + "validate\", "
    "\"WebServiceTokenDecoderUrl\" : \"" + WS + "decode\", "
    "\"WebServiceTokenCreationBaseUrl\" : \"" + WS + "tokens/\", "
    "\"WebServiceUserProfileUrl\" : \"" + WS + "profile\", "
    "\"WebServiceSettingsRolesUrl\" : \"" + WS + "roles\" } }";
}


TEST_F(StartupTest, NameAndVersion)
{
  plugin_.Load();
  EXPECT_EQ("authorization", Host().GetPluginName());
  EXPECT_EQ("mainline", Host().GetPluginVersion());
}


TEST_F(StartupTest, TheReleaseIsLoggedWhileTheVersionEntryPointAnswersMainline)
{
  EXPECT_EQ(0, Start("{ \"Authorization\" : { } }"));
  ASSERT_LE(2u, Warnings().size());
  EXPECT_EQ(RELEASE_LINE, Warnings()[1]);
  EXPECT_EQ("mainline", Host().GetPluginVersion());
}


// ---- host versions

class RefusedHostVersion : public StartupTest, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(RefusedHostVersion, FailsWithTheVersionMessage)
{
  Host().SetVersion(GetParam());
  EXPECT_EQ(-1, Start(ALL_URLS_INSECURE));

  ASSERT_EQ(1u, Errors().size());
  EXPECT_EQ("Your version of the Vantiro core (" + std::string(GetParam()) +
            ") is too old to run this plugin (version 1.11.3 is required)", Errors()[0]);
  EXPECT_EQ(std::vector<std::string>({ "Initializing the authorization plugin", RELEASE_LINE }), Warnings());
  EXPECT_EQ("", Host().GetProperty("authorization", 1));
  ExpectNothingRegistered();
}

// Two numbers are refused at start-up, although the version helper accepts them.
INSTANTIATE_TEST_SUITE_P(Versions, RefusedHostVersion,
                         ::testing::Values("1.11.2", "1.10.9", "0.99.99", "1.12", "2", "abc", ""),
                         [](const ::testing::TestParamInfo<const char*>& info) { return VersionName(info.param); });


class AcceptedHostVersion : public StartupTest, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(AcceptedHostVersion, StartsAndSetsTheDescription)
{
  Host().SetVersion(GetParam());
  EXPECT_EQ(0, Start("{ \"Authorization\" : { } }"));
  EXPECT_TRUE(Errors().empty());
  EXPECT_EQ("Advanced authorization plugin for Vantiro.", Host().GetProperty("authorization", 1));
}

INSTANTIATE_TEST_SUITE_P(Versions, AcceptedHostVersion,
                         ::testing::Values("1.11.3", "1.11.10", "1.12.0", "2.0.0", "mainline"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return VersionName(info.param); });


// ---- without a section

TEST_F(StartupTest, WithoutSectionThePluginIsDisabled)
{
  EXPECT_EQ(0, Start("{ \"Name\" : \"host\", \"DicomWeb\" : { \"Root\" : \"/dw/\" } }"));
  EXPECT_EQ("No section \"Authorization\" in the configuration file, the authorization plugin is disabled",
            Warnings().back());
  EXPECT_TRUE(Errors().empty());
  ExpectNothingRegistered();
}


TEST_F(StartupTest, SectionThatIsNotAnObjectDisablesThePlugin)
{
  EXPECT_EQ(0, Start("{ \"Authorization\" : \"enabled\" }"));
  EXPECT_TRUE(HasLine(LEVEL_WARNING, "No section \"Authorization\" in the configuration file, the authorization plugin is disabled"));
  ExpectNothingRegistered();
}


TEST_F(StartupTest, UnreadableHostConfigurationFails)
{
  EXPECT_EQ(-1, Start("{ \"Authorization\" : "));
  EXPECT_TRUE(HasLine(LEVEL_ERROR, "Cannot convert some memory buffer to JSON"));
  EXPECT_EQ("Bad file format", Errors().back());
  ExpectNothingRegistered();
}


// ---- what is logged and registered

TEST_F(StartupTest, OnlyTokenCreationLogsEachFeatureInOrder)
{
  EXPECT_EQ(0, Start("{ \"Authorization\" : { \"WebServiceTokenCreationBaseUrl\" : \"" + WS + "tokens/\" } }"));

  EXPECT_EQ(std::vector<std::string>({
      "Initializing the authorization plugin",
      RELEASE_LINE,
      "Authorization plugin: no url defined for Token Validation, resource tokens validation is disabled",
      "Authorization plugin: no url defined for User Profile, user tokens validation is disabled",
      "Authorization plugin: base url defined for Token Creation : " + WS + "tokens/",
      "Authorization plugin: no settings-roles url defined",
      "Authorization plugin: No Token Validation or User Profile url defined -> will only be able to generate tokens.  "
      "All API routes are accessible to all registered users."
    }), Warnings());
  EXPECT_TRUE(Errors().empty());

  EXPECT_EQ(std::vector<std::string>({ "/auth/tokens/(.*)" }), Host().GetRestRoutes());
  EXPECT_FALSE(Host().HasFilter());
  EXPECT_FALSE(Host().HasChangeCallback());
}


TEST_F(StartupTest, WithoutAuthenticationTheSetupIsReportedInsecure)
{
  EXPECT_EQ(0, Start("{ \"AuthenticationEnabled\" : false, \"Authorization\" : { } }"));
  EXPECT_EQ("Authorization plugin: ----------- insecure setup ---------- No Token Validation or User Profile url defined -> "
            "will only be able to generate tokens.  Authentication is not enabled -> anyone will have access to all API routes.",
            Warnings().back());
  ExpectNothingRegistered();
}


TEST_F(StartupTest, EveryUrlRegistersEverythingInOrder)
{
  EXPECT_EQ(0, Start(ALL_URLS_INSECURE));

  EXPECT_TRUE(HasLine(LEVEL_WARNING, "Authorization plugin: url defined for Token Validation: " + WS +
                         "validate, resource tokens validation is enabled"));
  EXPECT_TRUE(HasLine(LEVEL_WARNING, "Authorization plugin: url defined for User Profile: " + WS +
                         "profile, user tokens validation is enabled"));
  EXPECT_TRUE(HasLine(LEVEL_WARNING, "Authorization plugin: settings-roles url defined : " + WS + "roles"));
  EXPECT_EQ("Authorization plugin: Registering Incoming HTTP Request Filter", Warnings().back());
  EXPECT_TRUE(Errors().empty());

  EXPECT_EQ(std::vector<std::string>({
      "/auth/tokens/decode",
      "/auth/user/profile", "/tools/find", "/tools/labels", "/auth/settings/roles", "/auth/settings/permissions",
      "/auth/tokens/(.*)"
    }), Host().GetRestRoutes());
  EXPECT_TRUE(Host().HasFilter());
  EXPECT_TRUE(Host().HasChangeCallback());
}


TEST_F(StartupTest, FilterWithAuthenticationEnabledFailsAfterTheRoutes)
{
  EXPECT_EQ(-1, Start("{ \"Authorization\" : { \"WebServiceUserProfileUrl\" : \"" + WS + "profile\" } }"));

  EXPECT_TRUE(HasLine(LEVEL_ERROR, "Bad file format: Authorization plugin: you are using the plugin to grant access to resources "
                       "or handle user permissions.  This is not compatible with \"AuthenticationEnabled\" = true"));
  EXPECT_EQ("Bad file format", Errors().back());
  EXPECT_FALSE(Host().HasFilter());
  EXPECT_EQ(5u, Host().GetRestRoutes().size());  // registered before the check
}


TEST_F(StartupTest, RefusedFilterRegistrationFailsTheStartup)
{
  Host().SetServiceError(HostService_RegisterRequestFilter, 26);
  EXPECT_EQ(-1, Start("{ \"AuthenticationEnabled\" : false, \"Authorization\" : { "
                      "\"WebServiceTokenValidationUrl\" : \"" + WS + "validate\" } }"));
  EXPECT_FALSE(Host().HasFilter());
}


TEST_F(StartupTest, SecondInitializationIsRefused)
{
  ASSERT_EQ(0, Start("{ \"Authorization\" : { } }"));
  EXPECT_EQ(-1, Host().Initialize());
  EXPECT_FALSE(Errors().empty());
}


// ---- web-service URLs

class RootUrl : public StartupTest, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(RootUrl, ReplacesTheFiveUrlsWithOneSlashAtTheJoin)
{
  EXPECT_EQ(0, Start("{ \"AuthenticationEnabled\" : false, \"Authorization\" : { "
                     "\"WebServiceRootUrl\" : \"" + std::string(GetParam()) + "\", "
                     "\"WebService\" : \"http://ignored/\", "
                     "\"WebServiceTokenValidationUrl\" : \"http://ignored/\", "
                     "\"WebServiceUserProfileUrl\" : 42 } }"));  // not read at all

  const std::string base = "http://127.0.0.1:9/auth";
  EXPECT_TRUE(HasLine(LEVEL_WARNING, "Authorization plugin: url defined for Token Validation: " + base +
                         "/tokens/validate, resource tokens validation is enabled"));
  EXPECT_TRUE(HasLine(LEVEL_WARNING, "Authorization plugin: url defined for User Profile: " + base +
                         "/user/get-profile, user tokens validation is enabled"));
  EXPECT_TRUE(HasLine(LEVEL_WARNING, "Authorization plugin: base url defined for Token Creation : " + base + "/tokens/"));
  EXPECT_TRUE(HasLine(LEVEL_WARNING, "Authorization plugin: settings-roles url defined : " + base + "/settings/roles"));
  EXPECT_EQ(7u, Host().GetRestRoutes().size());
  EXPECT_TRUE(Host().HasFilter());
}

INSTANTIATE_TEST_SUITE_P(Urls, RootUrl, ::testing::Values("http://127.0.0.1:9/auth", "http://127.0.0.1:9/auth/"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return info.index == 0 ? "WithoutFinalSlash" : "WithFinalSlash"; });


TEST_F(StartupTest, EmptyRootUrlStillSwitchesEverythingOn)
{
  EXPECT_EQ(0, Start("{ \"AuthenticationEnabled\" : false, \"Authorization\" : { \"WebServiceRootUrl\" : \"\" } }"));

  EXPECT_TRUE(HasLine(LEVEL_WARNING, "Authorization plugin: url defined for Token Validation: /tokens/validate, "
                         "resource tokens validation is enabled"));
  EXPECT_TRUE(HasLine(LEVEL_WARNING, "Authorization plugin: base url defined for Token Creation : /tokens/"));
  EXPECT_EQ(7u, Host().GetRestRoutes().size());
  EXPECT_TRUE(Host().HasFilter());
}


TEST_F(StartupTest, OlderNameOfTheValidationUrl)
{
  EXPECT_EQ(0, Start("{ \"AuthenticationEnabled\" : false, \"Authorization\" : { \"WebService\" : \"" + WS + "old\" } }"));
  EXPECT_TRUE(HasLine(LEVEL_WARNING, "Authorization plugin: url defined for Token Validation: " + WS +
                         "old, resource tokens validation is enabled"));
  EXPECT_TRUE(Host().HasChangeCallback());
}


TEST_F(StartupTest, OlderNameIsIgnoredNextToTheNewOne)
{
  EXPECT_EQ(0, Start("{ \"AuthenticationEnabled\" : false, \"Authorization\" : { "
                     "\"WebService\" : \"" + WS + "old\", \"WebServiceTokenValidationUrl\" : \"" + WS + "new\" } }"));
  EXPECT_TRUE(HasLine(LEVEL_WARNING, "Authorization plugin: url defined for Token Validation: " + WS +
                         "new, resource tokens validation is enabled"));
}


// ---- options of the wrong type

struct WrongType
{
  const char* name;
  const char* configuration;
  const char* message;
};

void PrintTo(const WrongType& value, std::ostream* os)
{
  *os << value.configuration;
}

class WrongTypeOption : public StartupTest, public ::testing::WithParamInterface<WrongType>
{
};

TEST_P(WrongTypeOption, FailsNamingTheFullPath)
{
  EXPECT_EQ(-1, Start(GetParam().configuration));
  EXPECT_TRUE(HasLine(LEVEL_ERROR, GetParam().message)) << GetParam().configuration;
  EXPECT_EQ("Bad file format", Errors().back());
  EXPECT_FALSE(Host().HasFilter());
}

INSTANTIATE_TEST_SUITE_P(Options, WrongTypeOption, ::testing::Values(
  WrongType{ "AuthenticationEnabled", "{ \"AuthenticationEnabled\" : \"false\", \"Authorization\" : { } }",
             "The configuration option \"AuthenticationEnabled\" is not a Boolean as expected" },
  WrongType{ "DicomWebRoot", "{ \"DicomWeb\" : { \"Root\" : 8000 }, \"Authorization\" : { } }",
             "The configuration option \"DicomWeb.Root\" is not a string as expected" },
  WrongType{ "UserProfileUrl", "{ \"Authorization\" : { \"WebServiceUserProfileUrl\" : 8000 } }",
             "The configuration option \"Authorization.WebServiceUserProfileUrl\" is not a string as expected" },
  WrongType{ "NullRootUrl", "{ \"Authorization\" : { \"WebServiceRootUrl\" : null } }",
             "The configuration option \"Authorization.WebServiceRootUrl\" is not a string as expected" },
  WrongType{ "TokenHttpHeaders", "{ \"Authorization\" : { \"TokenHttpHeaders\" : [ \"token\", 1 ] } }",
             "The configuration option \"Authorization.TokenHttpHeaders\" is not a list of strings as expected" },
  WrongType{ "UncheckedFolders", "{ \"Authorization\" : { \"UncheckedFolders\" : \"/app/\" } }",
             "The configuration option \"Authorization.UncheckedFolders\" is not a list of strings as expected" },
  WrongType{ "UncheckedResources", "{ \"Authorization\" : { \"UncheckedResources\" : \"/system\" } }",
             "The configuration option \"Authorization.UncheckedResources\" is not a list of strings as expected" },
  WrongType{ "StandardConfigurations", "{ \"Authorization\" : { \"StandardConfigurations\" : \"vuma\" } }",
             "The configuration option \"Authorization.StandardConfigurations\" is not a list of strings as expected" },
  WrongType{ "UncheckedLevels", "{ \"Authorization\" : { \"UncheckedLevels\" : \"patient\" } }",
             "The configuration option \"Authorization.UncheckedLevels\" is not a list of strings as expected" },
  WrongType{ "CheckedLevel", "{ \"Authorization\" : { \"CheckedLevel\" : [ \"study\" ] } }",
             "The configuration option \"Authorization.CheckedLevel\" is not a string as expected" },
  WrongType{ "WebServiceIdentifier", "{ \"Authorization\" : { \"WebServiceIdentifier\" : true } }",
             "The configuration option \"Authorization.WebServiceIdentifier\" is not a string as expected" },
  WrongType{ "WebServicePassword", "{ \"Authorization\" : { \"WebServiceUsername\" : \"u\", \"WebServicePassword\" : 1 } }",
             "The configuration option \"Authorization.WebServicePassword\" is not a string as expected" }),
  [](const ::testing::TestParamInfo<WrongType>& info) { return std::string(info.param.name); });


TEST_F(StartupTest, PasswordIsNotReadWithoutUserName)
{
  EXPECT_EQ(0, Start("{ \"Authorization\" : { \"WebServicePassword\" : 1 } }"));
  EXPECT_TRUE(Errors().empty());
}


TEST_F(StartupTest, SingleTokenNameIsAccepted)
{
  EXPECT_EQ(0, Start("{ \"Authorization\" : { \"TokenHttpHeaders\" : \"token\", \"TokenGetArguments\" : \"t\" } }"));
  EXPECT_TRUE(Errors().empty());
}


// ---- paths served without checks

TEST_F(StartupTest, StandardConfigurationsAddOnTopOfTheUserLists)
{
  EXPECT_EQ(0, Start("{ \"AuthenticationEnabled\" : false, \"Authorization\" : { "
                     "\"WebServiceTokenValidationUrl\" : \"" + WS + "validate\", "
                     "\"UncheckedFolders\" : [ \"/mine/\" ], \"UncheckedResources\" : [ \"/app.js\" ], "
                     "\"StandardConfigurations\" : [ \"vuma\", \"unknown\", \"quarl-webviewer\" ] } }"));
  EXPECT_TRUE(Errors().empty());

  EXPECT_EQ(1, Host().CallFilter(VantiroPluginHttpMethod_Get, "/vuma/index.html"));
  EXPECT_EQ(1, Host().CallFilter(VantiroPluginHttpMethod_Get, "/quarl-webviewer/app.js"));
  EXPECT_EQ(1, Host().CallFilter(VantiroPluginHttpMethod_Get, "/system"));
  EXPECT_EQ(1, Host().CallFilter(VantiroPluginHttpMethod_Get, "/mine/a"));
  EXPECT_EQ(1, Host().CallFilter(VantiroPluginHttpMethod_Get, "/app.js"));

  // Entries that were not asked for add nothing; the web service is unreachable, so checked paths are refused.
  EXPECT_EQ(0, Host().CallFilter(VantiroPluginHttpMethod_Get, "/kelmar-viewer/app/index.html"));
  EXPECT_EQ(0, Host().CallFilter(VantiroPluginHttpMethod_Get, "/ui/app/index.html"));
  EXPECT_EQ(0, Host().CallFilter(VantiroPluginHttpMethod_Post, "/vuma/index.html"));
}


// ---- permission rules

TEST_F(StartupTest, DefaultRulesUseTheDicomWebRoot)
{
  EXPECT_EQ(0, Start("{ \"AuthenticationEnabled\" : false, \"DicomWeb\" : { \"Root\" : \"/dw/\" }, "
                     "\"Authorization\" : { \"WebServiceUserProfileUrl\" : \"" + WS + "profile\" } }"));

  EXPECT_TRUE(HasLine(LEVEL_WARNING, "Authorization plugin: adding a new permission pattern: post ^/auth/tokens/decode$ - "));
  EXPECT_TRUE(HasLine(LEVEL_WARNING, "Authorization plugin: adding a new permission pattern: post ^/dw/studies$ - all|upload"));
  EXPECT_TRUE(HasLine(LEVEL_WARNING, "Authorization plugin: adding a new permission pattern: get ^/auth/settings/permissions$ - admin-permissions"));
  EXPECT_TRUE(Host().HasFilter());
}


TEST_F(StartupTest, UserRulesReplaceTheDefaultTable)
{
  EXPECT_EQ(0, Start("{ \"AuthenticationEnabled\" : false, \"Authorization\" : { "
                     "\"WebServiceUserProfileUrl\" : \"" + WS + "profile\", "
                     "\"Permissions\" : [ [ \"GET\", \"^/mine$\", \"all\" ] ] } }"));

  EXPECT_TRUE(HasLine(LEVEL_WARNING, "Authorization plugin: adding a new permission pattern: get ^/mine$ - all"));
  EXPECT_FALSE(HasLine(LEVEL_WARNING, "Authorization plugin: adding a new permission pattern: get ^/statistics$ - all|view"));
}


struct BadRules
{
  const char* name;
  const char* permissions;
};

void PrintTo(const BadRules& value, std::ostream* os)
{
  *os << value.permissions;
}

class BadPermissionRules : public StartupTest, public ::testing::WithParamInterface<BadRules>
{
};

TEST_P(BadPermissionRules, FailTheStartupWithoutFilter)
{
  EXPECT_EQ(-1, Start("{ \"AuthenticationEnabled\" : false, \"Authorization\" : { "
                      "\"WebServiceUserProfileUrl\" : \"" + WS + "profile\", "
                      "\"Permissions\" : " + std::string(GetParam().permissions) + " } }"));
  EXPECT_FALSE(Errors().empty());
  EXPECT_FALSE(Host().HasFilter());
  EXPECT_TRUE(Host().GetRestRoutes().empty());
}

INSTANTIATE_TEST_SUITE_P(Rules, BadPermissionRules, ::testing::Values(
  BadRules{ "Null", "null" },
  BadRules{ "NotAnArray", "{ }" },
  BadRules{ "ShortRow", "[ [ \"get\", \"^/a$\" ] ]" },
  BadRules{ "UnknownMethod", "[ [ \"PATCH\", \"^/a$\", \"all\" ] ]" },
  BadRules{ "InvalidExpression", "[ [ \"get\", \"^/(a$\", \"all\" ] ]" }),
  [](const ::testing::TestParamInfo<BadRules>& info) { return std::string(info.param.name); });


// ---- the account of the web service

class WebServiceAccount : public StartupTest
{
protected:
  VantiroTests::TestWebService service_;

  // Starts with a user-profile URL, then lets the filter ask for one profile.
  VantiroTests::RecordedRequest AskProfile(const std::string& account)
  {
    service_.AddUserProfile("abc", "user", { "all" }, { "*" });

    EXPECT_EQ(0, Start("{ \"AuthenticationEnabled\" : false, \"Authorization\" : { "
                       "\"WebServiceUserProfileUrl\" : \"" + service_.GetUserProfileUrl() + "\", "
                       "\"TokenHttpHeaders\" : \"token\"" + account + " } }"));

    EXPECT_EQ(1, Host().CallFilter(VantiroPluginHttpMethod_Get, "/system", { { "token", "abc" } }));

    const std::vector<VantiroTests::RecordedRequest> requests =
      service_.GetRequests(VantiroTests::TestWebService::USER_PROFILE_PATH);
    if (requests.size() != 1)
    {
      ADD_FAILURE() << "expected one profile request, got " << requests.size();
      return VantiroTests::RecordedRequest();
    }
    return requests[0];
  }
};


TEST_F(WebServiceAccount, UserNameWithPasswordIsSent)
{
  const VantiroTests::RecordedRequest request =
    AskProfile(", \"WebServiceUsername\" : \"alice\", \"WebServicePassword\" : \"secret\"");
  EXPECT_EQ("Basic YWxpY2U6c2VjcmV0", request.GetHeader("Authorization"));  // alice:secret
}


TEST_F(WebServiceAccount, UserNameWithoutPasswordSendsNoCredentials)
{
  const VantiroTests::RecordedRequest request = AskProfile(", \"WebServiceUsername\" : \"alice\"");
  EXPECT_FALSE(request.HasHeader("Authorization"));
}


TEST_F(WebServiceAccount, PasswordWithoutUserNameSendsNoCredentials)
{
  const VantiroTests::RecordedRequest request = AskProfile(", \"WebServicePassword\" : \"secret\"");
  EXPECT_FALSE(request.HasHeader("Authorization"));
}


TEST_F(WebServiceAccount, IdentifierGoesWithTheProfileRequest)
{
  const VantiroTests::RecordedRequest request = AskProfile(", \"WebServiceIdentifier\" : \"vantiro-main\"");
  EXPECT_EQ("vantiro-main", request.GetJsonBody()["identifier"].asString());
}


// ---- resource levels

TEST_F(StartupTest, CheckedAndUncheckedLevelsExcludeEachOther)
{
  EXPECT_EQ(-1, Start("{ \"Authorization\" : { \"CheckedLevel\" : \"series\", \"UncheckedLevels\" : [] } }"));
  EXPECT_EQ("Authorization plugin: you may only provide one of 'CheckedLevel' or 'UncheckedLevels' configurations",
            Errors().back());
}


TEST_F(StartupTest, CheckedSystemLevelLeavesUncheckedLevelsUsable)
{
  EXPECT_EQ(0, Start("{ \"Authorization\" : { \"CheckedLevel\" : \"system\", \"UncheckedLevels\" : [ \"patients\" ] } }"));
  EXPECT_TRUE(Errors().empty());
}


class UnknownLevel : public StartupTest, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(UnknownLevel, FailsTheStartup)
{
  EXPECT_EQ(-1, Start(GetParam()));
  EXPECT_EQ("Parameter out of range", Errors().back());
}

INSTANTIATE_TEST_SUITE_P(Levels, UnknownLevel, ::testing::Values(
  "{ \"Authorization\" : { \"CheckedLevel\" : \"sutdy\" } }",
  "{ \"Authorization\" : { \"UncheckedLevels\" : [ \"patient\", \"everything\" ] } }"),
  [](const ::testing::TestParamInfo<const char*>& info) { return info.index == 0 ? "CheckedLevel" : "UncheckedLevels"; });
