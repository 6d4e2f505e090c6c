// The permission table: loading rows, the DICOMweb root, the keyword of the
// single-resource patterns, full matches, the first rule winning, and the
// default table on paths with control bytes, case and empty segments.

#include "Plugin/Decision/PermissionParser.h"

#include "Framework/VantiroException.h"
#include "Plugin/Hierarchy/DefaultAuthorizationParser.h"
#include "Plugin/Startup/DefaultConfiguration.h"
#include "Plugin/Caches/MemoryCache.h"
#include "Tests/Support/JsonText.h"
#include "Tests/Support/LogLines.h"
#include "Tests/Support/TestHost.h"

#include <gtest/gtest.h>

using namespace VantiroPlugins;
using VantiroTests::ParseJson;

namespace
{
  // Stands for the URI parser: only its single-resource patterns are used here.
  class TwoPatternParser : public IAuthorizationParser
  {
  public:
    void Invalidate(Vantiro::ResourceType, const std::string&) override {}
    void NoteLabelChange(Vantiro::ResourceType, const std::string&) override {}
    void NoteLabelChangeOfAll() override {}

    bool Parse(AccessedResource::List&, const std::string&, const std::map<std::string, std::string>&) override
    {
      return false;
    }

    bool IsListOfResources(const std::string&) const override { return false; }

    // Both patterns are appended in this order and become rules in the same order, so a test that
    // expands them can count on two rules, studies before series.
    void GetSingleResourcePatterns(std::vector<boost::regex>& target) const override
    {
      // The tail "(|/.*)" takes the study itself as well as what lies below it: "/studies/abc" and
      // "/studies/abc/series" both match.
      target.push_back(boost::regex("^/studies/([a-f0-9-]+)(|/.*)$"));
      // This pattern has no tail, so "/series/abc" matches and "/series/abc/x" does not.
      target.push_back(boost::regex("^/series/([a-f0-9-]+)$"));
    }

    void AddDicomStudy(AccessedResource::List&, const std::string&) override {}
    bool IsSearchOfResources(const std::string&) const override { return false; }
    bool IsHierarchyConsistent(const std::string&, const std::map<std::string, std::string>&) override { return true; }
    void AddChildren(AccessedResource::List&, const AccessedResource&) override {}
  };


  class PermissionParserTest : public ::testing::Test
  {
  protected:
    // Logging goes to the test host, so that the lines can be read back.
    static HostStandIn::StandInHost& Host()
    {
      return VantiroTests::TestHost::Get().GetHost();
    }

    void SetUp() override
    {
      // Each rule added to a parser logs a warning, so the tests that count warnings need a host
      // reset before they start.
      VantiroTests::TestHost::Get().Reset();
    }

    static std::vector<std::string> Warnings()
    {
      return Host().GetLogMessages(VantiroTests::LEVEL_WARNING);
    }

    // Passed to the Add overload that takes a JSON table. The overload with three texts does
    // without a URI parser.
    TwoPatternParser uriParser_;
  };


  // One row describes a table of a single rule and one request against it. The rule's method is
  // text, as in a configuration, while the request's method is the host's enumeration.
  struct MatchCase
  {
    const char* method;
    const char* pattern;
    VantiroPluginHttpMethod requestMethod;
    const char* uri;
    bool matches;
  };
}


