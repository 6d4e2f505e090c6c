// Configuration mistakes that change what is protected are warned about at
// start-up, and the plug-in still starts as configured; a section that cannot
// be what the site meant refuses the start-up. Real library in the
// stand-in host, one start-up per test.

#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/TestConfiguration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{
  using VantiroTests::LEVEL_ERROR;
  using VantiroTests::LEVEL_WARNING;

  /** The warnings of start-up that are about mistakes (not the usual start-up lines). */
  std::vector<std::string> MistakeWarnings(const HostStandIn::StandInHost& host)
  {
    std::vector<std::string> result;
    for (const std::string& warning : host.GetLogMessages(LEVEL_WARNING))
    {
      // A warning counts as a mistake only through one of these phrases. A new kind of warning
      // worded differently is dropped here, so a case that expects it fails and a case that
      // expects none still passes; add its phrase when you add the warning.
      if (warning.find("unknown and ignored") != std::string::npos ||
          warning.find("covers every path") != std::string::npos ||
          warning.find("did you mean") != std::string::npos ||
          warning.find("is not a JSON object") != std::string::npos)
      {
        // The order of the log is kept, because the test compares the whole list.
        result.push_back(warning);
      }
    }
    return result;
  }

  struct Mistake
  {
    const char* name;
    // Must parse to a JSON object, since the test adds a member to it before starting.
    const char* section;    // members of "Authorization", as JSON
    // The full text of each expected warning, in log order; empty when the section must raise
    // none.
    std::vector<std::string> warnings;
  };

  class ConfigurationMistakeTest : public PluginTest, public ::testing::WithParamInterface<Mistake>
  {
  };

  // Adds nothing to the base; it gives the tests of the section as a whole their own suite,
  // without a parameter.
  class ConfigurationSectionTest : public PluginTest
  {
  };

  // A std::string rather than a literal, so that + can join it to the text behind it in the cases
  // below.
  const std::string OPTION = "Authorization plugin: the option ";
  const std::string ENTRY = "Authorization plugin: the entry ";
}


TEST_P(ConfigurationMistakeTest, IsWarnedAndTheStartupGoesOn)
{
  Json::Value section = VantiroTests::ParseJson(GetParam().section);
  // Set here for every case, so that the table holds only the members under test; a case that sets
  // this member itself would be overwritten.
  section["WebServiceUserProfileUrl"] = "http://127.0.0.1:9/profile";

  // Stops the test on a failed start, as the filter and the warnings mean little after one.
  ASSERT_EQ(0, plugin_.Start(VantiroTests::HostConfiguration(section)));
  EXPECT_TRUE(Host().HasFilter());
  // Compares whole lists: a missing, additional or reordered warning fails the case.
  EXPECT_EQ(GetParam().warnings, MistakeWarnings(Host()));
}

// Expected warnings are sorted by name, not in the order of the JSON text: "SeveralOptions" writes
// "Verbose" before "UncheckedFolder" but expects it last, and "StandardConfigurations" expects
// "unknown" before "vantiro-explorer2". A name close to a known one gets a suggestion; "Verbose"
// gets none, and the entry "unknown" gets the list of known entries instead. The first and last
// cases guard against false alarms: "/" is reported as a folder but not as a resource. The lambda
// names each test after its case, so names must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Startup, ConfigurationMistakeTest, ::testing::Values(
  Mistake{ "None", R"({"CheckedLevel": "study", "TokenHttpHeaders": "token", "UncheckedFolders": ["/app/"],
                       "StandardConfigurations": ["vantiro-explorer-2", "vuma"]})", {} },
  Mistake{ "MisspeltOption", R"({"CheckedLevell": "study"})",
           { OPTION + "\"CheckedLevell\" of the section \"Authorization\" is unknown and ignored, "
                      "did you mean \"CheckedLevel\"?" } },
  Mistake{ "OptionInTheWrongCase", R"({"tokenhttpheaders": ["token"]})",
           { OPTION + "\"tokenhttpheaders\" of the section \"Authorization\" is unknown and ignored, "
                      "did you mean \"TokenHttpHeaders\"?" } },
  Mistake{ "SeveralOptions", R"({"TokenHttpHeader": "token", "Verbose": true, "UncheckedFolder": ["/app/"]})",
           { OPTION + "\"TokenHttpHeader\" of the section \"Authorization\" is unknown and ignored, "
                      "did you mean \"TokenHttpHeaders\"?",
             OPTION + "\"UncheckedFolder\" of the section \"Authorization\" is unknown and ignored, "
                      "did you mean \"UncheckedFolders\"?",
             OPTION + "\"Verbose\" of the section \"Authorization\" is unknown and ignored" } },
  Mistake{ "StandardConfigurations", R"({"StandardConfigurations": ["vuma", "vantiro-explorer2", "unknown"]})",
           { ENTRY + "\"unknown\" of \"StandardConfigurations\" is unknown and ignored; the known entries are "
                     "\"kelmar-web-viewer\", \"quarl-webviewer\", \"vantiro-explorer-2\" and \"vuma\"",
             ENTRY + "\"vantiro-explorer2\" of \"StandardConfigurations\" is unknown and ignored, "
                     "did you mean \"vantiro-explorer-2\"?" } },
  Mistake{ "RootFolder", R"({"UncheckedFolders": ["/app/", "/"]})",
           { ENTRY + "\"/\" of \"UncheckedFolders\" covers every path: every GET request is served without any check" } },
  Mistake{ "EmptyFolder", R"({"UncheckedFolders": [""]})",
           { ENTRY + "\"\" of \"UncheckedFolders\" covers every path: every GET request is served without any check" } },
  Mistake{ "RootResourceIsOnlyTheRoot", R"({"UncheckedResources": ["/"]})", {} }),
  [](const ::testing::TestParamInfo<Mistake>& info) { return std::string(info.param.name); });


