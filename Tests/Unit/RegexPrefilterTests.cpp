/*
 * Tests a filter that reads from a regular expression the literal texts its matches begin with, so
 * that a text can be refused without running the expression. One table of cases serves two tests:
 * the first compares the prefixes read, the second compares MayMatch() with boost::regex_match
 * over many texts.
 */
#include "Framework/RegexPrefilter.h"

#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <algorithm>
#include <string>
#include <vector>

using Vantiro::RegexPrefilter;

namespace
{
  struct PrefilterCase
  {
    const char* expression;
    std::vector<std::string> prefixes;  // what the prefilter reads from it
    // True if the prefixes are the complete matching texts, so that MayMatch() gives the final
    // answer.
    bool exact;
  };

  const std::vector<PrefilterCase>& GetCases()
  {
    // Keep the prefixes of each case sorted, because the test sorts what it gets before comparing.
    // Alternatives multiply: four names with two endings give eight prefixes.
    static const std::vector<PrefilterCase> cases = {
      { "^/statistics$", { "/statistics" }, true },
      { "^/(patients|studies|series|instances)(|/)", { "/instances", "/instances/", "/patients", "/patients/",
                                                       "/series", "/series/", "/studies", "/studies/" }, true },
      { "^/(patients|studies)/([a-f0-9-]+)(|/.*)$", { "/patients/", "/studies/" }, false },
      { "^/plugins/(.*)$", { "/plugins/" }, false },
      { "^/dicom-web/studies/([.0-9]+)", { "/dicom-web/studies/" }, false },
      { "^/tools/create\\-dicom$", { "/tools/create-dicom" }, true },
      { "^/ab?c", { "/a" }, false },              // an optional character ends the literal part before it
      { "^/ab+c", { "/a" }, false },
      { "^/a(b|c)*", { "/a" }, false },           // a repeated group too
      { "^/a|^/b", { "" }, false },               // an alternative at the top level: every text may match
      { "^/a(?i)bc", { "" }, false },             // flags: not read at all
      { "(?i)^/abc", { "" }, false },
      { "^/a[bc]d", { "/a" }, false },
      { "^/a\\d", { "/a" }, false },
      { "^/a\\Q|\\E", { "" }, false },
      { "/a.b", { "/a" }, false },                // no "^": a whole match starts at the start all the same
      { "^/a$b", { "/a" }, false },
      { "^/a^b", { "/a" }, false },
      { "", { "" }, true },
    };
    return cases;
  }
}


TEST(RegexPrefilter, ReadsTheLiteralTextsThatEveryMatchBeginsWith)
{
  for (const PrefilterCase& c : GetCases())
  {
    const RegexPrefilter prefilter(c.expression);
    std::vector<std::string> prefixes = prefilter.GetPrefixes();
    std::sort(prefixes.begin(), prefixes.end());
    EXPECT_EQ(c.prefixes, prefixes) << c.expression;
    EXPECT_EQ(c.exact, prefilter.IsExact()) << c.expression;
  }
}


TEST(RegexPrefilter, NeverRefusesATextThatTheExpressionMatches)
{
  const std::vector<std::string> texts = {
    "", "/", "/a", "/ab", "/abc", "/ac", "/abbc", "/abd", "/acd", "/a1", "/b", "/aBC", "/abC", "/a|",
    "/statistics", "/statistics/", "/studies", "/studies/", "/studies/0a1b", "/studiesx", "/patients/",
    "/plugins/", "/plugins/x", "/dicom-web/studies/1.2", "/tools/create-dicom", "/axb", "/a.b",
  };

  for (const PrefilterCase& c : GetCases())
  {
    const boost::regex expression(c.expression);
    const RegexPrefilter prefilter(c.expression);
    for (const std::string& text : texts)
    {
      const bool matches = boost::regex_match(text, expression);
      if (matches)
      {
        // Only a wrong refusal is an error here. For "^/ab?c" the prefix is "/a", so "/abd" may
        // pass without matching.
        EXPECT_TRUE(prefilter.MayMatch(text)) << c.expression << " on " << text;
      }
      if (prefilter.IsExact())
      {
        // An exact prefilter must agree in both directions.
        EXPECT_EQ(matches, prefilter.MayMatch(text)) << c.expression << " on " << text;
      }
    }
  }

  EXPECT_FALSE(RegexPrefilter("^/studies/([a-f0-9-]+)$").MayMatch("/series/0a1b"));
  // Refused although it begins with "/studies/": with an exact prefilter the whole text has to
  // equal a prefix.
  EXPECT_FALSE(RegexPrefilter("^/(patients|studies)(|/)").MayMatch("/studies/0a1b"));
  // Without an expression nothing is refused.
  EXPECT_TRUE(RegexPrefilter().MayMatch("anything"));
}