TEST_F(PermissionParserTest, MatchesTheWholeUriWithTheRuleMethodOnly)
{
  // The "GET" and "Get" rows show that the case of the method text does not matter. The second is
  // accepted as a rule, and the request fails only because it is a PUT. The last row shows that a
  // pattern without anchors still has to cover the whole path: "/tools/x" does not match
  // "/tools/x/".
  const MatchCase cases[] = {
    { "post", "^/auth/tokens/decode$", VantiroPluginHttpMethod_Post, "/auth/tokens/decode", true },
    { "post", "^/auth/tokens/decode$", VantiroPluginHttpMethod_Get, "/auth/tokens/decode", false },
    // No "$", yet the match is a full match
    { "get", "^/(patients|studies|series|instances)(|/)", VantiroPluginHttpMethod_Get, "/studies/1234", false },
    { "get", "^/(patients|studies|series|instances)(|/)", VantiroPluginHttpMethod_Get, "/studies", true },
    { "get", "^/(patients|studies|series|instances)(|/)", VantiroPluginHttpMethod_Get, "/studies/", true },
    { "GET", "^/system$", VantiroPluginHttpMethod_Get, "/system", true },
    { "Get", "^/system$", VantiroPluginHttpMethod_Put, "/system", false },
    { "delete", "/tools/x", VantiroPluginHttpMethod_Delete, "/tools/x", true },
    { "put", "/tools/x", VantiroPluginHttpMethod_Put, "/tools/x/", false },
  };

  for (const MatchCase& c : cases)
  {
    // A new parser for each row keeps the rule of an earlier row from answering for this one.
    PermissionParser parser("/dicom-web/");
    parser.Add(c.method, c.pattern, "all|view");

    std::set<std::string> permissions;
    std::string matched;
    EXPECT_EQ(c.matches, parser.Parse(permissions, matched, c.requestMethod, c.uri))
      << c.method << " " << c.pattern << " against " << c.uri;
  }
}


TEST_F(PermissionParserTest, OutputsAreWrittenOnlyOnAMatch)
{
  PermissionParser parser("/dicom-web/");
  parser.Add("post", "^/auth/tokens/decode$", "");
  parser.Add("get", "^/statistics$", "all|view");

  // Both outputs start with a marker value, so a call that clears them without finding a rule
  // would be noticed.
  std::set<std::string> permissions = { "untouched" };
  std::string matched = "untouched";
  ASSERT_FALSE(parser.Parse(permissions, matched, VantiroPluginHttpMethod_Get, "/changes"));
  EXPECT_EQ(std::set<std::string>({ "untouched" }), permissions);
  EXPECT_EQ("untouched", matched);

  // The rule needs no permission, so a match empties the set and removes the marker. The return
  // value is what tells "matched, nothing required" from "no rule".
  ASSERT_TRUE(parser.Parse(permissions, matched, VantiroPluginHttpMethod_Post, "/auth/tokens/decode"));
  EXPECT_TRUE(permissions.empty());
  EXPECT_EQ("^/auth/tokens/decode$", matched);

  // The outputs of the previous call are reused on purpose: the set and the pattern are replaced
  // by those of the new rule.
  ASSERT_TRUE(parser.Parse(permissions, matched, VantiroPluginHttpMethod_Get, "/statistics"));
  EXPECT_EQ(std::set<std::string>({ "all", "view" }), permissions);
  EXPECT_EQ("^/statistics$", matched);

  // A table without rules matches nothing, even a path that the other parser has just matched.
  PermissionParser empty("/dicom-web/");
  EXPECT_FALSE(empty.Parse(permissions, matched, VantiroPluginHttpMethod_Get, "/statistics"));
}


TEST_F(PermissionParserTest, TheFirstMatchingRuleWins)
{
  // Both rules match "/studies/abc". The result holds "first" alone, so the permissions of later
  // matching rules are not merged in, and a narrow rule placed after a broad one has no effect on
  // the paths they share.
  PermissionParser parser("/dicom-web/");
  parser.Add("get", "^/studies/(.*)$", "first");
  parser.Add("get", "^/studies/abc$", "second");

  std::set<std::string> permissions;
  std::string matched;
  ASSERT_TRUE(parser.Parse(permissions, matched, VantiroPluginHttpMethod_Get, "/studies/abc"));
  EXPECT_EQ(std::set<std::string>({ "first" }), permissions);
  EXPECT_EQ("^/studies/(.*)$", matched);
}


