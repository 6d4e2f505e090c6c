// The options read from the host's configuration into one value: what each
// option becomes, the defaults, the two outcomes that stop the start-up before
// anything is built, and that reading builds nothing.

#include "Tests/Support/JsonText.h"
#include "Tests/Support/LogLines.h"
#include "Tests/Support/TestHost.h"
#include "Tests/Support/TokenNames.h"

#include "Framework/VantiroException.h"
#include "Plugin/Startup/PluginOptions.h"
#include "Plugin/Decision/Authorizer.h"
#include "PluginWrapper/VantiroConfiguration.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace VantiroPlugins;
using VantiroTests::TokenNames;
using VantiroTests::LEVEL_ERROR;
using VantiroTests::LEVEL_WARNING;

namespace
{
  class PluginOptionsTest : public ::testing::Test
  {
  protected:
    HostStandIn::StandInHost& host_ = VantiroTests::TestHost::Get().GetHost();

    void SetUp() override
    {
      VantiroTests::TestHost::Get().Reset();
    }

    static PluginOptions Read(const std::string& configuration)
    {
      return PluginOptions::Read(VantiroConfiguration(VantiroTests::ParseJson(configuration), ""));
    }
  };


  struct ReadCase
  {
    const char* name;
    const char* configuration;   // the host's whole configuration
    std::function<void(const PluginOptions&)> check;
  };

  void PrintTo(const ReadCase& c, std::ostream* os)
  {
    *os << c.name;
  }

  class PluginOptionsReadTest : public PluginOptionsTest, public ::testing::WithParamInterface<ReadCase>
  {
  };

  const std::set<AccessLevel> ALL_BUT_SERIES = {
    AccessLevel_Patient, AccessLevel_Study, AccessLevel_Instance, AccessLevel_System
  };
}


TEST_P(PluginOptionsReadTest, GivesTheValue)
{
  const PluginOptions options = Read(GetParam().configuration);
  ASSERT_EQ(PluginOptions::Outcome_Start, options.outcome);
  GetParam().check(options);
  EXPECT_TRUE(host_.GetLogMessages(LEVEL_ERROR).empty());
}

