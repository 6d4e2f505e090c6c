// The simple matcher against Boost.Regex: the same answer and the same groups
// for the expressions of the rule tables and of the URI parser, on written
// paths and on generated ones.

#include "Framework/SimpleRegexMatcher.h"
#include "Plugin/DefaultAuthorizationParser.h"
#include "Plugin/MemoryCache.h"

#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <random>
#include <string>
#include <vector>

using Vantiro::SimpleRegexMatcher;

namespace
{
  // The default permission table (root "dicom-web"), the body-addressed routes, and shapes around them
  const char* const TABLE_EXPRESSIONS[] = {
    "^/auth/tokens/decode$", "^/tools/lookup$", "^/tools/find$", "^/(patients|studies|series|instances)(|/)",
    "^/statistics$", "^/changes$", "^/system$", "^/plugins$", "^/plugins/(.*)$",
    "^/auth/tokens/(viewer-instant-link|nobrivue-instant-link)$", "^/auth/tokens/(download-instant-link)$",
    "^/auth/tokens/(quarl-viewer-publication|nobrivue-viewer-publication|kelmar-viewer-publication|vuma-viewer-publication)$",
    "^/instances$", "^/dicom-web/studies$", "^/tools/create-dicom$", "^/stl/encode-rtstruct$", "^/stl/encode-nifti$",
    "^/jobs/([a-f0-9-]+)$", "^/(peers|modalities)/(.*)/store$", "^/(peers|modalities)$", "^/modalities/(.*)/echo$",
    "^/modalities/(.*)/query$", "^/queries/([a-f0-9-]+)/answers$", "^/modalities/(.*)/move$",
    "^/dicom-web/servers$", "^/dicom-web/(servers)/(.*)/stow$", "^/dicom-web/(studies|series|instances)(|/)$",
    "^/(patients|studies|series|instances)/([a-f0-9-]+)/(modify|merge)(.*)$",
    "^/(patients|studies|series|instances)/([a-f0-9-]+)/anonymize(.*)$", "^/tools/labels$",
    "^/(patients|studies|series|instances)/([a-f0-9-]+)/labels/(.*)$",
    "^/(patients|studies|series|instances)/([a-f0-9-]+)$", "^/tools/bulk-delete$", "^/tools/log-level$",
    "^/auth/settings/roles$", "^/auth/settings/permissions$", "^/auth/metrics$", "^/auth/health$",
    "^/tools/bulk-(delete|modify|anonymize|content)(|/)$",
    "^/(peers|modalities)/([^/]+)/(store|store-straight|move)(|/)$",
    "^/tools/(create-archive|create-media|create-media-extended)(|/)$",
    // Shapes that make the matcher backtrack, nest or give up runs
    "^/a(.*)/(.*)$", "^/a(b|bc)(c|)$", "^/a(b(c|d)|e)f?$", "/x.y", "^/a[^/]*b$", "^/a-?b+$", "^/a\\.b\\-c$",
    "^/(|a|ab)(b*)$", "^/a[]b]$", "^/a[-b]$", "^/a[b-]$", "^/a[^-]$", "^/(a|b)(c|d)(e|f)$", "",
    "^$", "^/a$", "^(/a|/b)$", "^/(a*)(a*)$", "^/(a|ab)(c|bcd)(d*)$", "^/([a-c]*)(b|)(c+)$", "^/((a|b)c|d)(e|)$",
    "^/(x(.*))/(y|)$", "^/([^/]*)/([^/]*)$",
  };

  // Outside the subset: the matcher must say so
  const char* const UNUSABLE_EXPRESSIONS[] = {
    "^/a|^/b", "^/a\\d$", "^/a{2}$", "^/a*?$", "^/a++$", "^/(a)*$", "^/(?:a)$", "(?i)^/a$", "^/a[[:alpha:]]$",
    "^/a[\\d]$", "^/([0-9]+)?x$", "^/a$b", "^/a^b", "^/a]$", "^/a(b$", "^/a)$", "^/\xc3\xa9$", "^/a\\Qb\\E$", "^/a\\bc$",
  };

  // Takes the parser's patterns from the parser itself, so a change there is tested without
  // editing the table above.
  std::vector<std::string> GetExpressions()
  {
    std::vector<std::string> expressions(std::begin(TABLE_EXPRESSIONS), std::end(TABLE_EXPRESSIONS));

    // The URI parser's single-resource patterns, as the table's keyword expands them
    VantiroPlugins::MemoryCache::Factory factory(16);
    std::vector<boost::regex> patterns;
    VantiroPlugins::DefaultAuthorizationParser(factory, "/dicom-web/").GetSingleResourcePatterns(patterns);
    for (const boost::regex& pattern : patterns)
    {
      // str() gives back the source text, which ExpectSameAsBoost() then compiles for both
      // engines.
      expressions.push_back(pattern.str());
    }
    return expressions;
  }

