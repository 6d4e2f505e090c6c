// The name matching behind the start-up warnings about configuration mistakes,
// and the list of known options against the options that the default
// configuration documents.

#include "Plugin/Startup/ConfigurationWarnings.h"

#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>

using VantiroPlugins::ConfigurationWarnings;

// The distance counts single-character insertions, deletions and replacements. For the last row
// the shared "Unchecked" costs nothing. Then "Folders" becomes "Levels" in five edits: the "e" and
// the final "s" stay, "r" turns into "l", and "Fold" into "Lev" costs four more.
TEST(ConfigurationWarningsTest, EditDistanceCountsEditsAndIgnoresCase)
{
  const struct
  {
    const char* a;
    const char* b;
    size_t expected;
  } cases[] = {
    { "CheckedLevel", "CheckedLevel", 0 },
    { "checkedlevel", "CheckedLevel", 0 },
    { "CheckedLevell", "CheckedLevel", 1 },
    { "CheckdLevel", "CheckedLevel", 1 },
    { "Authorisation", "Authorization", 1 },
    { "Authroization", "Authorization", 2 },     // a transposition is two edits
    { "", "vuma", 4 },
    { "vuma", "", 4 },
    { "UncheckedFolders", "UncheckedLevels", 5 },
  };

  for (const auto& c : cases)
  {
    EXPECT_EQ(c.expected, ConfigurationWarnings::GetEditDistance(c.a, c.b)) << c.a << " / " << c.b;
    // The swapped call must give the same number, so that the order of the typed and the known
    // name cannot matter.
    EXPECT_EQ(c.expected, ConfigurationWarnings::GetEditDistance(c.b, c.a)) << c.b << " / " << c.a;
  }
}


// A name that differs from a known one in case alone still gets a suggestion, although its edit
// distance is 0. An exact match gets none. So the test for "known itself" has to respect case
// while the distance ignores it.
TEST(ConfigurationWarningsTest, TheClosestKnownNameIsSuggestedOnlyWhenItIsClose)
{
  const std::vector<std::string>& options = ConfigurationWarnings::GetKnownOptions();
  const std::vector<std::string>& standard = ConfigurationWarnings::GetKnownStandardConfigurations();

  const struct
  {
    const char* name;
    const std::vector<std::string>* known;
    const char* expected;   // "": nothing close
  } cases[] = {
    { "CheckedLevell", &options, "CheckedLevel" },
    { "TokenHttpHeader", &options, "TokenHttpHeaders" },
    { "tokenhttpheaders", &options, "TokenHttpHeaders" },
    { "UncheckedFolder", &options, "UncheckedFolders" },
    { "WebServiceUserName", &options, "WebServiceUsername" },
    { "WebServiceRootURL", &options, "WebServiceRootUrl" },
    { "Permission", &options, "Permissions" },
    { "CheckedLevel", &options, "" },            // known itself
    { "Verbose", &options, "" },
    { "Timeout", &options, "" },
    { "vantiro-explorer2", &standard, "vantiro-explorer-2" },
    { "kelmar-webviewer", &standard, "kelmar-web-viewer" },
    { "vumaa", &standard, "vuma" },
    { "unknown", &standard, "" },
    { "", &standard, "" },
  };

  for (const auto& c : cases)
  {
    EXPECT_EQ(c.expected, ConfigurationWarnings::FindClosestName(c.name, *c.known)) << c.name;
  }
}


TEST(ConfigurationWarningsTest, KnownOptionsAreSortedAndHoldEveryDocumentedOption)
{
  const std::vector<std::string>& known = ConfigurationWarnings::GetKnownOptions();
  // The order is that of std::string, which compares bytes: upper case sorts before lower case. A
  // new option must be inserted accordingly.
  EXPECT_TRUE(std::is_sorted(known.begin(), known.end()));
  // The set drops repeats, so the sizes are equal only if no option is listed twice.
  EXPECT_EQ(known.size(), std::set<std::string>(known.begin(), known.end()).size());

  // Options are documented one per line at the first level of the section, commented out or not.
  std::ifstream file(VANTIRO_SOURCE_DIR "/Resources/DefaultConfiguration.json");
  // Without this stop a missing file would just yield no lines to read.
  ASSERT_TRUE(file.good());

  // Exactly four spaces of indentation are accepted, then an optional "// " and the quoted name.
  // An option nested deeper has more spaces where the pattern wants a quote or a slash, so it is
  // skipped. regex_match needs the whole line, hence the ".*" at the end.
  const boost::regex option("^    (?:// )?\"([A-Za-z0-9]+)\" *:.*");
  std::set<std::string> documented;
  std::string line;
  while (std::getline(file, line))
  {
    boost::smatch what;
    if (boost::regex_match(line, what, option))
    {
      documented.insert(what[1]);
    }
  }

  // A lower bound, so that a changed layout of the configuration, which the pattern would no
  // longer match, fails here and does not pass with an empty loop below.
  EXPECT_LE(18u, documented.size());
  for (const std::string& name : documented)
  {
    // The check goes one way: a known option that is not documented is accepted.
    EXPECT_TRUE(std::find(known.begin(), known.end(), name) != known.end())
      << "\"" << name << "\" is documented but missing from the known options of Plugin/Startup/ConfigurationWarnings.cpp";
  }
}