TEST_F(PermissionParserTest, TheFirstMatchingRuleWinsWhateverTheLiteralTextsOfTheRules)
{
  // Rules with a long literal start ("/studies/..."), a short one ("/s") and none (".*"), in
  // both orders: the table order decides, not how the rules are filed.
  struct Case
  {
    const char* uri;
    const char* forward;   // the rule that wins in the table as written
    const char* backward;  // in the reversed table
  };

  // The second text of each row is the rule's permission and serves as its label: reading the
  // permissions back tells which rule won.
  const char* const rules[][2] = {
    { "^/s.*$", "short" },
    { "^/studies/abc$", "exact" },
    { "^/(studies|series)/([a-f0-9-]+)$", "group" },
    { "^.*/abc$", "none" },
    { "^/stat(istics)?$", "optional" },
  };

  // For "/studies/abc" the first four rules match, so the table as written gives "short".
  // Reversed, "optional" is tried first and fails, then "none" matches and wins. For
  // "/studies/0a1b" the reversed table passes over "none" too, as the path does not end in "/abc",
  // and stops at "group".
  const Case cases[] = {
    { "/studies/abc", "short", "none" },
    { "/series/abc", "short", "none" },
    { "/studies/0a1b", "short", "group" },
    { "/statistics", "short", "optional" },
    { "/stat", "short", "optional" },
    { "/x/abc", "none", "none" },
    { "/studies", "short", "short" },
  };

  PermissionParser forward("/dicom-web/");
  PermissionParser backward("/dicom-web/");
  const size_t count = sizeof(rules) / sizeof(rules[0]);
  // One pass fills both tables: with five rules, i = 0 adds row 0 to the forward table and row 4
  // to the backward one.
  for (size_t i = 0; i < count; i++)
  {
    forward.Add("get", rules[i][0], rules[i][1]);
    backward.Add("get", rules[count - 1 - i][0], rules[count - 1 - i][1]);
  }

  for (const Case& c : cases)
  {
    std::set<std::string> permissions;
    std::string matched;
    ASSERT_TRUE(forward.Parse(permissions, matched, VantiroPluginHttpMethod_Get, c.uri)) << c.uri;
    EXPECT_EQ(std::set<std::string>({ c.forward }), permissions) << c.uri;
    // The set still holds the forward result here, so the comparison below also relies on Parse
    // replacing it.
    ASSERT_TRUE(backward.Parse(permissions, matched, VantiroPluginHttpMethod_Get, c.uri)) << c.uri;
    EXPECT_EQ(std::set<std::string>({ c.backward }), permissions) << c.uri;
  }

  std::set<std::string> permissions;
  std::string matched;
  // "/x" neither starts with "/s" nor ends in "/abc", so no rule takes it. The next line uses a
  // path that four rules match, but with POST, and every rule is for GET.
  EXPECT_FALSE(forward.Parse(permissions, matched, VantiroPluginHttpMethod_Get, "/x"));
  EXPECT_FALSE(forward.Parse(permissions, matched, VantiroPluginHttpMethod_Post, "/studies/abc"));
}