  // Mostly near misses: with and without a trailing slash, empty segments, a line feed where "."
  // or the end is tested, and upper case. "/studies/0A1B", for instance, must not match
  // "[a-f0-9-]+".
  const char* const WRITTEN_PATHS[] = {
    "", "/", "/a", "/ab", "/abc", "/abcf", "/aef", "/abdf", "/a/b", "/a//", "/a.b-c", "/axb-c", "/ab", "/abbb",
    "/a-b", "/a]", "/a-", "/ac", "/ace", "/bdf", "/12x", "/x", "/x.y", "/xzy", "/a/x/b", "/ax/yb",
    "/studies", "/studies/", "/studies/0a1b-2c", "/studies/0a1b-2c/", "/studies/0a1b-2c/series", "/studies/0A1B",
    "/studies/0a1b\n", "/studies/\n/x", "/studies/0a1b/\n", "/series/ab/labels/x", "/series/ab/labels/",
    "/instances/ab/modify", "/instances/ab/merge/x", "/patients/ab/anonymize", "/jobs/ab-12", "/jobs/",
    "/modalities/x/y/echo", "/modalities//echo", "/peers/p/store", "/peers/p/store/", "/peers/p/q/store",
    "/peers/p/store-straight", "/dicom-web/studies", "/dicom-web/studies/", "/dicom-web/studies/1.2.3",
    "/dicom-web/studies/1.2.3/series/4.5/instances/6.7/frames/1", "/dicom-web/studies/1.2.3/metadata",
    "/dicom-web/servers/s/x/stow", "/web-viewer/series/ab", "/web-viewer/instances/jpeg95-ab-cd_3",
    "/wsi/tiles/ab/0/1/2", "/tools/bulk-delete", "/tools/bulk-delete/", "/tools/create-media-extended/",
    "/auth/tokens/viewer-instant-link", "/plugins/x/y", "/plugins", "/statistics", "/statistics/",
  };

  /** Equal answers and, on a match, equal groups, prefix and suffix. */
  void ExpectSameAsBoost(const std::string& expression, const std::string& text)
  {
    const boost::regex compiled(expression);
    const SimpleRegexMatcher matcher(expression);
    // An expression that the matcher gives up on would prove nothing here. ASSERT leaves this
    // function only, so the callers' loops go on with the next pair.
    ASSERT_TRUE(matcher.IsUsable()) << expression;
    // mark_count() leaves out the whole match: "^/a(b|bc)(c|)$" has 2 groups, while its smatch has
    // 3 entries.
    ASSERT_EQ(compiled.mark_count(), matcher.GetGroupsCount()) << expression;

    boost::smatch expected;
    // regex_match() must consume the whole text, even for expressions without "$".
    // "^/(patients|studies|series|instances)(|/)" therefore accepts "/studies/" but not
    // "/studies/0a1b", and the matcher has to do the same.
    const bool matches = boost::regex_match(text, expected, compiled);

    // The form without groups is checked on its own. Result_Unknown fails as well, so each of
    // these pairs must be decided without falling back to Boost.
    EXPECT_EQ(matches ? SimpleRegexMatcher::Result_Match : SimpleRegexMatcher::Result_NoMatch,
              matcher.Match(text)) << expression << " on " << text;

    boost::smatch actual;
    const SimpleRegexMatcher::Result result = matcher.Match(text, actual);
    ASSERT_EQ(matches ? SimpleRegexMatcher::Result_Match : SimpleRegexMatcher::Result_NoMatch, result)
      << expression << " on " << text;

    if (matches)
    {
      ASSERT_EQ(expected.size(), actual.size()) << expression << " on " << text;
      // Entry 0 is the whole match. The groups show which alternative was taken: "^/a(b|bc)(c|)$"
      // on "/abc" must give "b" and "c", as the first alternative that leads to a match wins, and
      // not "bc" and an empty group.
      for (size_t i = 0; i < expected.size(); i++)
      {
        // Text alone cannot tell a group that took no part from one that matched nothing. On
        // "/aef", "^/a(b(c|d)|e)f?$" leaves its inner group unmatched; on "/ab", the "(c|)" of
        // "^/a(b|bc)(c|)$" matches an empty string at position 3.
        EXPECT_EQ(expected[i].matched, actual[i].matched) << expression << " on " << text << ", group " << i;
        EXPECT_EQ(expected.position(i), actual.position(i)) << expression << " on " << text << ", group " << i;
        EXPECT_EQ(expected.length(i), actual.length(i)) << expression << " on " << text << ", group " << i;
        EXPECT_EQ(expected[i].str(), actual[i].str()) << expression << " on " << text << ", group " << i;
      }
      EXPECT_EQ(expected.prefix().matched, actual.prefix().matched);
      EXPECT_EQ(expected.suffix().matched, actual.suffix().matched);
      // The groups must point into the caller's own text; a copy would have passed the comparisons
      // above.
      EXPECT_TRUE(actual[0].first == text.begin() && actual[0].second == text.end());
    }
  }
}