// A near miss of the section's name is fatal, unlike a near miss of an option inside it, which
// only warns.
TEST_F(ConfigurationSectionTest, AMisspeltSectionRefusesTheStartup)
{
  ASSERT_EQ(-1, plugin_.Start(R"({"AuthenticationEnabled": false,
                                  "Authorisation": {"WebServiceRootUrl": "http://127.0.0.1:9/"}})"));

  EXPECT_FALSE(Host().HasFilter());
  // This must be the last error logged, so an error added after it would fail the test.
  EXPECT_EQ("Authorization plugin: the configuration has no section \"Authorization\" but a member \"Authorisation\", "
            "did you mean \"Authorization\"? refusing to start rather than serve every request unprotected",
            Host().GetLogMessages(LEVEL_ERROR).back());
}


TEST_F(ConfigurationSectionTest, ASectionThatIsNotAnObjectRefusesTheStartup)
{
  ASSERT_EQ(-1, plugin_.Start(R"({"Authorization": "on"})"));

  EXPECT_EQ("Authorization plugin: the member \"Authorization\" of the configuration is not a JSON object: "
            "refusing to start rather than serve every request unprotected",
            Host().GetLogMessages(LEVEL_ERROR).back());
}


// The counterpart of the misspelt section: "DicomWeb" resembles nothing expected, so the start
// succeeds and the last warning just says that the plug-in is disabled.
TEST_F(ConfigurationSectionTest, WithoutAnySectionNothingMoreIsSaid)
{
  ASSERT_EQ(0, plugin_.Start(R"({"AuthenticationEnabled": false, "DicomWeb": {}})"));

  EXPECT_EQ("No section \"Authorization\" in the configuration file, the authorization plugin is disabled",
            Host().GetLogMessages(LEVEL_WARNING).back());
}


struct InvalidLevel
{
  const char* name;
  // The complete value of "Authorization", pasted into the configuration as text.
  const char* section;
  // The option as the message quotes it, with its section in front: "Authorization.CheckedLevel".
  const char* option;
  const char* value;
};

class InvalidLevelTest : public PluginTest, public ::testing::WithParamInterface<InvalidLevel>
{
};

TEST_P(InvalidLevelTest, NamesItsOptionAndTheAcceptedValuesAndFailsTheStartup)
{
  const InvalidLevel& c = GetParam();
  // For the first case this gives {"Authorization": {"CheckedLevel": "sutdy"}}.
  ASSERT_EQ(-1, plugin_.Start(std::string(R"({"Authorization": )") + c.section + "}"));

  const std::string expected = std::string("Authorization plugin: the option \"") + c.option +
    "\" holds the invalid access level \"" + c.value + "\"; the accepted values are \"patient\", \"study\", "
    "\"series\", \"instance\" and \"system\", in any case (\"patients\", \"studies\" and \"instances\" too)";
  const std::vector<std::string> errors = Host().GetLogMessages(LEVEL_ERROR);
  // Searched for among all errors, because the detailed message is not the last one: the general
  // error checked next follows it.
  EXPECT_NE(errors.end(), std::find(errors.begin(), errors.end(), expected));
  EXPECT_EQ("Parameter out of range", errors.back());
}

// The second case puts the valid "patient" before "everything", so the message has to name the
// offending entry and not just the first of the list.
INSTANTIATE_TEST_SUITE_P(Startup, InvalidLevelTest, ::testing::Values(
  InvalidLevel{ "CheckedLevel", R"({"CheckedLevel": "sutdy"})", "Authorization.CheckedLevel", "sutdy" },
  InvalidLevel{ "UncheckedLevels", R"({"UncheckedLevels": ["patient", "everything"]})",
                "Authorization.UncheckedLevels", "everything" }),
  [](const ::testing::TestParamInfo<InvalidLevel>& info) { return std::string(info.param.name); });