TEST_F(PermissionParserTest, TheDefaultTableJudgesEveryByteOfThePath)
{
  // "." takes any byte (line feeds and NUL included), "$" ends only the whole path, classes are
  // case-sensitive; the second group is what the URI parser then resolves from this match.
  const std::string resource = "^/(patients|studies|series|instances)/([a-f0-9-]+)(|/.*)$";
  // The second group is the series here, not the study:
  // "/dicom-web/studies/1.2.3/series/4.5/instances/6.7/frames/1" gives "4.5".
  const std::string instance = "^/dicom-web/studies/([.0-9]+)/series/([.0-9]+)/instances/([.0-9]+)"
                               "(|/|/frames/.*|/rendered|/metadata|/bulk/.*)(|/)$";
  const struct
  {
    VantiroPluginHttpMethod method;
    // A std::string, because some paths hold a NUL byte and a plain C string would end there.
    // Those rows give the length by hand: "/studies/" is 9 bytes, "0a1b" is 4 and the NUL is 1,
    // hence 14.
    std::string uri;
    // The text of the rule after the DICOMweb root has been filled in, as FindRule reports it.
    std::string rule;     // empty: no rule matches
    // The group may span several segments: "/peers/p/q/store" gives "p/q", because ".*" also takes
    // slashes.
    const char* group2;   // nullptr: not looked at
  } cases[] = {
    { VantiroPluginHttpMethod_Get, "/studies/0a1b-2c", resource, "0a1b-2c" },
    { VantiroPluginHttpMethod_Get, "/studies/0a1b-2c/series", resource, "0a1b-2c" },
    { VantiroPluginHttpMethod_Get, "/studies/0A1B", "", nullptr },
    { VantiroPluginHttpMethod_Get, "/studies/0a1b\n", "", nullptr },
    { VantiroPluginHttpMethod_Get, std::string("/studies/0a1b\0", 14), "", nullptr },
    { VantiroPluginHttpMethod_Get, "/studies/\n/x", "", nullptr },
    { VantiroPluginHttpMethod_Get, "/studies/0a1b/\n", resource, "0a1b" },
    { VantiroPluginHttpMethod_Get, std::string("/studies/0a1b/\0x", 16), resource, "0a1b" },
    { VantiroPluginHttpMethod_Get, "/studies/0a1b/\xc3\xa9", resource, "0a1b" },
    { VantiroPluginHttpMethod_Get, "/studies", "^/(patients|studies|series|instances)(|/)", nullptr },
    { VantiroPluginHttpMethod_Get, "/studies/", "^/(patients|studies|series|instances)(|/)", nullptr },
    { VantiroPluginHttpMethod_Get, "/statistics/", "", nullptr },
    { VantiroPluginHttpMethod_Get, "/plugins/x/y", "^/plugins/(.*)$", nullptr },
    { VantiroPluginHttpMethod_Get, "/jobs/", "", nullptr },
    { VantiroPluginHttpMethod_Get, "/jobs/ab-12", "^/jobs/([a-f0-9-]+)$", nullptr },
    { VantiroPluginHttpMethod_Get, "/wsi/tiles/ab/0/1/2",
      "^/(web-viewer/series|web-viewer/is-stable-series|wsi/pyramids|wsi/tiles)/([a-f0-9-]+)(|/.*)$", "ab" },
    { VantiroPluginHttpMethod_Get, "/web-viewer/instances/jpeg95-ab-cd_3",
      "^/web-viewer/instances/[a-z0-9]+-([a-f0-9-]+)_[0-9]+$", nullptr },
    { VantiroPluginHttpMethod_Get, "/web-viewer/instances/jpeg95-ab-CD_3", "", nullptr },
    { VantiroPluginHttpMethod_Get, "/dicom-web/studies/1.2.3/series/4.5/instances/6.7/frames/1", instance, "4.5" },
    { VantiroPluginHttpMethod_Get, "/dicom-web/studies/1.2.3/metadata",
      "^/dicom-web/studies/([.0-9]+)(|/series|/metadata|/instances)(|/)$", nullptr },
    { VantiroPluginHttpMethod_Get, "/dicom-web/studies/", "^/dicom-web/(studies|series|instances)(|/)$", nullptr },
    { VantiroPluginHttpMethod_Post, "/peers/p/q/store", "^/(peers|modalities)/(.*)/store$", "p/q" },
    { VantiroPluginHttpMethod_Post, "/modalities//echo", "^/modalities/(.*)/echo$", nullptr },
    { VantiroPluginHttpMethod_Post, "/instances/ab/merge/x",
      "^/(patients|studies|series|instances)/([a-f0-9-]+)/(modify|merge)(.*)$", "ab" },
    { VantiroPluginHttpMethod_Put, "/auth/tokens/viewer-instant-link",
      "^/auth/tokens/(viewer-instant-link|nobrivue-instant-link)$", nullptr },
    { VantiroPluginHttpMethod_Put, "/auth/tokens/viewer-instant-linkx", "", nullptr },
    { VantiroPluginHttpMethod_Delete, "/series/ab/labels/",
      "^/(patients|studies|series|instances)/([a-f0-9-]+)/labels/(.*)$", "ab" },
    { VantiroPluginHttpMethod_Delete, "/series/ab", "^/(patients|studies|series|instances)/([a-f0-9-]+)$", "ab" },
  };

  Json::Value defaults;
  ReadDefaultAuthorizationSection(defaults);
  MemoryCache::Factory factory(16);
  // The URI parser and the permission parser get the same root, and the expected DICOMweb rules
  // above are written with it. Changing the root means changing those rows as well.
  const DefaultAuthorizationParser uriParser(factory, "/dicom-web/");
  PermissionParser parser("/dicom-web/");
  // The rows checked here come from the embedded defaults, so an edit to the default table that
  // alters one of these rules or puts another match before it fails this test.
  parser.Add(defaults["Permissions"], uriParser);

  for (const auto& c : cases)
  {
    // A boost::smatch keeps iterators into the text it matched, not a copy. The text is c.uri,
    // which outlives the loop body; a temporary string would be gone before match[2] is read
    // below.
    boost::smatch match;
    // FindRule gives the winning rule itself, or a null pointer when none matches, so the pointer
    // is tested before each use below.
    const PermissionParser::Rule* rule = parser.FindRule(c.method, c.uri, &match);
    EXPECT_EQ(c.rule, rule == nullptr ? "" : rule->expression) << c.uri;
    if (rule != nullptr && c.group2 != nullptr)
    {
      EXPECT_EQ(c.group2, match[2].str()) << c.uri;
    }
  }
}