INSTANTIATE_TEST_SUITE_P(Options, PluginOptionsReadTest, ::testing::Values(
  ReadCase{ "Defaults", R"({"Authorization": {}})", [] (const PluginOptions& o)
  {
    EXPECT_TRUE(o.authenticationEnabled);
    EXPECT_EQ("/dicom-web/", o.dicomWebRoot);
    EXPECT_TRUE(o.tokens.empty());
    EXPECT_TRUE(o.uncheckedResources.empty());
    EXPECT_TRUE(o.uncheckedFolders.empty());
    EXPECT_TRUE(o.uncheckedLevels.empty());
    EXPECT_FALSE(o.bodyAddressedRoutes.empty());   // from the embedded configuration
    EXPECT_TRUE(o.permissions.isArray() && o.permissions.size() > 0);
    EXPECT_EQ("", o.tokenValidationUrl + o.tokenDecoderUrl + o.tokenCreationBaseUrl + o.userProfileUrl +
              o.settingsRolesUrl);
    EXPECT_FALSE(o.hasIdentifier);
    EXPECT_FALSE(o.hasCredentials);
    EXPECT_EQ(10u, o.transport.GetTimeout());
    EXPECT_EQ(5u, o.failFastSeconds);
    EXPECT_EQ(100u, o.maxExchangesPerRequest);
    EXPECT_EQ(10u, o.refusedProfileSeconds);
    EXPECT_FALSE(o.monitoring.hasDecisionLog);
    EXPECT_FALSE(o.monitoring.metricsEnabled);
    EXPECT_FALSE(o.hasRedis);
  } },
  ReadCase{ "HostOptions", R"({"AuthenticationEnabled": false, "DicomWeb": {"Root": "/dw/"}, "Authorization": {}})",
            [] (const PluginOptions& o)
  {
    EXPECT_FALSE(o.authenticationEnabled);
    EXPECT_EQ("/dw/", o.dicomWebRoot);
  } },
  ReadCase{ "RootUrlGivesTheFiveUrls",
            R"({"Authorization": {"WebServiceRootUrl": "http://127.0.0.1:9/ws", "WebServiceUserProfileUrl": "http://x/"}})",
            [] (const PluginOptions& o)
  {
    EXPECT_EQ("http://127.0.0.1:9/ws/tokens/validate", o.tokenValidationUrl);
    EXPECT_EQ("http://127.0.0.1:9/ws/tokens/decode", o.tokenDecoderUrl);
    EXPECT_EQ("http://127.0.0.1:9/ws/tokens/", o.tokenCreationBaseUrl);
    EXPECT_EQ("http://127.0.0.1:9/ws/user/get-profile", o.userProfileUrl);
    EXPECT_EQ("http://127.0.0.1:9/ws/settings/roles", o.settingsRolesUrl);
  } },
  ReadCase{ "OlderNameOfTheValidationUrl", R"({"Authorization": {"WebService": "http://127.0.0.1:9/v"}})",
            [] (const PluginOptions& o)
  {
    EXPECT_EQ("http://127.0.0.1:9/v", o.tokenValidationUrl);
  } },
  ReadCase{ "OlderNameGivesWayToTheNewOne",
            R"({"Authorization": {"WebService": "http://127.0.0.1:9/old", "WebServiceTokenValidationUrl": "http://127.0.0.1:9/new"}})",
            [] (const PluginOptions& o)
  {
    EXPECT_EQ("http://127.0.0.1:9/new", o.tokenValidationUrl);
  } },
  ReadCase{ "TokensPathsAndAStandardConfiguration",
            R"({"Authorization": {"TokenHttpHeaders": "a", "TokenGetArguments": ["b"], "UncheckedFolders": ["/f/"],
                                  "UncheckedResources": ["/r"], "StandardConfigurations": ["quarl-webviewer"]}})",
            [] (const PluginOptions& o)
  {
    EXPECT_EQ(TokenNames({ Token(TokenType_HttpHeader, "a"), Token(TokenType_GetArgument, "b"),
                           Token(TokenType_HttpHeader, "Authorization") }), TokenNames(o.tokens));
    EXPECT_EQ(std::list<std::string>({ "/f/", "/quarl-webviewer/" }), o.uncheckedFolders);
    EXPECT_EQ(std::set<std::string>({ "/r", "/system" }), o.uncheckedResources);
  } },
  ReadCase{ "CheckedLevelLeavesTheOthersUnchecked", R"({"Authorization": {"CheckedLevel": "series"}})",
            [] (const PluginOptions& o)
  {
    EXPECT_EQ(ALL_BUT_SERIES, o.uncheckedLevels);
  } },
  ReadCase{ "UncheckedLevels", R"({"Authorization": {"UncheckedLevels": ["patients", "system"]}})",
            [] (const PluginOptions& o)
  {
    EXPECT_EQ(std::set<AccessLevel>({ AccessLevel_Patient, AccessLevel_System }), o.uncheckedLevels);
  } },
  ReadCase{ "AccountAndFailureDurations",
            R"({"Authorization": {"WebServiceIdentifier": "main", "WebServiceUsername": "alice", "WebServicePassword": "pw",
                                  "WebServiceTimeout": 3, "WebServiceFailFastDuration": 0, "RefusedProfileDuration": 60,
                                  "WebServiceMaxExchangesPerRequest": 7}})",
            [] (const PluginOptions& o)
  {
    EXPECT_EQ(7u, o.maxExchangesPerRequest);
    EXPECT_TRUE(o.hasIdentifier);
    EXPECT_EQ("main", o.identifier);
    EXPECT_TRUE(o.hasCredentials);
    EXPECT_EQ("alice", o.username);
    EXPECT_EQ("pw", o.password);
    EXPECT_EQ(3u, o.transport.GetTimeout());
    EXPECT_EQ(0u, o.failFastSeconds);
    EXPECT_EQ(60u, o.refusedProfileSeconds);
  } },
  ReadCase{ "UserNameAloneIsNoAccount", R"({"Authorization": {"WebServiceUsername": "alice"}})",
            [] (const PluginOptions& o)
  {
    EXPECT_FALSE(o.hasCredentials);
  } },
  ReadCase{ "MonitoringAndRedis",
            R"({"Authorization": {"Metrics": {"Enabled": true}, "DecisionLog": {"Path": "/tmp/d.log"},
                                  "Redis": {"Url": "redis://127.0.0.1:9", "Secret": "0123456789abcdef"}}})",
            [] (const PluginOptions& o)
  {
    EXPECT_TRUE(o.monitoring.metricsEnabled);
    EXPECT_TRUE(o.monitoring.hasDecisionLog);
    EXPECT_EQ("/tmp/d.log", o.monitoring.decisionLogPath);
    EXPECT_TRUE(o.hasRedis);
    EXPECT_EQ("127.0.0.1:9/0", o.redis.Describe());
  } }),
  [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });


TEST_F(PluginOptionsTest, ReadingBuildsNothing)
{
  const PluginOptions options = Read(R"({"AuthenticationEnabled": false, "Authorization": {
    "WebServiceRootUrl": "http://127.0.0.1:9/", "TokenHttpHeaders": ["token"], "UncheckedFolders": ["/app/"],
    "CheckedLevel": "study", "Metrics": {"Enabled": true}}})");
  ASSERT_EQ(PluginOptions::Outcome_Start, options.outcome);

  EXPECT_EQ(nullptr, Authorizer::GetRunning());
  EXPECT_FALSE(host_.HasFilter());
  EXPECT_TRUE(host_.GetRestRoutes().empty());
}


TEST_F(PluginOptionsTest, WithoutTheSectionThePluginIsDisabled)
{
  const PluginOptions options = Read(R"({"Authorisation": {}})");
  EXPECT_EQ(PluginOptions::Outcome_Disabled, options.outcome);
  EXPECT_EQ(std::vector<std::string>({
      "No section \"Authorization\" in the configuration file, the authorization plugin is disabled",
      "Authorization plugin: the configuration has a member \"Authorisation\", did you mean \"Authorization\"?"
    }), host_.GetLogMessages(LEVEL_WARNING));
}


TEST_F(PluginOptionsTest, CheckedAndUncheckedLevelsTogetherRefuseTheStartup)
{
  const PluginOptions options = Read(R"({"Authorization": {"CheckedLevel": "series", "UncheckedLevels": []}})");
  EXPECT_EQ(PluginOptions::Outcome_Refused, options.outcome);
  EXPECT_EQ(std::vector<std::string>({
      "Authorization plugin: you may only provide one of 'CheckedLevel' or 'UncheckedLevels' configurations"
    }), host_.GetLogMessages(LEVEL_ERROR));
}


TEST_F(PluginOptionsTest, TheExchangeLimitIsAWholeNumberFromOne)
{
  for (const char* value : { "0", "-1", "100001", "2.5", "\"100\"", "null" })
  {
    try
    {
      Read(std::string(R"({"Authorization": {"WebServiceMaxExchangesPerRequest": )") + value + "}}");
      ADD_FAILURE() << value << " is accepted";
    }
    catch (const Vantiro::VantiroException& e)
    {
      EXPECT_EQ(Vantiro::ErrorCode_BadFileFormat, e.GetErrorCode()) << value;
      EXPECT_EQ("Authorization plugin: the option \"WebServiceMaxExchangesPerRequest\" must be a whole number "
                "from 1 to 100000", std::string(e.GetDetails())) << value;
    }
  }

  EXPECT_EQ(100000u, Read(R"({"Authorization": {"WebServiceMaxExchangesPerRequest": 100000}})").maxExchangesPerRequest);
}


TEST_F(PluginOptionsTest, AnUnusableRedisIsLoggedAndLeftOut)
{
  const PluginOptions options = Read(R"({"Authorization": {"Redis": {"Url": "http://127.0.0.1:9"}}})");
  EXPECT_EQ(PluginOptions::Outcome_Start, options.outcome);
  EXPECT_FALSE(options.hasRedis);
  ASSERT_EQ(1u, host_.GetLogMessages(LEVEL_ERROR).size());
  EXPECT_EQ(0u, host_.GetLogMessages(LEVEL_ERROR)[0].find("Authorization plugin: the option \"Redis\" cannot be used ("));
}
