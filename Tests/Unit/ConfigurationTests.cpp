#include "Framework/EmbeddedResources.h"
#include "Framework/VantiroException.h"
#include "Plugin/Startup/DefaultConfiguration.h"
#include "PluginWrapper/HostRestApi.h"
#include "PluginWrapper/VantiroConfiguration.h"
#include "Tests/Support/ErrorCapture.h"
#include "Tests/Support/LogLines.h"
#include "Tests/Support/TestHost.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <functional>

using VantiroPlugins::VantiroConfiguration;
using VantiroTests::ErrorCodeOf;
using VantiroTests::TestHost;

namespace
{
  // Uses EXPECT because the ASSERT macros of GoogleTest only work in functions that return void.
  // After a syntax error the test is marked as failed but goes on with whatever the parser left in
  // value.
  Json::Value ParseJson(const std::string& text)
  {
    Json::Value value;
    EXPECT_TRUE(VantiroPlugins::ReadJsonWithoutComments(value, text)) << text;
    return value;
  }


  class ConfigurationTest : public ::testing::Test
  {
  protected:
    // Bound before SetUp runs and used after Reset, here and inside test loops, so it relies on
    // Reset keeping the same host object alive.
    HostStandIn::StandInHost& host_ = TestHost::Get().GetHost();

    void SetUp() override
    {
      TestHost::Get().Reset();
    }

    // Builds a configuration without going through the host, so the host's log only receives what
    // the lookups write. The path is the prefix put before option names in messages; pass an empty
    // one to stand for the root of the configuration.
    VantiroConfiguration Section(const std::string& json, const std::string& path = "Authorization")
    {
      return VantiroConfiguration(ParseJson(json), path);
    }

    // Returns the error lines in the order they were logged, since the last Reset or ClearLogs.
    // Tests that count lines or read the last one depend on that starting point.
    std::vector<std::string> Errors() const
    {
      return host_.GetLogMessages(VantiroTests::LEVEL_ERROR);
    }
  };
}


TEST_F(ConfigurationTest, LoadsTheHostConfigurationWithComments)
{
  // The newline inside the string ends the // comment; without it the rest of the text would
  // belong to the comment and the JSON would be incomplete.
  host_.SetConfiguration("{ // the host's file\n \"Authorization\" : { \"CheckedLevel\" : \"study\" } }");

  VantiroConfiguration configuration;
  EXPECT_TRUE(configuration.IsSection("Authorization"));
  EXPECT_EQ("Authorization", configuration.GetPath("Authorization"));
  // Zero means that the text obtained from the host was given back to it once parsed.
  EXPECT_EQ(0, host_.GetOutstandingAllocations());
}


TEST_F(ConfigurationTest, UnreadableHostConfigurationsFailAndReleaseTheText)
{
  // One answer of the host and the failure it must cause. The code and isNull describe the call
  // itself, text what it delivers, and lastError the final line logged.
  struct Case
  {
    VantiroPluginErrorCode code;
    bool isNull;
    std::string text;
    Vantiro::ErrorCode expected;
    std::string lastError;
  };

  // The first two rows fail before any text is parsed: the first has valid text, so only its
  // nonzero code can be the cause. The third is cut off and fails as bad JSON. The last two parse
  // correctly but have an array or a string at the root where an object is needed, which gives a
  // different error code.
  const Case cases[] = {
    { 8, false, "{}", Vantiro::ErrorCode_InternalError, "Cannot access the Vantiro configuration" },
    { 0, true, "", Vantiro::ErrorCode_InternalError, "Cannot access the Vantiro configuration" },
    { 0, false, "{ \"a\" : ", Vantiro::ErrorCode_BadFileFormat, "Cannot convert some memory buffer to JSON" },
    { 0, false, "[ 1, 2 ]", Vantiro::ErrorCode_InternalError, "Unable to read the Vantiro configuration" },
    { 0, false, "\"text\"", Vantiro::ErrorCode_InternalError, "Unable to read the Vantiro configuration" },
  };

  for (const Case& c : cases)
  {
    // Empties the log for this case; otherwise the check that something was logged could pass on a
    // line left by the case before. It has to come before the answer and the text are set.
    TestHost::Get().Reset();
    TestHost::Get().SetConfigurationAnswer(c.code, !c.isNull);
    host_.SetConfiguration(c.text);

    EXPECT_EQ(c.expected, ErrorCodeOf([] { VantiroConfiguration configuration; })) << c.text;
    ASSERT_FALSE(Errors().empty());
    // Looks at the last line rather than the only one, because a syntax error logs two: the
    // parser's message and then this general one.
    EXPECT_EQ(c.lastError, Errors().back());
    EXPECT_EQ(0, host_.GetOutstandingAllocations()) << c.text;
  }
}