TEST_F(PermissionParserTest, TheDicomWebRootReplacesTheFirstPlaceholderOnly)
{
  const struct
  {
    // The pattern brings its own slashes, so the ones at the ends of the root are dropped:
    // "dicom-web", "/dicom-web" and "/dicom-web/" give the same rule. An inner slash stays, as in
    // "/wado/rs/", which becomes "wado/rs".
    const char* root;
    const char* pattern;
    // Serves twice: as the expression the parser should report and, without its anchors, as the
    // path to request.
    const char* expected;
  } cases[] = {
    { "/dicom-web/", "^/DICOM_WEB_ROOT/studies$", "^/dicom-web/studies$" },
    { "dicom-web", "^/DICOM_WEB_ROOT/studies$", "^/dicom-web/studies$" },
    { "/dicom-web", "^/DICOM_WEB_ROOT/studies$", "^/dicom-web/studies$" },
    { "/dicom-web/", "^/DICOM_WEB_ROOT/DICOM_WEB_ROOT$", "^/dicom-web/DICOM_WEB_ROOT$" },
    { "/wado/rs/", "^/DICOM_WEB_ROOT/servers$", "^/wado/rs/servers$" },
    { "/", "^/DICOM_WEB_ROOT/studies$", "^///studies$" },  // a single character is kept
  };

  for (const auto& c : cases)
  {
    PermissionParser parser(c.root);
    parser.Add("post", c.pattern, "all|upload");

    std::set<std::string> permissions;
    std::string matched;
    // Cuts the leading "^" and the trailing "$": the 20 characters of "^/dicom-web/studies$" leave
    // the 18 of "/dicom-web/studies". This works as long as the expected texts hold nothing
    // between the anchors that a regular expression reads specially.
    ASSERT_TRUE(parser.Parse(permissions, matched, VantiroPluginHttpMethod_Post,
                             std::string(c.expected).substr(1, std::string(c.expected).size() - 2)))
      << c.root << " " << c.pattern;
    EXPECT_EQ(c.expected, matched);
  }
}