TEST(SimpleRegexMatcher, AgreesWithBoostOnTheRuleTablesAndWrittenPaths)
{
  for (const std::string& expression : GetExpressions())
  {
    for (const char* path : WRITTEN_PATHS)
    {
      ExpectSameAsBoost(expression, path);
    }
  }
}


TEST(SimpleRegexMatcher, AgreesWithBoostOnGeneratedPaths)
{
  // Paths built from the pieces of the expressions, with bytes that classes and "." must judge as Boost does
  const std::vector<std::string> pieces = {
    "/", "/", "/", "studies", "series", "instances", "patients", "dicom-web", "modalities", "peers", "store",
    "labels", "frames", "a", "b", "c", "d", "e", "f", "x", "y", "0", "1", "9", ".", "-", "_", "ab-12", "0a1b",
    "\n", "\r", std::string(1, '\0'), "\xc3\xa9", "\x80", "\xff", "A", "F", " ", "%2F", "|", "]", "echo", "move",
    "stow", "metadata", "servers", "merge", "modify", "anonymize", "bulk-", "delete", "tools", "create-media",
  };

  // The fixed seed makes a failure repeatable with the same standard library. Another one may give
  // other paths, since the standard does not define how the distributions draw their numbers.
  std::mt19937 random(20261221);
  // Both bounds are included, hence the -1. "/" is listed three times among the pieces, so it is
  // drawn three times as often as the others.
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<size_t> count(0, 9);

  // Built once, because each call constructs a parser and gets its patterns again.
  const std::vector<std::string> expressions = GetExpressions();
  for (int i = 0; i < 3000; i++)
  {
    // Every third path gets no leading slash, though its first piece may still be one. With a
    // count of 0 the path is just "" or "/".
    std::string path = (i % 3 == 0 ? "" : "/");
    const size_t n = count(random);
    for (size_t j = 0; j < n; j++)
    {
      path += pieces[pick(random)];
    }

    for (const std::string& expression : expressions)
    {
      ExpectSameAsBoost(expression, path);
    }
  }
}


TEST(SimpleRegexMatcher, GivesUpOutsideItsSubset)
{
  for (const char* expression : UNUSABLE_EXPRESSIONS)
  {
    // The constructor must accept even what Boost refuses to compile, such as the unclosed group
    // of "^/a(b$", and report it through IsUsable().
    const SimpleRegexMatcher matcher(expression);
    EXPECT_FALSE(matcher.IsUsable()) << expression;
    // Result_NoMatch would be a wrong answer here: "(?i)^/a$" and "^/a|^/b" do match "/a" in
    // Boost.
    EXPECT_EQ(SimpleRegexMatcher::Result_Unknown, matcher.Match("/a"));
  }

  // Without an expression there is nothing to match. The empty expression is different: it is in
  // the table above and must be usable.
  EXPECT_FALSE(SimpleRegexMatcher().IsUsable());
}


TEST(SimpleRegexMatcher, LeavesAMatchThatBacktracksTooMuchToBoost)
{
  // Three runs that the text can split in many ways, and a last literal that is never found
  const std::string expression = "^/(.*)/(.*)/(.*)/z$";
  const SimpleRegexMatcher matcher(expression);
  // The expression is within the subset; it is the text that makes the matcher give up, during the
  // match.
  ASSERT_TRUE(matcher.IsUsable());

  std::string text;
  for (int i = 0; i < 200; i++)
  {
    // Gives 200 slashes. The first is fixed and the other three of the expression can fall on any
    // of the remaining 199, which is 199 * 198 * 197 / 6 = 1,293,699 ways, none of them followed
    // by "z".
    text += "/a";
  }

  boost::smatch untouched;
  // The groups must stay as they were, so that a half-made match is not taken for a result.
  EXPECT_EQ(SimpleRegexMatcher::Result_Unknown, matcher.Match(text, untouched));
  EXPECT_TRUE(untouched.empty());

  // A short one is answered
  EXPECT_EQ(SimpleRegexMatcher::Result_NoMatch, matcher.Match("/a/b/c/d"));
  // The same object answers after having given up, so the effort spent on one text must not count
  // against the next. Here the slashes can be placed in one way only.
  EXPECT_EQ(SimpleRegexMatcher::Result_Match, matcher.Match("/a/b/c/z"));
}