TEST_F(ConfigurationTest, SyntaxErrorLogsTheParserMessageFirst)
{
  host_.SetConfiguration("{ \"a\" : ");
  EXPECT_EQ(Vantiro::ErrorCode_BadFileFormat, ErrorCodeOf([] { VantiroConfiguration configuration; }));

  const std::vector<std::string> errors = Errors();
  ASSERT_EQ(2u, errors.size());
  // A position of 0 means that the line starts with this prefix. The next check only asks that
  // something follows it, so the parser's own wording can change without breaking the test.
  EXPECT_EQ(0u, errors[0].find("Cannot parse JSON: "));
  EXPECT_GT(errors[0].size(), strlen("Cannot parse JSON: "));
  EXPECT_EQ("Cannot convert some memory buffer to JSON", errors[1]);
}


TEST_F(ConfigurationTest, SectionsCarryTheirDottedPath)
{
  // With an empty parent path the name stands alone, with no leading dot. GetSection then hands
  // its full path down: "DicomWeb" and "Root" give "DicomWeb.Root", which is also what the error
  // message must show when the number 8000 is read as a string.
  VantiroConfiguration root = Section("{ \"DicomWeb\" : { \"Root\" : 8000 } }", "");
  EXPECT_EQ("DicomWeb", root.GetPath("DicomWeb"));

  VantiroConfiguration dicomWeb;
  root.GetSection(dicomWeb, "DicomWeb");
  EXPECT_EQ("DicomWeb.Root", dicomWeb.GetPath("Root"));

  std::string value;
  EXPECT_EQ(Vantiro::ErrorCode_BadFileFormat, ErrorCodeOf([&] { dicomWeb.LookupStringValue(value, "Root"); }));
  EXPECT_EQ("The configuration option \"DicomWeb.Root\" is not a string as expected", Errors().back());
}


TEST_F(ConfigurationTest, AbsentSectionIsEmpty)
{
  // A missing section is no error: GetSection yields an empty object that still knows its path, so
  // callers can look options up in it without first testing whether it exists.
  VantiroConfiguration root = Section("{ }", "");
  VantiroConfiguration section;
  root.GetSection(section, "Authorization");

  EXPECT_EQ("Authorization.Sub", section.GetPath("Sub"));
  EXPECT_TRUE(section.GetJson().isObject());
  EXPECT_EQ(0u, section.GetJson().size());

  // The outputs start with recognisable values to show that a lookup that finds nothing leaves
  // them alone. The list is not compared afterwards because LookupListOfStrings empties its output
  // even then.
  std::string s = "unchanged";
  bool b = true;
  std::list<std::string> l;
  std::set<std::string> st = { "kept" };
  EXPECT_FALSE(section.LookupStringValue(s, "a"));
  EXPECT_FALSE(section.LookupBooleanValue(b, "a"));
  EXPECT_FALSE(section.LookupListOfStrings(l, "a", true));
  EXPECT_FALSE(section.LookupSetOfStrings(st, "a", true));
  EXPECT_FALSE(section.IsSection("a"));
  EXPECT_EQ("unchanged", s);
  EXPECT_TRUE(b);
  EXPECT_EQ(std::set<std::string>({ "kept" }), st);
  EXPECT_TRUE(Errors().empty());
}


TEST_F(ConfigurationTest, IsSectionOnlyForObjects)
{
  // A null, an array, a string and an absent name all answer false without raising an error,
  // unlike GetSection, which refuses a value of the wrong type.
  VantiroConfiguration root = Section("{ \"a\" : {}, \"b\" : \"text\", \"c\" : null, \"d\" : [] }", "");
  EXPECT_TRUE(root.IsSection("a"));
  EXPECT_FALSE(root.IsSection("b"));
  EXPECT_FALSE(root.IsSection("c"));
  EXPECT_FALSE(root.IsSection("d"));
  EXPECT_FALSE(root.IsSection("e"));
}