TEST_F(PermissionParserTest, PermissionTextsAreCutAtEveryBar)
{
  const struct
  {
    const char* text;
    // What Parse returns. An empty item between two bars or after the last one is kept:
    // "all||view" is cut into "all", "" and "view".
    std::set<std::string> rule;
    // What GetKnownPermissions returns. Empty items are left out here, so "|" gives a rule with
    // one empty permission but no known permission.
    std::set<std::string> known;
  } cases[] = {
    { "all|view", { "all", "view" }, { "all", "view" } },
    { "all||view", { "", "all", "view" }, { "all", "view" } },
    { "all|view|", { "", "all", "view" }, { "all", "view" } },
    { "", {}, {} },
    { "|", { "" }, {} },
    { "admin-permissions", { "admin-permissions" }, { "admin-permissions" } },
  };

  for (const auto& c : cases)
  {
    // Known permissions add up over all rules of a parser, so each text needs a parser of its own.
    PermissionParser parser("/dicom-web/");
    parser.Add("get", "^/x$", c.text);

    std::set<std::string> permissions;
    std::string matched;
    ASSERT_TRUE(parser.Parse(permissions, matched, VantiroPluginHttpMethod_Get, "/x"));
    EXPECT_EQ(c.rule, permissions) << "'" << c.text << "'";
    EXPECT_EQ(c.known, parser.GetKnownPermissions()) << "'" << c.text << "'";
  }
}


TEST_F(PermissionParserTest, KnownPermissionsGatherEveryRule)
{
  PermissionParser parser("/dicom-web/");
  // "all" stands in two rows and is reported once, and the row without permissions adds nothing.
  parser.Add(ParseJson(R"([["get", "^/a$", "all|view"], ["put", "^/b$", "all|share"], ["post", "^/c$", ""]])"),
             uriParser_);
  EXPECT_EQ(std::set<std::string>({ "all", "share", "view" }), parser.GetKnownPermissions());
}


TEST_F(PermissionParserTest, EachRuleLogsOneWarning)
{
  PermissionParser parser("/dicom-web/");
  // The three texts are logged differently: the method in lower case, the pattern with the root
  // filled in, and the permissions as given, with the trailing bar that cutting them would lose.
  parser.Add("GET", "^/DICOM_WEB_ROOT/servers$", "all|send|");

  const std::vector<std::string> warnings = Warnings();
  ASSERT_EQ(1u, warnings.size());
  EXPECT_EQ("Authorization plugin: adding a new permission pattern: get ^/dicom-web/servers$ - all|send|",
            warnings[0]);
}


TEST_F(PermissionParserTest, SingleResourcePatternsExpandIntoOneRulePerPattern)
{
  PermissionParser parser("/dicom-web/");
  // The keyword stands in place of a pattern and takes its patterns from uriParser_. The ordinary
  // row after it shows that the expansion does not end the loading.
  parser.Add(ParseJson(R"([["get", "SINGLE_RESOURCE_PATTERNS", "all|view"], ["get", "^/after$", "x"]])"),
             uriParser_);

  // Two rules come from the keyword and one from the row "^/after$", each with its own warning.
  EXPECT_EQ(3u, Warnings().size());

  std::set<std::string> permissions;
  std::string matched;
  // The studies pattern comes first and fails, then the series one matches. The permissions are
  // those of the keyword's row, which each expanded rule receives.
  ASSERT_TRUE(parser.Parse(permissions, matched, VantiroPluginHttpMethod_Get, "/series/abc"));
  EXPECT_EQ("^/series/([a-f0-9-]+)$", matched);
  EXPECT_EQ(std::set<std::string>({ "all", "view" }), permissions);

  ASSERT_TRUE(parser.Parse(permissions, matched, VantiroPluginHttpMethod_Get, "/studies/abc/series"));
  EXPECT_EQ("^/studies/([a-f0-9-]+)(|/.*)$", matched);

  // Expanded rules keep the method of their row: the path matched above with GET finds nothing
  // with PUT.
  EXPECT_FALSE(parser.Parse(permissions, matched, VantiroPluginHttpMethod_Put, "/series/abc"));
}


TEST_F(PermissionParserTest, ItemsAfterTheThirdAreIgnored)
{
  PermissionParser parser("/dicom-web/");
  // Three items are the minimum, not the exact size. The number 42 raises nothing although it is
  // not a text.
  parser.Add(ParseJson(R"([["get", "^/a$", "view", "ignored", 42]])"), uriParser_);

  std::set<std::string> permissions;
  std::string matched;
  ASSERT_TRUE(parser.Parse(permissions, matched, VantiroPluginHttpMethod_Get, "/a"));
  EXPECT_EQ(std::set<std::string>({ "view" }), permissions);
}


