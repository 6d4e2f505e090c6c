// Start-up of the real library inside the stand-in host: version checks,
// the configuration it reads, the lines it logs, what each web-service URL
// registers and the failures that stop the plug-in after the options.
// Each test initialises the plug-in once (one process per test).

#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/TestConfiguration.h"
#include "Tests/Support/TestWebService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

using VantiroTests::HostConfigurationWithMembers;

namespace
{
  using VantiroTests::LEVEL_ERROR;
  using VantiroTests::LEVEL_WARNING;

  // The web-service URLs are never contacted during start-up.
  const std::string WS = "http://127.0.0.1:9/";

  // Base fixture of the tests below. The parameterised fixtures derive from it and add a parameter
  // type, so they share these helpers and the plug-in held by PluginTest.
  class StartupTest : public PluginTest
  {
  protected:
    // Returns the result of the plug-in's start-up. The tests expect 0 when it starts, which
    // includes a plug-in that disables itself, and -1 when it refuses.
    int32_t Start(const std::string& configuration)
    {
      return plugin_.Start(configuration);
    }

    // The order of the lines matters to the callers: they take the line at index 1, take the last
    // one, or compare the whole list.
    std::vector<std::string> Warnings() const
    {
      return plugin_.GetHost().GetLogMessages(LEVEL_WARNING);
    }

    // Several tests read back() from this list for the error that closes a failed start-up, while
    // the detailed message is looked up separately.
    std::vector<std::string> Errors() const
    {
      return plugin_.GetHost().GetLogMessages(LEVEL_ERROR);
    }

    // Uses EXPECT rather than ASSERT, so a single run reports a leftover filter, listener and
    // routes together. The plug-in's description is a host property and is not covered here.
    void ExpectNothingRegistered() const
    {
      EXPECT_FALSE(plugin_.GetHost().HasFilter());
      EXPECT_FALSE(plugin_.GetHost().HasChangeCallback());
      EXPECT_TRUE(plugin_.GetHost().GetRestRoutes().empty());
    }
  };


  // Turns a version into a test name. GoogleTest accepts neither empty names nor dots, so "1.11.2"
  // becomes "1_11_2" and "" becomes "Empty". The pointer must not be null, since its first
  // character is read at once.
  std::string VersionName(const char* version)
  {
    std::string name = (version[0] == '\0' ? "Empty" : version);
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
  }


  // The release that runs, from project() in CMakeLists.txt.
  const std::string RELEASE_LINE = "Authorization plugin: version " VANTIRO_PROJECT_VERSION;

  // Turns authentication off because a URL that needs the filter fails the start-up when it is on.
  // Built from WS at run time, so it has to stay below WS in this file: objects of one file are
  // initialised in the order of their definitions.
  const std::string ALL_URLS_INSECURE =
    "{ \"AuthenticationEnabled\" : false, \"Authorization\" : { "
    "\"WebServiceTokenValidationUrl\" : \"" + WS + "validate\", "
    "\"WebServiceTokenDecoderUrl\" : \"" + WS + "decode\", "
    "\"WebServiceTokenCreationBaseUrl\" : \"" + WS + "tokens/\", "
    "\"WebServiceUserProfileUrl\" : \"" + WS + "profile\", "
    "\"WebServiceSettingsRolesUrl\" : \"" + WS + "roles\" } }";

  // The order counts: the list is compared element by element with the routes the host received.
  const std::vector<std::string> USER_PROFILE_ROUTES = {
    "/auth/user/profile", "/tools/find", "/tools/labels", "/auth/settings/roles", "/auth/settings/permissions"
  };

  // The exact text, including the prefix and the two spaces after "permissions.". The plain "Bad
  // file format" that ends the error log is a separate line.
  const char* const CONFLICT_LINE =
    "Bad file format: Authorization plugin: you are using the plugin to grant access to resources or handle user "
    "permissions.  This is not compatible with \"AuthenticationEnabled\" = true";

  // A section that switches on something (the role settings, which register nothing without user profiles)
  const std::string ENABLING_SECTION =
    "{ \"Authorization\" : { \"WebServiceSettingsRolesUrl\" : \"" + WS + "roles\" } }";

  /** The configuration without the host's authentication and with one web-service URL. */
  std::string WithOneUrl(const std::string& option, const std::string& url)
  {
    // The option and the URL are pasted into the JSON text without escaping, so neither may hold a
    // quote or a backslash.
    return HostConfigurationWithMembers("\"" + option + "\" : \"" + url + "\"");
  }
}


TEST_F(StartupTest, NameAndVersion)
{
  // Loading is enough here: the name and the version are answered before any initialisation or
  // configuration.
  plugin_.Load();
  EXPECT_EQ("authorization", Host().GetPluginName());
  EXPECT_EQ("mainline", Host().GetPluginVersion());
}