TEST_F(ConfigurationTest, WrongTypesNameTheFullPath)
{
  // Holding the lookup as a function lets each row call a different method with its own arguments,
  // while one loop does the checking.
  struct Case
  {
    std::string json;
    std::function<void(const VantiroConfiguration&)> lookup;
    std::string message;
  };

  // The lambdas in the table capture these by reference, so they must be declared before it and
  // outlive the loop that runs it.
  std::string s;
  bool b;
  std::list<std::string> l;
  std::set<std::string> st;
  VantiroConfiguration section;

  // A null counts as present with the wrong type, so even GetStringValue with a default fails on
  // it. A 0 is not taken for false. Allowing a single string in place of a list, the true
  // argument, does not let through an object of strings or a nested list.
  const Case cases[] = {
    { "{ \"WebService\" : 8000 }",
      [&](const VantiroConfiguration& c) { c.LookupStringValue(s, "WebService"); },
      "The configuration option \"Authorization.WebService\" is not a string as expected" },
    { "{ \"WebService\" : null }",
      [&](const VantiroConfiguration& c) { c.GetStringValue("WebService", "default"); },
      "The configuration option \"Authorization.WebService\" is not a string as expected" },
    { "{ \"AuthenticationEnabled\" : \"false\" }",
      [&](const VantiroConfiguration& c) { c.GetBooleanValue("AuthenticationEnabled", true); },
      "The configuration option \"Authorization.AuthenticationEnabled\" is not a Boolean as expected" },
    { "{ \"Flag\" : 0 }",
      [&](const VantiroConfiguration& c) { c.LookupBooleanValue(b, "Flag"); },
      "The configuration option \"Authorization.Flag\" is not a Boolean as expected" },
    { "{ \"UncheckedFolders\" : \"/app/\" }",
      [&](const VantiroConfiguration& c) { c.LookupListOfStrings(l, "UncheckedFolders", false); },
      "The configuration option \"Authorization.UncheckedFolders\" is not a list of strings as expected" },
    { "{ \"UncheckedFolders\" : { \"a\" : \"b\" } }",
      [&](const VantiroConfiguration& c) { c.LookupListOfStrings(l, "UncheckedFolders", true); },
      "The configuration option \"Authorization.UncheckedFolders\" is not a list of strings as expected" },
    { "{ \"UncheckedResources\" : [ [ \"a\" ] ] }",
      [&](const VantiroConfiguration& c) { c.LookupSetOfStrings(st, "UncheckedResources", true); },
      "The configuration option \"Authorization.UncheckedResources\" is not a list of strings as expected" },
    { "{ \"Sub\" : [] }",
      [&](const VantiroConfiguration& c) { c.GetSection(section, "Sub"); },
      "The configuration section \"Authorization.Sub\" is not an associative array as expected" },
    { "{ \"Sub\" : null }",
      [&](const VantiroConfiguration& c) { c.GetSection(section, "Sub"); },
      "The configuration section \"Authorization.Sub\" is not an associative array as expected" },
  };

  for (const Case& c : cases)
  {
    // Each case expects exactly one error line, so those of the previous case must go first.
    host_.ClearLogs();
    const VantiroConfiguration configuration = Section(c.json);
    EXPECT_EQ(Vantiro::ErrorCode_BadFileFormat, ErrorCodeOf([&] { c.lookup(configuration); })) << c.json;
    ASSERT_EQ(1u, Errors().size()) << c.json;
    EXPECT_EQ(c.message, Errors().front());
  }
}


TEST_F(ConfigurationTest, TypesAreNeverConverted)
{
  // JsonCpp's own asString would turn true into "true"; the lookups check the stored type first
  // and refuse it.
  const VantiroConfiguration configuration = Section("{ \"a\" : true, \"b\" : \"true\" }");
  std::string s;
  bool b;
  EXPECT_EQ(Vantiro::ErrorCode_BadFileFormat, ErrorCodeOf([&] { configuration.LookupStringValue(s, "a"); }));
  EXPECT_EQ(Vantiro::ErrorCode_BadFileFormat, ErrorCodeOf([&] { configuration.LookupBooleanValue(b, "b"); }));
}


