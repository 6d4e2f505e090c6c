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
    // Bound while the fixture is constructed, before SetUp resets the test host. The reference
    // therefore relies on Reset keeping the same host object.
    HostStandIn::StandInHost& host_ = VantiroTests::TestHost::Get().GetHost();

    void SetUp() override
    {
      VantiroTests::TestHost::Get().Reset();
    }

    // Takes the host's whole configuration as JSON text, not just the "Authorization" section.
    // Exceptions of the reading pass through to the test, and several tests below depend on that.
    static PluginOptions Read(const std::string& configuration)
    {
      return PluginOptions::Read(VantiroConfiguration(VantiroTests::ParseJson(configuration), ""));
    }
  };


  struct ReadCase
  {
    // Becomes the last part of the test's name, so GoogleTest needs it to be unique in the list
    // and made of letters and digits.
    const char* name;
    const char* configuration;   // the host's whole configuration
    // Runs only once the outcome is known to be a start, so it can look at the options straight
    // away.
    std::function<void(const PluginOptions&)> check;
  };

  // GoogleTest finds this function by the type of its argument, so it has to stay in the namespace
  // of ReadCase. Failures then show the case's name instead of the bytes of the structure.
  void PrintTo(const ReadCase& c, std::ostream* os)
  {
    *os << c.name;
  }

  class PluginOptionsReadTest : public PluginOptionsTest, public ::testing::WithParamInterface<ReadCase>
  {
  };

  // The complement of "series": checking a single level is stored as the set of all the other
  // levels being unchecked.
  const std::set<AccessLevel> ALL_BUT_SERIES = {
    AccessLevel_Patient, AccessLevel_Study, AccessLevel_Instance, AccessLevel_System
  };
}


TEST_P(PluginOptionsReadTest, GivesTheValue)
{
  const PluginOptions options = Read(GetParam().configuration);
  // An assertion that ends the test, because the options are not worth checking after any other
  // outcome.
  ASSERT_EQ(PluginOptions::Outcome_Start, options.outcome);
  GetParam().check(options);
  EXPECT_TRUE(host_.GetLogMessages(LEVEL_ERROR).empty());
}