TEST_F(PermissionParserTest, MalformedTablesRaiseAndKeepTheEarlierRows)
{
  const struct
  {
    // The first two tables fail as a whole. In the other three a good row for "/a" comes before
    // the bad one, which the last check of the loop relies on.
    const char* table;
    Vantiro::ErrorCode code;
    const char* details;
  } cases[] = {
    { R"({"get": "^/a$"})", Vantiro::ErrorCode_BadParameterType, "Permissions should be an array." },
    { "null", Vantiro::ErrorCode_BadParameterType, "Permissions should be an array." },
    { R"([["get", "^/a$", "view"], ["get", "^/b$"]])", Vantiro::ErrorCode_BadParameterType,
      "Permissions elements should be an array of min size 3." },
    { R"([["get", "^/a$", "view"], "get ^/b$ view"])", Vantiro::ErrorCode_BadParameterType,
      "Permissions elements should be an array of min size 3." },
    { R"([["get", "^/a$", "view"], ["PATCH", "^/b$", "view"]])", Vantiro::ErrorCode_ParameterOutOfRange,
      "Invalid HTTP method PATCH" },
  };

  for (const auto& c : cases)
  {
    PermissionParser parser("/dicom-web/");
    try
    {
      // Rows take effect one by one: the rule for "/a" is already in the parser when the second
      // row raises, and it is not rolled back.
      parser.Add(ParseJson(c.table), uriParser_);
      ADD_FAILURE() << "no exception for " << c.table;
    }
    catch (const Vantiro::VantiroException& e)
    {
      EXPECT_EQ(c.code, e.GetErrorCode()) << c.table;
      EXPECT_STREQ(c.details, e.GetDetails()) << c.table;
      EXPECT_TRUE(e.HasBeenLogged());
    }

    std::set<std::string> permissions;
    std::string matched;
    // Tells the two kinds of table apart by their first character: "[" means that the good first
    // row was loaded, so "/a" must match; otherwise no row was reached and it must not.
    const bool isArray = (c.table[0] == '[');
    EXPECT_EQ(isArray, parser.Parse(permissions, matched, VantiroPluginHttpMethod_Get, "/a")) << c.table;
  }
}


TEST_F(PermissionParserTest, AnInvalidExpressionRaisesBadFileFormatNamingThePattern)
{
  PermissionParser parser("/dicom-web/");
  // A valid rule from before the failing call, used at the end to show that the parser still
  // works.
  parser.Add("get", "^/a$", "view");

  try
  {
    parser.Add(ParseJson(R"([["get", "^/(unclosed$", "view"]])"), uriParser_);
    ADD_FAILURE() << "no exception";
  }
  catch (const Vantiro::VantiroException& e)
  {
    EXPECT_EQ(Vantiro::ErrorCode_BadFileFormat, e.GetErrorCode());
    // The details are searched for the pattern in quotes rather than compared whole, so the rest
    // of the wording is left open.
    EXPECT_NE(std::string::npos, std::string(e.GetDetails()).find("\"^/(unclosed$\"")) << e.GetDetails();
  }

  // One ERROR line names the pattern; the rule before it stays
  bool named = false;
  for (const std::string& line : Host().GetLogMessages(VantiroTests::LEVEL_ERROR))
  {
    named = named || line.find("^/(unclosed$") != std::string::npos;
  }
  EXPECT_TRUE(named);

  std::set<std::string> permissions;
  std::string matched;
  EXPECT_TRUE(parser.Parse(permissions, matched, VantiroPluginHttpMethod_Get, "/a"));
  // This is the broken pattern read as plain text. It must not match, which shows that no rule was
  // kept for it.
  EXPECT_FALSE(parser.Parse(permissions, matched, VantiroPluginHttpMethod_Get, "/(unclosed"));
}