TEST_F(StartupTest, TheReleaseIsLoggedWhileTheVersionEntryPointAnswersMainline)
{
  EXPECT_EQ(0, Start(ENABLING_SECTION));
  // Guards the index below. ASSERT leaves the test when fewer than two warnings exist, where
  // EXPECT would go on and read past the end.
  ASSERT_LE(2u, Warnings().size());
  // Index 1, because "Initializing the authorization plugin" is logged first.
  EXPECT_EQ(RELEASE_LINE, Warnings()[1]);
  // The entry point still answers "mainline" after start-up, whatever release the log line names.
  EXPECT_EQ("mainline", Host().GetPluginVersion());
}


// ---- host versions

class RefusedHostVersion : public StartupTest, public ::testing::WithParamInterface<const char*>
{
};

// Uses the configuration with all the URLs, which registers routes, a filter and a listener on an
// accepted host. Finding none of them therefore shows that the version check stopped the start-up.
TEST_P(RefusedHostVersion, FailsWithTheVersionMessage)
{
  // The version has to be in place before Start, as the check runs during initialisation.
  Host().SetVersion(GetParam());
  EXPECT_EQ(-1, Start(ALL_URLS_INSECURE));

  // Exactly one error is expected, and the ASSERT also protects the access to Errors()[0].
  ASSERT_EQ(1u, Errors().size());
  // The host's version is quoted as it was given, so the empty version produces "()" in the
  // message.
  EXPECT_EQ("Your version of the Vantiro core (" + std::string(GetParam()) +
            ") is too old to run this plugin (version 1.11.3 is required)", Errors()[0]);
  // Comparing the whole list shows that the refusal comes after the release line and before any
  // line about the URLs.
  EXPECT_EQ(std::vector<std::string>({ "Initializing the authorization plugin", RELEASE_LINE }), Warnings());
  // Property 1 is where an accepted host finds the description, so a refused start must leave it
  // unset.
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

// The counterpart of the refused versions: the same description property is now filled in. The
// section used here registers nothing, so the version is what this test depends on.
TEST_P(AcceptedHostVersion, StartsAndSetsTheDescription)
{
  Host().SetVersion(GetParam());
  EXPECT_EQ(0, Start(ENABLING_SECTION));
  EXPECT_TRUE(Errors().empty());
  EXPECT_EQ("Advanced authorization plugin for Vantiro.", Host().GetProperty("authorization", 1));
}

// "1.11.10" needs a numeric comparison, since as text it sorts before "1.11.3". "1.12.0" and
// "2.0.0" have a lower last number than the required version but win on an earlier one. "mainline"
// is accepted without being a number.
INSTANTIATE_TEST_SUITE_P(Versions, AcceptedHostVersion,
                         ::testing::Values("1.11.3", "1.11.10", "1.12.0", "2.0.0", "mainline"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return VersionName(info.param); });


// ---- without a section

TEST_F(StartupTest, WithoutSectionThePluginIsDisabled)
{
  // A missing section is not a failure: the result is 0 and the plug-in stays inactive. The
  // "DicomWeb" section is present to show that other members do not enable it.
  EXPECT_EQ(0, Start("{ \"Name\" : \"host\", \"DicomWeb\" : { \"Root\" : \"/dw/\" } }"));
  EXPECT_EQ("No section \"Authorization\" in the configuration file, the authorization plugin is disabled",
            Warnings().back());
  EXPECT_TRUE(Errors().empty());
  ExpectNothingRegistered();
}


// A section of the wrong type is treated differently from a missing one. The missing section
// disables the plug-in and returns 0, while a string in its place returns -1.
TEST_F(StartupTest, SectionThatIsNotAnObjectRefusesTheStartup)
{
  EXPECT_EQ(-1, Start("{ \"Authorization\" : \"enabled\" }"));
  EXPECT_TRUE(HasLine(LEVEL_ERROR, "Authorization plugin: the member \"Authorization\" of the configuration is not a "
                                   "JSON object: refusing to start rather than serve every request unprotected"));
  ExpectNothingRegistered();
}


TEST_F(StartupTest, UnreadableHostConfigurationFails)
{
  // The JSON text stops after the colon, so the host's configuration cannot be parsed and no
  // section can be looked up.
  EXPECT_EQ(-1, Start("{ \"Authorization\" : "));
  EXPECT_TRUE(HasLine(LEVEL_ERROR, "Cannot convert some memory buffer to JSON"));
  EXPECT_EQ("Bad file format", Errors().back());
  ExpectNothingRegistered();
}


// ---- what is logged and registered

TEST_F(StartupTest, OnlyTokenCreationLogsEachFeatureInOrder)
{
  // "AuthenticationEnabled" is left out, which counts as enabled. That is why the last warning
  // speaks of registered users and not of an insecure setup.
  EXPECT_EQ(0, Start("{ \"Authorization\" : { \"WebServiceTokenCreationBaseUrl\" : \"" + WS + "tokens/\" } }"));

  // The full list is compared, so adding, removing or moving a warning during start-up breaks this
  // test. Token creation needs neither the filter nor the listener, which lets it work next to the
  // host's authentication.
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

  // The route is a regular expression, and the host receives it as this literal text.
  EXPECT_EQ(std::vector<std::string>({ "/auth/tokens/(.*)" }), Host().GetRestRoutes());
  EXPECT_FALSE(Host().HasFilter());
  EXPECT_FALSE(Host().HasChangeCallback());
}


TEST_F(StartupTest, WithoutAuthenticationTheSetupIsReportedInsecure)
{
  // The roles URL alone registers nothing. With authentication off, the closing warning changes
  // from "registered users" to "anyone".
  EXPECT_EQ(0, Start(HostConfigurationWithMembers("\"WebServiceSettingsRolesUrl\" : \"" + WS + "roles\"")));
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
  // Being the last warning, this line shows that the filter is registered after the URLs have been
  // reported.
  EXPECT_EQ("Authorization plugin: Registering Incoming HTTP Request Filter", Warnings().back());
  EXPECT_TRUE(Errors().empty());

  // One decoder route, five user-profile routes and one token-creation route, in that order. The
  // pattern "/auth/tokens/(.*)" also matches "/auth/tokens/decode", and the specific route is
  // registered ahead of it.
  EXPECT_EQ(std::vector<std::string>({
      "/auth/tokens/decode",
      "/auth/user/profile", "/tools/find", "/tools/labels", "/auth/settings/roles", "/auth/settings/permissions",
      "/auth/tokens/(.*)"
    }), Host().GetRestRoutes());
  EXPECT_TRUE(Host().HasFilter());
  EXPECT_TRUE(Host().HasChangeCallback());
}


// ---- one URL at a time: what it registers

struct SingleUrl
{
  // Becomes the last part of the test's name, so it must be unique and limited to letters, digits
  // and underscores.
  const char* name;
  // Name of the member in the "Authorization" section that receives the URL.
  const char* option;
  // Expected routes in the order of registration; empty when the URL adds none.
  std::vector<std::string> routes;
  bool filter;
  // Kept apart from the filter because the two do not go together: a user-profile URL brings a
  // filter without a listener.
  bool listener;
};

// Lets GoogleTest print the name of the row in a failure instead of the raw bytes of the
// structure.
std::ostream& operator<<(std::ostream& stream, const SingleUrl& c)
{
  return stream << c.name;
}

class SingleUrlStartup : public StartupTest, public ::testing::WithParamInterface<SingleUrl>
{
};

TEST_P(SingleUrlStartup, RegistersItsRoutesFilterAndListener)
{
  const SingleUrl& c = GetParam();
  // A failed start would make the checks below meaningless, so the test ends here in that case.
  ASSERT_EQ(0, Start(WithOneUrl(c.option, WS + "x")));

  EXPECT_EQ(c.routes, Host().GetRestRoutes());
  EXPECT_EQ(c.filter, Host().HasFilter());
  EXPECT_EQ(c.listener, Host().HasChangeCallback());
  // The log line and the registration must agree in both directions: no line may announce a filter
  // that a row does not expect.
  EXPECT_EQ(c.filter, HasLine(LEVEL_WARNING, "Authorization plugin: Registering Incoming HTTP Request Filter"));
}

// The listener depends on the token-validation URL and not on the filter. Validation registers
// both without a route, the user profile registers five routes and a filter, and the decoder
// registers its route alone.
INSTANTIATE_TEST_SUITE_P(Urls, SingleUrlStartup, ::testing::Values(
  SingleUrl{ "OnlyTheDecoderRegistersItsRoute", "WebServiceTokenDecoderUrl",
             { "/auth/tokens/decode" }, false, false },
  SingleUrl{ "TokenValidationRegistersTheChangeListenerAndTheFilter", "WebServiceTokenValidationUrl",
             {}, true, true },
  SingleUrl{ "AUserProfileRegistersItsRoutesAndTheFilterButNoListener", "WebServiceUserProfileUrl",
             USER_PROFILE_ROUTES, true, false }),
  [](const ::testing::TestParamInfo<SingleUrl>& info) { return std::string(info.param.name); });


// HasChangeCallback only tells that a callback exists. This test sends a change through it and
// recognises the effect by the line logged for the deleted study.
TEST_F(StartupTest, TheChangeListenerReachesTheUriParser)
{
  ASSERT_EQ(0, Start(WithOneUrl("WebServiceTokenValidationUrl", WS + "validate")));

  // Drops the start-up lines, so the line found below must come from the notification.
  Host().ClearLogs();
  EXPECT_EQ(0, Host().NotifyChange(VantiroPluginChangeType_Deleted, VantiroPluginResourceType_Study, "bbbb0001"));
  EXPECT_TRUE(HasLine(VantiroTests::LEVEL_INFO, "Invalidating Study resource with ID: bbbb0001"));
}


TEST_F(StartupTest, TheDefaultPermissionTableLogsOneLinePerRule)
{
  ASSERT_EQ(0, Start(WithOneUrl("WebServiceUserProfileUrl", WS + "profile")));

  // The keyword counts for nine rules
  const std::string prefix = "Authorization plugin: adding a new permission pattern: ";
  // 48 lines in all. A change to the default table has to be matched here, and the prefix keeps
  // unrelated warnings out of the count.
  EXPECT_EQ(39u + 9u, LinesStartingWith(LEVEL_WARNING, prefix).size());
}


// With the host's authentication on, a URL that needs the filter fails the start-up once what
// comes before the filter is registered.
struct AuthenticationConflict
{
  const char* name;
  const char* option;
  // How many routes are still registered when the start-up fails; the failure does not take them
  // back.
  size_t routes;
  bool listener;
};

std::ostream& operator<<(std::ostream& stream, const AuthenticationConflict& c)
{
  return stream << c.name;
}

class AuthenticationEnabled : public StartupTest, public ::testing::WithParamInterface<AuthenticationConflict>
{
};

// The configuration has no "AuthenticationEnabled" member, so the host's authentication counts as
// on. The conflict is found late, at the filter, which is why the test counts what was registered
// before it.
TEST_P(AuthenticationEnabled, ConflictsWithTheFilterAfterTheRoutesAndTheListener)
{
  const AuthenticationConflict& c = GetParam();
  EXPECT_EQ(-1, Start("{ \"Authorization\" : { \"" + std::string(c.option) + "\" : \"" + WS + "x\" } }"));

  EXPECT_TRUE(HasLine(LEVEL_ERROR, CONFLICT_LINE));
  // Two error lines are involved: the detailed conflict line, and this short one that closes the
  // log.
  EXPECT_EQ("Bad file format", Errors().back());
  EXPECT_FALSE(Host().HasFilter());
  EXPECT_EQ(c.routes, Host().GetRestRoutes().size());
  EXPECT_EQ(c.listener, Host().HasChangeCallback());
}

// The two rows fail at the same point but leave different traces: five routes and no listener for
// the user profile, no route and a listener for token validation.
INSTANTIATE_TEST_SUITE_P(Urls, AuthenticationEnabled, ::testing::Values(
  AuthenticationConflict{ "FilterWithAuthenticationEnabledFailsAfterTheRoutes",
                          "WebServiceUserProfileUrl", 5, false },
  AuthenticationConflict{ "AuthenticationEnabledConflictsWithResourceTokens",
                          "WebServiceTokenValidationUrl", 0, true }),
  [](const ::testing::TestParamInfo<AuthenticationConflict>& info) { return std::string(info.param.name); });


TEST_F(StartupTest, RefusedFilterRegistrationFailsTheStartup)
{
  // Set before Start, so that the host refuses the filter while the plug-in initialises. The
  // configuration is otherwise valid, and the refusal must turn into a failed start instead of a
  // plug-in running without its filter.
  Host().SetServiceError(HostService_RegisterRequestFilter, 26);
  EXPECT_EQ(-1, Start(WithOneUrl("WebServiceTokenValidationUrl", WS + "validate")));
  EXPECT_FALSE(Host().HasFilter());
}


TEST_F(StartupTest, SecondInitializationIsRefused)
{
  ASSERT_EQ(0, Start(ENABLING_SECTION));
  // Initialises the same loaded plug-in again. The first start succeeded, so the -1 comes from the
  // repetition and not from the configuration.
  EXPECT_EQ(-1, Host().Initialize());
  EXPECT_FALSE(Errors().empty());
}


// ---- web-service URLs

class RootUrl : public StartupTest, public ::testing::WithParamInterface<const char*>
{
};

// Both forms of the root must give the same addresses: "/auth" and "/auth/" each lead to
// "/auth/tokens/validate", without a missing or doubled slash.
TEST_P(RootUrl, ReplacesTheFiveUrlsWithOneSlashAtTheJoin)
{
  // The separate options stay in the configuration to show that the root wins. The number 42 would
  // fail the start-up as a wrong type if that option were read, so a result of 0 shows that it is
  // skipped.
  EXPECT_EQ(0, Start(HostConfigurationWithMembers(
                     "\"WebServiceRootUrl\" : \"" + std::string(GetParam()) + "\", "
                     "\"WebService\" : \"http://ignored/\", "
                     "\"WebServiceTokenValidationUrl\" : \"http://ignored/\", "
                     "\"WebServiceUserProfileUrl\" : 42")));  // not read at all

  const std::string base = "http://127.0.0.1:9/auth";
  EXPECT_TRUE(HasLine(LEVEL_WARNING, "Authorization plugin: url defined for Token Validation: " + base +
                         "/tokens/validate, resource tokens validation is enabled"));
  EXPECT_TRUE(HasLine(LEVEL_WARNING, "Authorization plugin: url defined for User Profile: " + base +
                         "/user/get-profile, user tokens validation is enabled"));
  EXPECT_TRUE(HasLine(LEVEL_WARNING, "Authorization plugin: base url defined for Token Creation : " + base + "/tokens/"));
  EXPECT_TRUE(HasLine(LEVEL_WARNING, "Authorization plugin: settings-roles url defined : " + base + "/settings/roles"));
  // The same seven routes as with all the URLs given one by one: 1 for the decoder, 5 for the user
  // profile and 1 for token creation. The decoder has no log line in this test, so the count is
  // what covers it.
  EXPECT_EQ(7u, Host().GetRestRoutes().size());
  EXPECT_TRUE(Host().HasFilter());
}

// The names follow the position of the values. A third value would repeat "WithFinalSlash", and
// GoogleTest rejects duplicate names.
INSTANTIATE_TEST_SUITE_P(Urls, RootUrl, ::testing::Values("http://127.0.0.1:9/auth", "http://127.0.0.1:9/auth/"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return info.index == 0 ? "WithoutFinalSlash" : "WithFinalSlash"; });


TEST_F(StartupTest, EmptyRootUrlRefusesTheStartup)
{
  // An empty root is an error and not the same as a missing option, so it does not fall back to
  // the separate URLs.
  EXPECT_EQ(-1, Start(HostConfigurationWithMembers("\"WebServiceRootUrl\" : \"\"")));
  EXPECT_EQ(1u, VantiroTests::CountLinesContaining(Host(), LEVEL_ERROR,
                                                   "Authorization plugin: the option \"WebServiceRootUrl\" is empty: "
                                                   "give the base URL of the web service, or remove the option"));
  ExpectNothingRegistered();
}


// "WebService" alone still sets the validation URL, with the same log line and the same listener
// as the newer option.
TEST_F(StartupTest, OlderNameOfTheValidationUrl)
{
  EXPECT_EQ(0, Start(HostConfigurationWithMembers("\"WebService\" : \"" + WS + "old\"")));
  EXPECT_TRUE(HasLine(LEVEL_WARNING, "Authorization plugin: url defined for Token Validation: " + WS +
                         "old, resource tokens validation is enabled"));
  EXPECT_TRUE(Host().HasChangeCallback());
}


// When both names are present the newer one wins, and the older one causes no error.
TEST_F(StartupTest, OlderNameIsIgnoredNextToTheNewOne)
{
  EXPECT_EQ(0, Start(HostConfigurationWithMembers(
                     "\"WebService\" : \"" + WS + "old\", \"WebServiceTokenValidationUrl\" : \"" + WS + "new\"")));
  EXPECT_TRUE(HasLine(LEVEL_WARNING, "Authorization plugin: url defined for Token Validation: " + WS +
                         "new, resource tokens validation is enabled"));
}


// ---- options of the wrong type

struct WrongType
{
  const char* name;
  const char* configuration;
  // The whole error line, in which members of a section appear with their dotted path, such as
  // "DicomWeb.Root".
  const char* message;
};

// GoogleTest finds this function by the type of the argument and prints the configuration in place
// of raw bytes.
void PrintTo(const WrongType& value, std::ostream* os)
{
  *os << value.configuration;
}

class WrongTypeOption : public StartupTest, public ::testing::WithParamInterface<WrongType>
{
};

// The detailed line names the option and the short "Bad file format" ends the log. A wrong type
// stops the start-up and is not replaced by a default.
TEST_P(WrongTypeOption, FailsNamingTheFullPath)
{
  EXPECT_EQ(-1, Start(GetParam().configuration));
  EXPECT_TRUE(HasLine(LEVEL_ERROR, GetParam().message)) << GetParam().configuration;
  EXPECT_EQ("Bad file format", Errors().back());
  EXPECT_FALSE(Host().HasFilter());
}

// Values are not converted: "false" in quotes is no Boolean and null is no string. One number
// among strings spoils a whole list. The password row also gives a user name, because a password
// on its own is refused with another message.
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


TEST_F(StartupTest, PasswordWithoutUserNameRefusesTheStartup)
{
  EXPECT_EQ(-1, Start("{ \"Authorization\" : { \"WebServiceSettingsRolesUrl\" : \"" + WS + "roles\", "
                      "\"WebServicePassword\" : \"secret\" } }"));
  // Counts the lines, so that the mistake is reported once and not repeated on the way out.
  EXPECT_EQ(1u, VantiroTests::CountLinesContaining(Host(), LEVEL_ERROR,
                                                   "Authorization plugin: the option \"WebServicePassword\" is given "
                                                   "without \"WebServiceUsername\""));
}


// The two token options accept a plain string in place of a list. That is an exception:
// "UncheckedFolders" and the other list options in the table above refuse one.
TEST_F(StartupTest, SingleTokenNameIsAccepted)
{
  EXPECT_EQ(0, Start("{ \"Authorization\" : { \"WebServiceSettingsRolesUrl\" : \"" + WS + "roles\", "
                     "\"TokenHttpHeaders\" : \"token\", \"TokenGetArguments\" : \"t\" } }"));
  EXPECT_TRUE(Errors().empty());
}


// ---- paths served without checks

TEST_F(StartupTest, StandardConfigurationsAddOnTopOfTheUserLists)
{
  // "unknown" stands between two known names, so the test covers both that it causes no error and
  // that the entry after it is still applied.
  EXPECT_EQ(0, Start(HostConfigurationWithMembers(
                     "\"WebServiceTokenValidationUrl\" : \"" + WS + "validate\", "
                     "\"UncheckedFolders\" : [ \"/mine/\" ], \"UncheckedResources\" : [ \"/app.js\" ], "
                     "\"StandardConfigurations\" : [ \"vuma\", \"unknown\", \"quarl-webviewer\" ]")));
  EXPECT_TRUE(Errors().empty());

  // The filter answers 1 to let a request through and 0 to refuse it. "/system" appears in neither
  // user list, while "/mine/a" falls under the folder and "/app.js" equals the listed resource.
  EXPECT_EQ(1, Host().CallFilter(VantiroPluginHttpMethod_Get, "/vuma/index.html"));
  EXPECT_EQ(1, Host().CallFilter(VantiroPluginHttpMethod_Get, "/quarl-webviewer/app.js"));
  EXPECT_EQ(1, Host().CallFilter(VantiroPluginHttpMethod_Get, "/system"));
  EXPECT_EQ(1, Host().CallFilter(VantiroPluginHttpMethod_Get, "/mine/a"));
  EXPECT_EQ(1, Host().CallFilter(VantiroPluginHttpMethod_Get, "/app.js"));

  // Entries that were not asked for add nothing; the web service is unreachable, so checked paths are refused.
  EXPECT_EQ(0, Host().CallFilter(VantiroPluginHttpMethod_Get, "/kelmar-viewer/app/index.html"));
  EXPECT_EQ(0, Host().CallFilter(VantiroPluginHttpMethod_Get, "/ui/app/index.html"));
  // The same path was let through as a GET above: the exemption does not extend to POST.
  EXPECT_EQ(0, Host().CallFilter(VantiroPluginHttpMethod_Post, "/vuma/index.html"));
}


// ---- permission rules

TEST_F(StartupTest, DefaultRulesUseTheDicomWebRoot)
{
  // The root "/dw/" becomes part of the patterns, so the rule for uploads reads "^/dw/studies$".
  EXPECT_EQ(0, Start("{ \"AuthenticationEnabled\" : false, \"DicomWeb\" : { \"Root\" : \"/dw/\" }, "
                     "\"Authorization\" : { \"WebServiceUserProfileUrl\" : \"" + WS + "profile\" } }"));

  // A rule is logged as method, pattern and permissions. This one has no permissions, so the line
  // ends with the dash and a space.
  EXPECT_TRUE(HasLine(LEVEL_WARNING, "Authorization plugin: adding a new permission pattern: post ^/auth/tokens/decode$ - "));
  EXPECT_TRUE(HasLine(LEVEL_WARNING, "Authorization plugin: adding a new permission pattern: post ^/dw/studies$ - all|upload"));
  EXPECT_TRUE(HasLine(LEVEL_WARNING, "Authorization plugin: adding a new permission pattern: get ^/auth/settings/permissions$ - admin-permissions"));
  EXPECT_TRUE(Host().HasFilter());
}


TEST_F(StartupTest, ADicomWebRootThatBreaksTheUriPatternsFailsTheStartUp)
{
  // The open parenthesis is harmless as a path but makes the regular expressions built from the
  // root invalid. The validation URL would otherwise register both a listener and a filter, so
  // their absence shows that the failure comes first.
  EXPECT_EQ(-1, Start("{ \"AuthenticationEnabled\" : false, \"DicomWeb\" : { \"Root\" : \"/dicom(web/\" }, "
                      "\"Authorization\" : { \"WebServiceTokenValidationUrl\" : \"" + WS + "validate\" } }"));

  EXPECT_FALSE(Errors().empty());
  EXPECT_FALSE(Host().HasChangeCallback());
  EXPECT_FALSE(Host().HasFilter());
}


TEST_F(StartupTest, UserRulesReplaceTheDefaultTable)
{
  // A single user rule is given; the default table is not merged with it. The method may be
  // written in upper case and is logged in lower case.
  EXPECT_EQ(0, Start(HostConfigurationWithMembers(
                     "\"WebServiceUserProfileUrl\" : \"" + WS + "profile\", "
                     "\"Permissions\" : [ [ \"GET\", \"^/mine$\", \"all\" ] ]")));

  EXPECT_TRUE(HasLine(LEVEL_WARNING, "Authorization plugin: adding a new permission pattern: get ^/mine$ - all"));
  EXPECT_FALSE(HasLine(LEVEL_WARNING, "Authorization plugin: adding a new permission pattern: get ^/statistics$ - all|view"));
}


struct BadRules
{
  const char* name;
  // Raw JSON pasted in as the value of "Permissions", so a row can hold a value of any type.
  const char* permissions;
  // Has a default, so rows that do not check a particular text can leave it out.
  const char* inError = "";   // a text that an error line holds
};

void PrintTo(const BadRules& value, std::ostream* os)
{
  *os << value.permissions;
}

class BadPermissionRules : public StartupTest, public ::testing::WithParamInterface<BadRules>
{
};

// The rules are read before the routes are registered, so a bad rule leaves no route behind. The
// conflict with the host's authentication is found later and leaves five.
TEST_P(BadPermissionRules, FailTheStartupWithoutFilter)
{
  EXPECT_EQ(-1, Start(HostConfigurationWithMembers(
                      "\"WebServiceUserProfileUrl\" : \"" + WS + "profile\", "
                      "\"Permissions\" : " + std::string(GetParam().permissions))));
  EXPECT_FALSE(Errors().empty());
  EXPECT_TRUE(HasLineContaining(LEVEL_ERROR, GetParam().inError));
  EXPECT_FALSE(Host().HasFilter());
  EXPECT_TRUE(Host().GetRestRoutes().empty());
}

// A null is refused and does not select the default table. The short row lacks its permissions,
// and "PATCH" is not an accepted method. The last two rows have an unclosed parenthesis, and the
// final one also requires the faulty pattern to be quoted in an error.
INSTANTIATE_TEST_SUITE_P(Rules, BadPermissionRules, ::testing::Values(
  BadRules{ "Null", "null" },
  BadRules{ "NotAnArray", "{ }" },
  BadRules{ "ShortRow", "[ [ \"get\", \"^/a$\" ] ]" },
  BadRules{ "UnknownMethod", "[ [ \"PATCH\", \"^/a$\", \"all\" ] ]" },
  BadRules{ "InvalidExpression", "[ [ \"get\", \"^/(a$\", \"all\" ] ]" },
  BadRules{ "AnInvalidPermissionPatternIsNamed", "[ [ \"get\", \"^/studies/([a-f0-9-]+$\", \"all|view\" ] ]",
            "\"^/studies/([a-f0-9-]+$\"" }),
  [](const ::testing::TestParamInfo<BadRules>& info) { return std::string(info.param.name); });


// ---- the account of the web service

struct Account
{
  const char* name;
  // The text directly follows the "TokenHttpHeaders" member in the JSON, hence the leading comma;
  // an empty text adds nothing.
  const char* members;        // added to the section, after a comma
  const char* authorization;  // the header the profile request carries, nullptr for none
  const char* identifier;     // "identifier" of its body, "" for none
};

std::ostream& operator<<(std::ostream& stream, const Account& c)
{
  return stream << c.name;
}

class WebServiceAccount : public StartupTest, public ::testing::WithParamInterface<Account>
{
protected:
  // Answers the profile request for real and records it, which the unreachable WS address could
  // not do.
  VantiroTests::TestWebService service_;
};

// Starts with a user-profile URL and the account of the row, then lets the filter ask for one profile.
TEST_P(WebServiceAccount, GoesWithTheProfileRequestAsConfigured)
{
  const Account& c = GetParam();
  // The token "abc" is the one sent with the request below, so the service knows the user and the
  // filter can grant access.
  service_.AddUserProfile("abc", "user", { "all" }, { "*" });

  ASSERT_EQ(0, Start(HostConfigurationWithMembers(
                     "\"WebServiceUserProfileUrl\" : \"" + service_.GetUserProfileUrl() + "\", "
                     "\"TokenHttpHeaders\" : \"token\"" + std::string(c.members))));

  // The profile is requested while the filter runs, not during start-up, so this call has to come
  // before the recorded requests are read. The token travels in the header named by
  // "TokenHttpHeaders".
  EXPECT_EQ(1, Host().CallFilter(VantiroPluginHttpMethod_Get, "/system", { { "token", "abc" } }));

  const std::vector<VantiroTests::RecordedRequest> requests =
    service_.GetRequests(VantiroTests::TestWebService::USER_PROFILE_PATH);
  // One filter call leads to one profile request, and the ASSERT protects requests[0].
  ASSERT_EQ(1u, requests.size());
  // A null pointer cannot be compared with a string, so a missing header is tested on its own
  // path.
  if (c.authorization == nullptr)
  {
    EXPECT_FALSE(requests[0].HasHeader("Authorization"));
  }
  else
  {
    EXPECT_EQ(c.authorization, requests[0].GetHeader("Authorization"));
  }
  // JsonCpp turns a missing member into a null value, whose asString() is "". Rows without an
  // identifier therefore match with no special case.
  EXPECT_EQ(c.identifier, requests[0].GetJsonBody()["identifier"].asString());
}

INSTANTIATE_TEST_SUITE_P(Options, WebServiceAccount, ::testing::Values(
  Account{ "UserNameWithPasswordIsSent", ", \"WebServiceUsername\" : \"alice\", \"WebServicePassword\" : \"secret\"",
           "Basic YWxpY2U6c2VjcmV0", "" },  // alice:secret
  Account{ "NoAccountSendsNoCredentials", "", nullptr, "" },
  Account{ "IdentifierGoesWithTheProfileRequest", ", \"WebServiceIdentifier\" : \"vantiro-main\"",
           nullptr, "vantiro-main" }),
  [](const ::testing::TestParamInfo<Account>& info) { return std::string(info.param.name); });


// ---- resource levels

TEST_F(StartupTest, CheckedAndUncheckedLevelsExcludeEachOther)
{
  // The presence of the second option is what counts: the list is empty and the combination is
  // still refused.
  EXPECT_EQ(-1, Start("{ \"Authorization\" : { \"CheckedLevel\" : \"series\", \"UncheckedLevels\" : [] } }"));
  EXPECT_EQ("Authorization plugin: you may only provide one of 'CheckedLevel' or 'UncheckedLevels' configurations",
            Errors().back());
}


// A mistake in the options read after the web-service URLs is reported after
// the lines that say what those URLs enable.
class LevelMistake : public StartupTest, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(LevelMistake, ComesAfterTheLinesOfTheUrls)
{
  EXPECT_EQ(-1, Start("{ \"Authorization\" : { \"WebServiceUserProfileUrl\" : \"" + WS + "user\", " +
                      GetParam() + " } }"));

  // Takes the lines of all levels in one sequence, because the separate lists of warnings and
  // errors would lose their relative order.
  const std::vector<HostStandIn::LogLine> logs = Host().GetLogs();
  // The number of lines stands for "not found", since no valid index reaches it.
  size_t lastUrlLine = logs.size(), firstError = logs.size();
  for (size_t i = 0; i < logs.size(); i++)
  {
    // With these options this is the last line about a single URL, so it marks the end of that
    // group.
    if (logs[i].message == "Authorization plugin: no settings-roles url defined")
    {
      lastUrlLine = i;
    }
    // The second condition keeps the first error: once an index is stored it no longer equals the
    // size, and later errors are passed over.
    if (logs[i].level == LEVEL_ERROR && firstError == logs.size())
    {
      firstError = i;
    }
  }
  // Needed before the comparison. With 8 lines, the URL line at 5 and no error at all, 5 < 8 would
  // pass although nothing had been reported.
  ASSERT_LT(lastUrlLine, logs.size());
  ASSERT_LT(firstError, logs.size());
  EXPECT_LT(lastUrlLine, firstError);
}

// Each value is a piece of JSON placed after the user-profile URL. One breaks the rule about the
// two options and the other names a level that does not exist; both must be reported at the same
// late point.
INSTANTIATE_TEST_SUITE_P(Levels, LevelMistake, ::testing::Values(
  "\"CheckedLevel\" : \"series\", \"UncheckedLevels\" : []",
  "\"CheckedLevel\" : \"sutdy\""),
  [](const ::testing::TestParamInfo<const char*>& info) { return info.index == 0 ? "BothLevelOptions" : "UnknownLevel"; });


TEST_F(StartupTest, CheckedSystemLevelLeavesUncheckedLevelsUsable)
{
  // Unlike "series" above, a checked level of "system" does not exclude "UncheckedLevels". The
  // plural "patients" is accepted as a level name too.
  EXPECT_EQ(0, Start("{ \"Authorization\" : { \"WebServiceSettingsRolesUrl\" : \"" + WS + "roles\", "
                     "\"CheckedLevel\" : \"system\", \"UncheckedLevels\" : [ \"patients\" ] } }"));
  EXPECT_TRUE(Errors().empty());
}


class UnknownLevel : public StartupTest, public ::testing::WithParamInterface<const char*>
{
};

// These sections give no URL, yet the levels are still checked and a bad name stops the start-up.
TEST_P(UnknownLevel, FailsTheStartup)
{
  EXPECT_EQ(-1, Start(GetParam()));
  EXPECT_EQ("Parameter out of range", Errors().back());
}

// One valid entry does not save the list: "patient" is accepted and "everything" still fails the
// start.
INSTANTIATE_TEST_SUITE_P(Levels, UnknownLevel, ::testing::Values(
  "{ \"Authorization\" : { \"CheckedLevel\" : \"sutdy\" } }",
  "{ \"Authorization\" : { \"UncheckedLevels\" : [ \"patient\", \"everything\" ] } }"),
  [](const ::testing::TestParamInfo<const char*>& info) { return info.index == 0 ? "CheckedLevel" : "UncheckedLevels"; });