// Each case names at least one URL of the web service. Without one the section enables nothing,
// and the reading ends in a refusal instead of a start.
INSTANTIATE_TEST_SUITE_P(Options, PluginOptionsReadTest, ::testing::Values(
  ReadCase{ "Defaults", R"({"Authorization": {"WebServiceTokenValidationUrl": "http://127.0.0.1:9/v"}})", [] (const PluginOptions& o)
  {
    EXPECT_TRUE(o.authenticationEnabled);
    EXPECT_EQ("/dicom-web/", o.dicomWebRoot);
    EXPECT_TRUE(o.tokens.empty());
    EXPECT_TRUE(o.uncheckedResources.empty());
    EXPECT_TRUE(o.uncheckedFolders.empty());
    EXPECT_TRUE(o.uncheckedLevels.empty());
    EXPECT_FALSE(o.bodyAddressedRoutes.empty());   // from the embedded configuration
    // The configuration of this case gives no table, so these rows are the default ones.
    EXPECT_TRUE(o.permissions.isArray() && o.permissions.size() > 0);
    EXPECT_EQ("http://127.0.0.1:9/v", o.tokenValidationUrl);
    // The four texts are joined so that one comparison covers them: the result is empty only if
    // each of them is.
    EXPECT_EQ("", o.tokenDecoderUrl + o.tokenCreationBaseUrl + o.userProfileUrl + o.settingsRolesUrl);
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
  ReadCase{ "HostOptions", R"({"AuthenticationEnabled": false, "DicomWeb": {"Root": "/dw/"}, "Authorization": {"WebServiceTokenValidationUrl": "http://127.0.0.1:9/v"}})",
            [] (const PluginOptions& o)
  {
    // Both values come from outside the "Authorization" section, which is why the reading needs
    // the whole configuration of the host.
    EXPECT_FALSE(o.authenticationEnabled);
    EXPECT_EQ("/dw/", o.dicomWebRoot);
  } },
  ReadCase{ "RootUrlGivesTheFiveUrls",
            R"({"Authorization": {"WebServiceRootUrl": "http://127.0.0.1:9/ws", "WebServiceUserProfileUrl": "http://x/"}})",
            [] (const PluginOptions& o)
  {
    // The root is given without a final slash and one is put in before the path: ".../ws" becomes
    // ".../ws/tokens/validate".
    EXPECT_EQ("http://127.0.0.1:9/ws/tokens/validate", o.tokenValidationUrl);
    EXPECT_EQ("http://127.0.0.1:9/ws/tokens/decode", o.tokenDecoderUrl);
    // Unlike the other four, this one is a base and keeps its final slash.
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
    // With both names present the new one is taken, whatever the older one says.
    EXPECT_EQ("http://127.0.0.1:9/new", o.tokenValidationUrl);
  } },
  ReadCase{ "TokensPathsAndAStandardConfiguration",
            R"({"Authorization": {"WebServiceTokenValidationUrl": "http://127.0.0.1:9/v", "TokenHttpHeaders": "a", "TokenGetArguments": ["b"], "UncheckedFolders": ["/f/"],
                                  "UncheckedResources": ["/r"], "StandardConfigurations": ["quarl-webviewer"]}})",
            [] (const PluginOptions& o)
  {
    // "TokenHttpHeaders" is a plain text here and "TokenGetArguments" an array, and both are
    // accepted. The third token is not among the case's options: it is added by the standard
    // configuration "quarl-webviewer".
    EXPECT_EQ(TokenNames({ Token(TokenType_HttpHeader, "a"), Token(TokenType_GetArgument, "b"),
                           Token(TokenType_HttpHeader, "Authorization") }), TokenNames(o.tokens));
    // A list, so the order counts: the configured folder comes first, the one of the standard
    // configuration after it. The resource "/system" in the next check is likewise an addition to
    // "/r".
    EXPECT_EQ(std::list<std::string>({ "/f/", "/quarl-webviewer/" }), o.uncheckedFolders);
    EXPECT_EQ(std::set<std::string>({ "/r", "/system" }), o.uncheckedResources);
  } },
  ReadCase{ "CheckedLevelLeavesTheOthersUnchecked", R"({"Authorization": {"WebServiceTokenValidationUrl": "http://127.0.0.1:9/v", "CheckedLevel": "series"}})",
            [] (const PluginOptions& o)
  {
    EXPECT_EQ(ALL_BUT_SERIES, o.uncheckedLevels);
  } },
  ReadCase{ "UncheckedLevels", R"({"Authorization": {"WebServiceTokenValidationUrl": "http://127.0.0.1:9/v", "UncheckedLevels": ["patients", "system"]}})",
            [] (const PluginOptions& o)
  {
    // The levels are written in the plural or as "system" here, and only those named are
    // unchecked.
    EXPECT_EQ(std::set<AccessLevel>({ AccessLevel_Patient, AccessLevel_System }), o.uncheckedLevels);
  } },
  ReadCase{ "AccountAndFailureDurations",
            R"({"Authorization": {"WebServiceTokenValidationUrl": "http://127.0.0.1:9/v", "WebServiceIdentifier": "main", "WebServiceUsername": "alice", "WebServicePassword": "pw",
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
    // Zero is a valid duration and is kept as it is, not replaced by the default of 5.
    EXPECT_EQ(0u, o.failFastSeconds);
    EXPECT_EQ(60u, o.refusedProfileSeconds);
  } },
  ReadCase{ "MonitoringAndRedis",
            R"({"Authorization": {"WebServiceTokenValidationUrl": "http://127.0.0.1:9/v", "Metrics": {"Enabled": true}, "DecisionLog": {"Path": "/tmp/d.log"},
                                  "Redis": {"Url": "redis://127.0.0.1:9", "Secret": "0123456789abcdef"}}})",
            [] (const PluginOptions& o)
  {
    EXPECT_TRUE(o.monitoring.metricsEnabled);
    EXPECT_TRUE(o.monitoring.hasDecisionLog);
    EXPECT_EQ("/tmp/d.log", o.monitoring.decisionLogPath);
    EXPECT_TRUE(o.hasRedis);
    // The description leaves out the scheme and the secret, and ends in "/0" although the URL
    // gives no path.
    EXPECT_EQ("127.0.0.1:9/0", o.redis.Describe());
  } }),
  [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });


TEST_F(PluginOptionsTest, ReadingBuildsNothing)
{
  // The section turns on tokens, an unchecked folder, a checked level and metrics, so that there
  // would be something to build if the reading did more than fill in the value.
  const PluginOptions options = Read(R"({"AuthenticationEnabled": false, "Authorization": {
    "WebServiceRootUrl": "http://127.0.0.1:9/", "TokenHttpHeaders": ["token"], "UncheckedFolders": ["/app/"],
    "CheckedLevel": "study", "Metrics": {"Enabled": true}}})");
  ASSERT_EQ(PluginOptions::Outcome_Start, options.outcome);

  // No authorizer, no request filter and no REST route: the host is as it was before the call. A
  // change that registers anything while reading breaks this separation.
  EXPECT_EQ(nullptr, Authorizer::GetRunning());
  EXPECT_FALSE(host_.HasFilter());
  EXPECT_TRUE(host_.GetRestRoutes().empty());
}


TEST_F(PluginOptionsTest, WithoutTheSectionThePluginIsDisabled)
{
  // No member resembles "Authorization" here, which makes this a site that does not use the
  // plugin. A near miss such as "Authorisation" is refused instead, as the cases further down
  // show.
  const PluginOptions options = Read(R"({"DicomWeb": {}})");
  EXPECT_EQ(PluginOptions::Outcome_Disabled, options.outcome);
  // The whole list of warnings is compared, so this line must be the only one.
  EXPECT_EQ(std::vector<std::string>({
      "No section \"Authorization\" in the configuration file, the authorization plugin is disabled"
    }), host_.GetLogMessages(LEVEL_WARNING));
}


namespace
{
  struct FailClosedCase
  {
    const char* name;
    const char* configuration;   // the host's whole configuration
    // Compared as a whole text in both situations, so each case must carry the complete message.
    const char* error;           // the ERROR line, or the details of the exception
  };

  void PrintTo(const FailClosedCase& c, std::ostream* os)
  {
    *os << c.name;
  }

  class FailClosedTest : public PluginOptionsTest, public ::testing::WithParamInterface<FailClosedCase>
  {
  };
}


// A configuration that cannot be what the site meant refuses the start-up, naming the option
TEST_P(FailClosedTest, RefusesTheStartupNamingTheOption)
{
  // A refusal has two forms: an outcome with one logged error, or an exception carrying the text.
  // The test accepts either, and a case may move from one to the other without a change here. A
  // start without an exception fails on the outcome.
  try
  {
    const PluginOptions options = Read(GetParam().configuration);
    EXPECT_EQ(PluginOptions::Outcome_Refused, options.outcome);
    // Comparing the list rather than searching it also demands that the refusal logs this single
    // error.
    EXPECT_EQ(std::vector<std::string>({ GetParam().error }), host_.GetLogMessages(LEVEL_ERROR));
  }
  catch (const Vantiro::VantiroException& e)
  {
    // An exception with another code fails here, so an unrelated error cannot pass for a refusal.
    EXPECT_EQ(Vantiro::ErrorCode_BadFileFormat, e.GetErrorCode());
    EXPECT_EQ(GetParam().error, std::string(e.GetDetails()));
  }
}