TEST_F(ConfigurationTest, SingleStringAsListOnlyWhenAllowed)
{
  const VantiroConfiguration configuration = Section("{ \"TokenHttpHeaders\" : \"token\" }");

  std::list<std::string> names;
  EXPECT_TRUE(configuration.LookupListOfStrings(names, "TokenHttpHeaders", true));
  EXPECT_EQ(std::list<std::string>({ "token" }), names);

  EXPECT_EQ(Vantiro::ErrorCode_BadFileFormat,
            ErrorCodeOf([&] { configuration.LookupListOfStrings(names, "TokenHttpHeaders", false); }));
}


TEST_F(ConfigurationTest, ListStopsAtTheFirstNonString)
{
  const VantiroConfiguration configuration = Section("{ \"l\" : [ \"a\", 1, \"b\" ] }");

  // The two lookups differ when they fail midway. The list is emptied first and filled as it is
  // read: "old" goes, "a" is added, then 1 raises the error before "b" is reached. The set is only
  // replaced once the whole list has been read, so it still holds "old". A caller that catches the
  // error must not use the list.
  std::list<std::string> l = { "old" };
  EXPECT_EQ(Vantiro::ErrorCode_BadFileFormat, ErrorCodeOf([&] { configuration.LookupListOfStrings(l, "l", false); }));
  EXPECT_EQ(std::list<std::string>({ "a" }), l);

  std::set<std::string> st = { "old" };
  EXPECT_EQ(Vantiro::ErrorCode_BadFileFormat, ErrorCodeOf([&] { configuration.LookupSetOfStrings(st, "l", false); }));
  EXPECT_EQ(std::set<std::string>({ "old" }), st);
}


TEST_F(ConfigurationTest, ListsKeepOrderSetsCollapseDuplicates)
{
  const VantiroConfiguration configuration = Section("{ \"l\" : [ \"b\", \"a\", \"b\" ], \"e\" : [] }");

  std::list<std::string> l = { "old" };
  EXPECT_TRUE(configuration.LookupListOfStrings(l, "l", false));
  EXPECT_EQ(std::list<std::string>({ "b", "a", "b" }), l);

  EXPECT_FALSE(configuration.LookupListOfStrings(l, "absent", false));
  EXPECT_TRUE(l.empty());  // emptied even when absent

  std::set<std::string> st = { "old" };
  EXPECT_TRUE(configuration.LookupSetOfStrings(st, "l", false));
  EXPECT_EQ(std::set<std::string>({ "a", "b" }), st);

  // An empty list that is present returns true and empties the set, whereas an absent option
  // returns false and leaves the set as it was. The result therefore tells "set to nothing" from
  // "not set".
  EXPECT_TRUE(configuration.LookupSetOfStrings(st, "e", false));
  EXPECT_TRUE(st.empty());
}


TEST_F(ConfigurationTest, DefaultsApplyOnlyWhenAbsent)
{
  // An empty string and false are values that were set, so they win over the defaults passed
  // below.
  const VantiroConfiguration configuration = Section("{ \"s\" : \"\", \"b\" : false }");
  EXPECT_TRUE(configuration.GetBooleanValue("AuthenticationEnabled", true));
  EXPECT_FALSE(configuration.GetBooleanValue("b", true));
  EXPECT_EQ("/dicom-web/", configuration.GetStringValue("Root", "/dicom-web/"));
  EXPECT_EQ("", configuration.GetStringValue("s", "default"));
}


TEST_F(ConfigurationTest, NonObjectValueHasNoMembers)
{
  // JsonCpp does not accept a lookup by name on a string value, so the class has to test for an
  // object before it asks. The outcome is "not found" rather than an error.
  const VantiroConfiguration configuration(Json::Value("text"), "Authorization");
  std::string s;
  EXPECT_FALSE(configuration.LookupStringValue(s, "a"));
  EXPECT_FALSE(configuration.IsSection("a"));
}


TEST(DefaultConfiguration, EmbeddedTextIsTheDefaultTable)
{
  std::string text;
  Vantiro::EmbeddedResources::GetFileResource(text, Vantiro::EmbeddedResources::DefaultConfiguration);
  EXPECT_EQ(Vantiro::EmbeddedResources::GetFileResourceSize(Vantiro::EmbeddedResources::DefaultConfiguration), text.size());
  {
    // The text compiled in is the resource file, byte for byte
    std::ifstream file(VANTIRO_SOURCE_DIR "/Resources/DefaultConfiguration.json", std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being parsed as the
    // declaration of a function. The file is opened in binary mode so that line ends are compared
    // unchanged.
    const std::string source((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A file that could not be opened reads as empty; this check shows that cause apart from a
    // real difference in content.
    EXPECT_FALSE(source.empty());
    EXPECT_EQ(source, text);
  }
  EXPECT_EQ(0, memcmp(text.data(),
                      Vantiro::EmbeddedResources::GetFileResourceBuffer(Vantiro::EmbeddedResources::DefaultConfiguration),
                      text.size()));
  EXPECT_NE(std::string::npos, text.find("//"));  // the options are documented in comments

  for (char c : text)
  {
    // The cast matters where char is signed: the byte 0xC3 would then be -61, which is below 0x80
    // and would pass.
    ASSERT_TRUE(static_cast<unsigned char>(c) < 0x80 && c != '\0');
  }

  Json::Value defaults;
  ASSERT_TRUE(VantiroPlugins::ReadJsonWithoutComments(defaults, text));
  // JsonCpp returns member names sorted, so the expected names have to be written in alphabetical
  // order, whatever their order in the file.
  ASSERT_EQ(Json::Value::Members({ "Authorization" }), defaults.getMemberNames());
  ASSERT_EQ(Json::Value::Members({ "BodyAddressedRoutes", "Permissions", "ResourceListingRoutes" }),
            defaults["Authorization"].getMemberNames());

  // The raw string ends at the first closing parenthesis followed directly by a quote. The
  // patterns here end in $ before their quote; one ending in a bare group would cut the literal
  // short and need a custom delimiter.
  const Json::Value bodyAddressed = ParseJson(R"([
      ["post", "^/tools/bulk-(delete|modify|anonymize|content)(|/)$"],
      ["post", "^/(peers|modalities)/([^/]+)/(store|store-straight|move)(|/)$"],
      ["post", "^/tools/(create-archive|create-media|create-media-extended)(|/)$"],
      ["post", "^/studies/([^/]+)/(merge|split)(|/)$"],
      ["post", "^/tools/(create-dicom|lookup)(|/)$"],
      ["post", "^/stl/encode-([^/]+)(|/)$"],
      ["post", "^/instances(|/)$"],
      ["post", "^/DICOM_WEB_ROOT/studies(|/[^/]+)(|/)$"],
      ["get", "^/DICOM_WEB_ROOT/servers/([^/]+)/stow(|/)$"],
      ["post", "^/DICOM_WEB_ROOT/servers/([^/]+)/stow(|/)$"]
    ])");
  EXPECT_EQ(bodyAddressed, defaults["Authorization"]["BodyAddressedRoutes"]);
  EXPECT_EQ(ParseJson(R"([["get", "^/(changes|exports)(|/)$"]])"), defaults["Authorization"]["ResourceListingRoutes"]);

  // Compared with the default rules by position, so order counts as much as content.
  // DICOM_WEB_ROOT and SINGLE_RESOURCE_PATTERNS appear literally because the embedded text is read
  // here without any substitution. A new default rule needs a row at the same place, and the count
  // of 40 changed here and in the merge test below.
  static const char* const expected[][3] = {
    { "post", "^/auth/tokens/decode$", "" },
    { "post", "^/tools/lookup$", "" },
    { "post", "^/tools/find$", "all|view" },
    { "get", "^/(patients|studies|series|instances)(|/)", "all|view" },
    { "get", "^/statistics$", "all|view" },
    { "get", "^/changes$", "all|view" },
    { "get", "^/system$", "all|view" },
    { "get", "^/plugins$", "all|view" },
    { "get", "^/plugins/(.*)$", "all|view" },
    { "get", "SINGLE_RESOURCE_PATTERNS", "all|view" },
    { "put", "^/auth/tokens/(viewer-instant-link|nobrivue-instant-link)$", "all|view" },
    { "put", "^/auth/tokens/(download-instant-link)$", "all|download" },
    { "put", "^/auth/tokens/(quarl-viewer-publication|nobrivue-viewer-publication|kelmar-viewer-publication|vuma-viewer-publication)$", "all|share" },
    { "post", "^/instances$", "all|upload" },
    { "post", "^/DICOM_WEB_ROOT/studies$", "all|upload" },
    { "post", "^/tools/create-dicom$", "all|upload" },
    { "post", "^/stl/encode-rtstruct$", "all|upload" },
    { "post", "^/stl/encode-nifti$", "all|upload" },
    { "get", "^/jobs/([a-f0-9-]+)$", "all|send|modify|anonymize|q-r-remote-modalities" },
    { "post", "^/(peers|modalities)/(.*)/store$", "all|send" },
    { "get", "^/(peers|modalities)$", "all|send|q-r-remote-modalities" },
    { "post", "^/modalities/(.*)/echo$", "all|send|q-r-remote-modalities" },
    { "post", "^/modalities/(.*)/query$", "all|q-r-remote-modalities" },
    { "get", "^/queries/([a-f0-9-]+)/answers$", "all|q-r-remote-modalities" },
    { "post", "^/modalities/(.*)/move$", "all|q-r-remote-modalities" },
    { "get", "^/DICOM_WEB_ROOT/servers$", "all|send|q-r-remote-modalities" },
    { "get", "^/DICOM_WEB_ROOT/(servers)/(.*)/stow$", "all|send" },
    { "get", "^/DICOM_WEB_ROOT/(studies|series|instances)(|/)$", "all|view" },
    { "post", "^/(patients|studies|series|instances)/([a-f0-9-]+)/(modify|merge)(.*)$", "all|modify" },
    { "post", "^/(patients|studies|series|instances)/([a-f0-9-]+)/anonymize(.*)$", "all|anonymize" },
    { "get", "^/tools/labels$", "all|view|edit-labels" },
    { "put", "^/(patients|studies|series|instances)/([a-f0-9-]+)/labels/(.*)$", "all|edit-labels" },
    { "delete", "^/(patients|studies|series|instances)/([a-f0-9-]+)/labels/(.*)$", "all|edit-labels" },
    { "delete", "^/(patients|studies|series|instances)/([a-f0-9-]+)$", "all|delete" },
    { "post", "^/tools/bulk-delete$", "all|delete" },
    { "put", "^/tools/log-level$", "all|settings" },
    { "get", "^/tools/log-level$", "all|settings" },
    { "put", "^/auth/settings/roles$", "admin-permissions" },
    { "get", "^/auth/settings/roles$", "admin-permissions" },
    { "get", "^/auth/settings/permissions$", "admin-permissions" },
  };

  const Json::Value& rules = defaults["Authorization"]["Permissions"];
  // Both counts are asserted before the loop, which runs over rules but also indexes expected: one
  // rule more than there are rows would read past the end of the table.
  ASSERT_EQ(40u, sizeof(expected) / sizeof(expected[0]));
  ASSERT_EQ(40u, rules.size());
  for (Json::Value::ArrayIndex i = 0; i < rules.size(); i++)
  {
    ASSERT_EQ(3u, rules[i].size()) << i;
    for (Json::Value::ArrayIndex j = 0; j < 3; j++)
    {
      EXPECT_EQ(expected[i][j], rules[i][j].asString()) << "rule " << i + 1;
    }
  }
}


TEST(DefaultConfiguration, UnknownResourceIdsAreRefused)
{
  using namespace Vantiro::EmbeddedResources;

  std::string text;
  // Starts with an entry to show that ListResources empties its output before it refuses the
  // directory, so a caller that catches the error is not left with old names.
  std::list<std::string> listed = { "stale" };
  // There is no directory to name, so even the id 0 is refused. For files, the ids on either side
  // of the valid one, 1 and -1, are tried.
  const DirectoryResourceId directory = static_cast<DirectoryResourceId>(0);

  EXPECT_EQ(Vantiro::ErrorCode_ParameterOutOfRange, ErrorCodeOf([&] { GetFileResource(text, static_cast<FileResourceId>(1)); }));
  EXPECT_EQ(Vantiro::ErrorCode_ParameterOutOfRange, ErrorCodeOf([&] { GetFileResourceBuffer(static_cast<FileResourceId>(1)); }));
  EXPECT_EQ(Vantiro::ErrorCode_ParameterOutOfRange, ErrorCodeOf([&] { GetFileResourceSize(static_cast<FileResourceId>(-1)); }));
  EXPECT_EQ(Vantiro::ErrorCode_ParameterOutOfRange, ErrorCodeOf([&] { GetDirectoryResource(text, directory, "a"); }));
  EXPECT_EQ(Vantiro::ErrorCode_ParameterOutOfRange, ErrorCodeOf([&] { GetDirectoryResourceBuffer(directory, "a"); }));
  EXPECT_EQ(Vantiro::ErrorCode_ParameterOutOfRange, ErrorCodeOf([&] { GetDirectoryResourceSize(directory, "a"); }));
  EXPECT_EQ(Vantiro::ErrorCode_ParameterOutOfRange, ErrorCodeOf([&] { ListResources(listed, directory); }));
  EXPECT_TRUE(listed.empty());
}


TEST(MergeJson, UserSectionOverDefaults)
{
  Json::Value defaults;
  // Yields the content of the "Authorization" section rather than the object around it, so
  // "Permissions" is found directly at the top level.
  VantiroPlugins::ReadDefaultAuthorizationSection(defaults);
  ASSERT_EQ(40u, defaults["Permissions"].size());

  {
    // MergeJson changes its first argument, so each block works on its own copy and leaves the
    // defaults intact for the next.
    Json::Value merged = defaults;
    VantiroPlugins::MergeJson(merged, ParseJson("{ \"TokenHttpHeaders\" : [ \"token\" ] }"));
    EXPECT_EQ(40u, merged["Permissions"].size());
    EXPECT_EQ(ParseJson("[ \"token\" ]"), merged["TokenHttpHeaders"]);
    // The three default members plus the added TokenHttpHeaders.
    EXPECT_EQ(4u, merged.size());
  }

  {
    Json::Value merged = defaults;
    // An empty list replaces the 40 default rules, so it is not the same as leaving the option
    // out.
    VantiroPlugins::MergeJson(merged, ParseJson("{ \"Permissions\" : [] }"));
    EXPECT_TRUE(merged["Permissions"].isArray());
    EXPECT_EQ(0u, merged["Permissions"].size());
  }

  {
    Json::Value merged = defaults;
    VantiroPlugins::MergeJson(merged, ParseJson("{ \"Permissions\" : null }"));
    // Must come before the next line: operator[] on a non-const Json::Value creates a missing
    // member as null, so the isNull check alone would pass even if the merge had removed it.
    EXPECT_TRUE(merged.isMember("Permissions"));
    EXPECT_TRUE(merged["Permissions"].isNull());
  }

  {
    Json::Value merged = defaults;
    VantiroPlugins::MergeJson(merged, ParseJson("{ \"Permissions\" : [ [ \"get\", \"^/a$\", \"all\" ] ] }"));
    EXPECT_EQ(ParseJson("[ [ \"get\", \"^/a$\", \"all\" ] ]"), merged["Permissions"]);  // replaced, not concatenated
  }
}


TEST(MergeJson, ObjectsMergeRecursivelyEverythingElseIsReplaced)
{
  // Only "a" is an object on both sides, so only it is merged member by member: x stays, y gains q
  // and z is added. For b, c, d and e at least one side is not an object, so the source value
  // takes over, even where 7 replaces an object. The new f is added.
  Json::Value target = ParseJson("{ \"a\" : { \"x\" : 1, \"y\" : { \"p\" : 1 } }, \"b\" : null, \"c\" : [1], \"d\" : { \"k\" : 1 }, \"e\" : 5 }");
  const Json::Value source = ParseJson("{ \"a\" : { \"y\" : { \"q\" : 2 }, \"z\" : 3 }, \"b\" : { \"n\" : 1 }, \"c\" : [2], \"d\" : 7, \"e\" : { \"o\" : 1 }, \"f\" : \"new\" }");

  VantiroPlugins::MergeJson(target, source);
  EXPECT_EQ(ParseJson("{ \"a\" : { \"x\" : 1, \"y\" : { \"p\" : 1, \"q\" : 2 }, \"z\" : 3 }, \"b\" : { \"n\" : 1 }, "
                      "\"c\" : [2], \"d\" : 7, \"e\" : { \"o\" : 1 }, \"f\" : \"new\" }"), target);
}


TEST(MergeJson, NonObjectsAreLeftAlone)
{
  // At the top level a non-object on either side leaves the target unchanged and raises no error.
  // This differs from nested members, where a non-object in the source replaces what was there.
  Json::Value array = ParseJson("[ 1 ]");
  VantiroPlugins::MergeJson(array, ParseJson("{ \"a\" : 1 }"));
  EXPECT_EQ(ParseJson("[ 1 ]"), array);

  Json::Value object = ParseJson("{ \"a\" : 1 }");
  VantiroPlugins::MergeJson(object, ParseJson("[ 2 ]"));
  EXPECT_EQ(ParseJson("{ \"a\" : 1 }"), object);
}