// In the last case the raw string is closed and reopened around VANTIRO_SOURCE_DIR, because a
// macro is not expanded inside a literal; the compiler joins the neighbouring pieces. That case
// needs a README.md in the source folder that holds no certificate, and the one before it needs
// "/tmp" to be a folder.
INSTANTIATE_TEST_SUITE_P(Options, FailClosedTest, ::testing::Values(
  FailClosedCase{ "MisspeltSection", R"({"Authorisation": {"WebServiceRootUrl": "http://127.0.0.1:9/"}})",
    "Authorization plugin: the configuration has no section \"Authorization\" but a member \"Authorisation\", "
    "did you mean \"Authorization\"? refusing to start rather than serve every request unprotected" },
  FailClosedCase{ "SectionInTheWrongCase", R"({"authorization": {}})",
    "Authorization plugin: the configuration has no section \"Authorization\" but a member \"authorization\", "
    "did you mean \"Authorization\"? refusing to start rather than serve every request unprotected" },
  FailClosedCase{ "SectionThatIsNotAnObject", R"({"Authorization": "on"})",
    "Authorization plugin: the member \"Authorization\" of the configuration is not a JSON object: "
    "refusing to start rather than serve every request unprotected" },
  FailClosedCase{ "SectionThatEnablesNothing", R"({"Authorization": {"CheckedLevel": "study", "Metrics": {"Enabled": true}}})",
    "Authorization plugin: the section \"Authorization\" enables nothing: give \"WebServiceRootUrl\", or "
    "\"WebServiceTokenValidationUrl\" (resource tokens) and \"WebServiceUserProfileUrl\" (user tokens); "
    "refusing to start rather than serve every request unprotected" },
  FailClosedCase{ "EmptyRootUrl", R"({"Authorization": {"WebServiceRootUrl": ""}})",
    "Authorization plugin: the option \"WebServiceRootUrl\" is empty: give the base URL of the web service, "
    "or remove the option" },
  FailClosedCase{ "UserNameWithoutPassword",
    R"({"Authorization": {"WebServiceRootUrl": "http://127.0.0.1:9/", "WebServiceUsername": "alice"}})",
    "Authorization plugin: the option \"WebServiceUsername\" is given without \"WebServicePassword\"" },
  FailClosedCase{ "PasswordWithoutUserName",
    R"({"Authorization": {"WebServiceRootUrl": "http://127.0.0.1:9/", "WebServicePassword": "pw"}})",
    "Authorization plugin: the option \"WebServicePassword\" is given without \"WebServiceUsername\"" },
  FailClosedCase{ "CaBundleThatIsAFolder",
    R"({"Authorization": {"WebServiceRootUrl": "https://127.0.0.1:9/", "WebServiceCaBundle": "/tmp"}})",
    "Authorization plugin: \"/tmp\" given in \"WebServiceCaBundle\" is not a file" },
  FailClosedCase{ "CaBundleThatIsNotPem",
    R"({"Authorization": {"WebServiceRootUrl": "https://127.0.0.1:9/", "WebServiceCaBundle": ")" VANTIRO_SOURCE_DIR R"(/README.md"}})",
    "Authorization plugin: the file \"" VANTIRO_SOURCE_DIR "/README.md\" given in \"WebServiceCaBundle\" holds no PEM certificate" }),
  [](const ::testing::TestParamInfo<FailClosedCase>& info) { return std::string(info.param.name); });


TEST_F(PluginOptionsTest, MistakesThatStillLetTheStartupGoOnAreSaid)
{
  // Three misspelt options, each in a different subsection, and a table of permissions that
  // replaces the default one: four mistakes, none of which prevents the start.
  const PluginOptions options = Read(R"({"Authorization": {"WebServiceRootUrl": "http://127.0.0.1:9/",
    "Metrics": {"Enable": true}, "Redis": {"Url": "redis://127.0.0.1:9", "KeyPrefx": "a:"},
    "DecisionLog": {"Path": "/tmp/d.log", "QueueSise": 10}, "Permissions": [["get", "^/a$", "view"]]}})");
  EXPECT_EQ(PluginOptions::Outcome_Start, options.outcome);

  std::vector<std::string> warnings;
  // Other warnings may be logged for this configuration, so only those about unknown options or
  // the permissions are kept, in the order of the log.
  for (const std::string& warning : host_.GetLogMessages(LEVEL_WARNING))
  {
    if (warning.find("unknown") != std::string::npos ||
        warning.find("Permissions") != std::string::npos)
    {
      warnings.push_back(warning);
    }
  }

  // Must end the test on a mismatch, since the checks below index the four elements.
  ASSERT_EQ(4u, warnings.size());
  // The warnings do not follow the order of the text above, where the metrics come first: the
  // decision log is reported before the metrics and Redis, and the permissions last.
  EXPECT_EQ("Authorization plugin: the option \"QueueSise\" of \"Authorization.DecisionLog\" is unknown and ignored, "
            "did you mean \"QueueSize\"?", warnings[0]);
  EXPECT_EQ("Authorization plugin: the option \"Enable\" of \"Authorization.Metrics\" is unknown and ignored, "
            "did you mean \"Enabled\"?", warnings[1]);
  EXPECT_EQ("Authorization plugin: the option \"KeyPrefx\" of \"Authorization.Redis\" is unknown and ignored, "
            "did you mean \"KeyPrefix\"?", warnings[2]);
  // Position 0 means that the line begins with this text. The number of default rules that follows
  // is not pinned, so the default table can grow without breaking the test.
  EXPECT_EQ(0u, warnings[3].find("Authorization plugin: the option \"Permissions\" replaces the default table of "));
  EXPECT_NE(std::string::npos, warnings[3].find(" rules with its own 1 rules: none of the default rules applies"));
}


TEST_F(PluginOptionsTest, CheckedAndUncheckedLevelsTogetherRefuseTheStartup)
{
  // The empty list counts as given: the presence of both options is refused, not a conflict
  // between their values. The section names no web service either, yet only the error about the
  // levels is logged.
  const PluginOptions options = Read(R"({"Authorization": {"CheckedLevel": "series", "UncheckedLevels": []}})");
  EXPECT_EQ(PluginOptions::Outcome_Refused, options.outcome);
  EXPECT_EQ(std::vector<std::string>({
      "Authorization plugin: you may only provide one of 'CheckedLevel' or 'UncheckedLevels' configurations"
    }), host_.GetLogMessages(LEVEL_ERROR));
}


TEST_F(PluginOptionsTest, TheExchangeLimitIsAWholeNumberFromOne)
{
  // The values are pasted into the JSON unquoted, so "\"100\"" arrives as a text and "null" as a
  // JSON null. The rest are numbers: just below the range, negative, just above it, and not whole.
  for (const char* value : { "0", "-1", "100001", "2.5", "\"100\"", "null" })
  {
    try
    {
      Read(std::string(R"({"Authorization": {"WebServiceMaxExchangesPerRequest": )") + value + "}}");
      // Reached only if the reading accepted the value, and it does not stop the loop, so the
      // remaining values are still tried.
      ADD_FAILURE() << value << " is accepted";
    }
    catch (const Vantiro::VantiroException& e)
    {
      EXPECT_EQ(Vantiro::ErrorCode_BadFileFormat, e.GetErrorCode()) << value;
      EXPECT_EQ("Authorization plugin: the option \"WebServiceMaxExchangesPerRequest\" must be a whole number "
                "from 1 to 100000", std::string(e.GetDetails())) << value;
    }
  }

  // The upper end belongs to the range. The outcome is not looked at here, as the section names no
  // web service; the option is filled in all the same.
  EXPECT_EQ(100000u, Read(R"({"Authorization": {"WebServiceMaxExchangesPerRequest": 100000}})").maxExchangesPerRequest);
}


TEST_F(PluginOptionsTest, AnUnusableRedisIsLoggedAndLeftOut)
{
  // The scheme is "http" where the working case uses "redis". Unlike the mistakes that refuse the
  // start, this one costs only the Redis part.
  const PluginOptions options = Read(R"({"Authorization": {"WebServiceTokenValidationUrl": "http://127.0.0.1:9/v", "Redis": {"Url": "http://127.0.0.1:9"}}})");
  EXPECT_EQ(PluginOptions::Outcome_Start, options.outcome);
  // The flag is what tells that Redis was left out, as the outcome is the same as with a usable
  // one.
  EXPECT_FALSE(options.hasRedis);
  ASSERT_EQ(1u, host_.GetLogMessages(LEVEL_ERROR).size());
  // Only the text up to the bracket is fixed; the reason given inside it is free to change.
  EXPECT_EQ(0u, host_.GetLogMessages(LEVEL_ERROR)[0].find("Authorization plugin: the option \"Redis\" cannot be used ("));
}
