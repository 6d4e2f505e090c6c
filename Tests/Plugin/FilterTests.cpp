// The decision of the request filter, with the real library in the stand-in
// host and a real authorization web service on 127.0.0.1.

#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/TestConfiguration.h"
#include "Tests/Support/TestWebService.h"

#include <json/value.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

using HostStandIn::Pairs;
using VantiroTests::Strings;
using VantiroTests::TestWebService;

namespace
{
  using namespace Methods;

  using VantiroTests::LEVEL_ERROR;
  using VantiroTests::LEVEL_INFO;

  // Fixture for the whole suite. A test registers profiles and tokens with the service, builds a
  // section with one of the helpers, calls Start, and then judges a request in three ways: by the
  // answer of Call, by the log lines of the host, and by the number of requests that reached the
  // service. The helpers that build lines reproduce the log text character by character, so a
  // change of wording in the plugin breaks these tests.
  class FilterTest : public PluginTest
  {
  protected:
    // GoogleTest creates a new fixture object for each test, so recorded requests, profiles and
    // tokens do not carry over from one test to the next.
    TestWebService service_;

    void SetUp() override
    {
      // The sample is in the store before the test body runs, so a label added by a test comes on
      // top of it.
      FillSample();
    }

    /** A section that checks user permissions (header "token"), without resource tokens. */
    Json::Value UserSection()
    {
      Json::Value section;
      section["WebServiceUserProfileUrl"] = service_.GetUserProfileUrl();
      section["TokenHttpHeaders"] = Strings({ "token" });
      return section;
    }

    /** A section that checks resource tokens (header "token"), without user permissions. */
    Json::Value ResourceSection()
    {
      Json::Value section;
      section["WebServiceTokenValidationUrl"] = service_.GetTokenValidationUrl();
      section["TokenHttpHeaders"] = Strings({ "token" });
      return section;
    }

    // Call this through ASSERT_NO_FATAL_FAILURE: a failed ASSERT_TRUE in here returns from Start
    // alone, and the test would otherwise go on without a filter. Logs and counts are reset last,
    // so what the start itself logged or asked of the host stays out of the assertions of the
    // test.
    void Start(const Json::Value& section)
    {
      StartPlugin(VantiroTests::HostConfiguration(section));
      ASSERT_TRUE(Host().HasFilter());
      Host().ClearLogs();
      Host().ResetCounts();
    }

    // Returns the raw answer of the filter: the tests expect 1 for a served request and 0 for a
    // refused one. With the default arguments the request carries no token, which makes it a
    // request of the anonymous user.
    int32_t Call(VantiroPluginHttpMethod method, const std::string& uri,
                 const Pairs& headers = Pairs(), const Pairs& getArguments = Pairs())
    {
      return Host().CallFilter(method, uri, headers, getArguments);
    }

    // Builds the line without its verdict; callers append " -> granted" or " -> not granted". The
    // permissions are the alternatives of the rule joined by '|', as in 'all|view', and the
    // pattern is that of the rule that matched the path.
    static std::string PermissionLine(const std::string& permissions, const std::string& header,
                                      const std::string& pattern)
    {
      return "Testing whether user has the required permissions '" + permissions +
        "' based on the HTTP header '" + header + "' required to match '" + pattern + "'";
    }

    // This is the line for the request as a whole, with one verdict per token. The label test of a
    // single resource writes another line, which starts with "Testing whether access to".
    static std::string LabelsLine(const std::string& uri, const std::string& header)
    {
      return "Testing whether user has the authorized_labels to access '" + uri +
        "' based on the HTTP header '" + header + "'";
    }

    // Compared as text with the pattern in the log, never run as a regular expression here, so it
    // must equal the pattern of the rule exactly. It needs at least one character of identifier:
    // "/studies/bbbb0001" matches it, the bare list "/studies/" does not.
    static constexpr const char* HOST_RESOURCE_PATTERN =
      "^/(patients|studies|series|instances)/([a-f0-9-]+)(|/.*)$";

    // The level is the singular word, such as "study". The line has the same start as the label
    // line of a resource, so a search for "Testing whether access to " finds both kinds.
    static std::string ResourceLine(const std::string& level, const std::string& id)
    {
      return "Testing whether access to " + level + " \"" + id + "\" is allowed with a resource token";
    }
  };
}


TEST_F(FilterTest, UncheckedResourcesAndFoldersServeGetsWithoutAnyTest)
{
  Json::Value section = UserSection();
  section["UncheckedResources"] = Strings({ "/ui/api/configuration" });
  section["UncheckedFolders"] = Strings({ "/ui/app/" });
  ASSERT_NO_FATAL_FAILURE(Start(section));

  // The service knows no such token, so a served request below can owe its 1 to the unchecked
  // lists alone.
  const Pairs invalidToken = { { "token", "no-such-token" } };
  EXPECT_EQ(1, Call(GET, "/ui/api/configuration", invalidToken));
  EXPECT_EQ(1, Call(GET, "/ui/app/index.html", invalidToken));
  // A folder is matched as a prefix, so the folder path itself is served too.
  EXPECT_EQ(1, Call(GET, "/ui/app/", invalidToken));
  // The token was sent three times and never looked up: the unchecked lists are consulted before
  // the profile is fetched.
  EXPECT_EQ(0u, service_.CountRequests());

  // Other methods and near misses go through the rules, which know none of these paths
  EXPECT_EQ(0, Call(POST, "/ui/api/configuration", invalidToken));
  // A resource must match in full; the trailing slash already makes it another path.
  EXPECT_EQ(0, Call(GET, "/ui/api/configuration/", invalidToken));
  // The prefix includes its final slash: "/ui/apps/..." has an 's' where "/ui/app/" has the '/',
  // and "/ui/app" in the next case is one character too short. The last case shows that the
  // comparison respects upper and lower case.
  EXPECT_EQ(0, Call(GET, "/ui/apps/index.html", invalidToken));
  EXPECT_EQ(0, Call(GET, "/ui/app", invalidToken));
  EXPECT_EQ(0, Call(GET, "/UI/app/index.html", invalidToken));
}


TEST_F(FilterTest, AnEmptyUncheckedFolderServesEveryGet)
{
  Json::Value section = UserSection();
  section["UncheckedFolders"] = Strings({ "" });
  ASSERT_NO_FATAL_FAILURE(Start(section));

  EXPECT_EQ(1, Call(GET, "/patients"));
  EXPECT_EQ(1, Call(GET, std::string("/studies/") + Sample::STUDY_CARDIO));
  // Unchecked folders count for GET alone, so this PUT goes on to the rules. It has no token,
  // hence it is refused without a profile request and the count below stays at zero.
  EXPECT_EQ(0, Call(PUT, "/tools/log-level"));
  EXPECT_EQ(0u, service_.CountRequests());
}


// The rule itself is tabled in Tests/Unit/InputChecksTests.cpp; here: the filter refuses such a
// path first, whatever the method, the token and the unchecked folder or resource it starts with.
TEST_F(FilterTest, PathsWithDotSegmentsAreRefusedBeforeAnyOtherTest)
{
  // The value "viewer" is both a user with the view permission on all labels and a granted
  // resource token. Either path could serve the study, so a 0 below comes from the dot segments
  // and not from missing rights.
  service_.AddUserProfile("viewer", "viewer", { "view" }, { "*" });
  service_.AddGrantedToken("viewer");

  Json::Value section = UserSection();
  section["WebServiceTokenValidationUrl"] = service_.GetTokenValidationUrl();
  section["UncheckedFolders"] = Strings({ "/ui/app/", "/app/" });
  // The first entry is itself a path with a dot segment, to show that an exact entry in the list
  // does not rescue it. The second is where "/app/.%2e/system" would lead once its segments are
  // resolved.
  section["UncheckedResources"] = Strings({ "/ui/app/..", "/system" });
  ASSERT_NO_FATAL_FAILURE(Start(section));

  const Pairs viewer = { { "token", "viewer" } };
  const std::string study = std::string("/studies/") + Sample::STUDY_CARDIO;

  // The cases mix plain dots, dots written as %2e or %2E, and the separators '/', '\\', %2f and
  // %5c. For example "/ui/app/..%2fpatients" decodes to "/ui/app/../patients", which leaves the
  // unchecked folder it starts with. The last entry has no slash at all.
  const char* const refused[] = {
    "/ui/app/../patients",
    "/ui/app/..",
    "/ui/app/./index.html",
    "/ui/app/%2e%2E/patients",
    "/ui/app/.%2E/patients",
    "/ui/app/%2e/index.html",
    "/ui/app/..%2fpatients",
    "/ui/app/..%2F..%2Fpatients",
    "/ui/app/..\\patients",
    "/ui/app/..%5cpatients",
    "/ui/app/%2e%2e%5C%2e%2e%5Cpatients",
    "/app/../patients/aaaa0001",
    "/app/%2e%2e/tools/find",
    "/app/%2E%2e%2fpatients",
    "/app/.%2e/system",
    "/system/..",
    "/studies/bbbb0001/../../patients/aaaa0002",
    "/./studies/bbbb0001",
    "/dicom-web/studies/1.2.3.1/series/../../studies/1.2.3.2",
    "..",
  };

  for (const char* uri : refused)
  {
    Host().ClearLogs();
    EXPECT_EQ(0, Call(GET, uri)) << uri;
    // The message quotes the path as it was received, still encoded, so each case can be searched
    // for with its own text.
    EXPECT_TRUE(HasLine(LEVEL_INFO, std::string("Authorization plugin: refusing the request for '") + uri +
                        "': its path holds a \".\" or \"..\" segment")) << uri;
    EXPECT_EQ(0, Call(GET, uri, viewer)) << uri;
    EXPECT_EQ(0, Call(POST, uri, viewer)) << uri;
  }

  // A resource the user may see, then a climb out of it
  EXPECT_EQ(0, Call(GET, study + "/../../patients", viewer));
  EXPECT_EQ(0, Call(PUT, study + "/%2e%2e/%2e%2e/tools/log-level", viewer));
  // The viewer token was sent with many of these paths, yet no profile was fetched and no token
  // validated: the path is refused before the token is used.
  EXPECT_EQ(0u, service_.CountRequests());

  // Dots inside a segment are not dot segments (DICOM UIDs hold them)
  EXPECT_EQ(1, Call(GET, "/ui/app/..hidden"));
  EXPECT_EQ(1, Call(GET, "/ui/app/app.js"));
  // Three dots are an ordinary name; a dot segment is exactly one or two dots.
  EXPECT_EQ(1, Call(GET, "/ui/app/.../x"));
  EXPECT_EQ(1, Call(GET, "/app/jquery-1.2.min.js"));
  EXPECT_EQ(1, Call(GET, "/app/index.html"));
  // This path lies in no unchecked folder, so it needs the viewer token and has to pass the real
  // checks, with UIDs full of dots in it.
  EXPECT_EQ(1, Call(GET, std::string("/dicom-web/studies/") + Sample::STUDY_UID_CARDIO + "/series/" +
                    Sample::SERIES_UID_CARDIO, viewer));
  EXPECT_EQ(1, Call(GET, study, viewer));
}


// ---- ready-made configurations of known web applications

namespace
{
  // One row of the table below: a name accepted in "StandardConfigurations" and what the plugin is
  // expected to add for it. Folders must end with a slash, because the test appends "index.html"
  // to them directly.
  struct StandardConfiguration
  {
    const char* name;
    std::vector<std::string> folders;
    std::vector<std::string> resources;
    std::vector<std::string> headers;        // token carriers added, as HTTP headers
    std::vector<std::string> getArguments;   // token carriers added, as GET arguments
  };

  // GoogleTest prints a parameter with this operator when a test fails. It is found through the
  // namespace of the struct, so the two must stay in the same one; without it the output would be
  // the raw bytes of the object.
  std::ostream& operator<<(std::ostream& stream, const StandardConfiguration& c)
  {
    return stream << c.name;
  }

  // FilterTest has no parameter of its own, so the interface is mixed in here to provide GetParam
  // while the fixture and its helpers are reused.
  class StandardConfigurationTest : public FilterTest,
                                    public ::testing::WithParamInterface<StandardConfiguration>
  {
  };
}


TEST_P(StandardConfigurationTest, AddsItsUncheckedPathsAndItsTokensOnly)
{
  const StandardConfiguration& c = GetParam();

  Json::Value section;
  // No header or GET argument is configured by hand, so a token that is accepted below was made
  // known by the standard configuration. Without a user profile URL, resource tokens are the one
  // way to be served.
  section["WebServiceTokenValidationUrl"] = service_.GetTokenValidationUrl();
  section["StandardConfigurations"] = Strings({ c.name });
  Start(section);
  service_.AddGrantedToken("granted-value");

  // Served without asking the web service...
  for (const std::string& folder : c.folders)
  {
    EXPECT_EQ(1, Call(GET, folder + "index.html")) << folder;
  }
  for (const std::string& resource : c.resources)
  {
    EXPECT_EQ(1, Call(GET, resource)) << resource;
  }
  EXPECT_EQ(0u, service_.CountRequests());

  // ...but only for GET, and only for the exact resources.
  for (const std::string& folder : c.folders)
  {
    EXPECT_EQ(0, Call(POST, folder + "index.html")) << folder;
  }
  for (const std::string& resource : c.resources)
  {
    // For "/" the appended text would give "//more", which is not a longer form of a listed
    // resource, so that entry is left out.
    if (resource != "/")
    {
      EXPECT_EQ(0, Call(GET, resource + "/more")) << resource;
    }
  }

  const std::string study = std::string("/studies/") + Sample::STUDY_CARDIO;
  // The baseline: the study is refused without a token, so a 1 in the checks that follow is due to
  // the token carrier under test.
  EXPECT_EQ(0, Call(GET, study));

  // Both headers are tried for every configuration, so a carrier that is not listed is checked as
  // well. For "quarl-webviewer" the result must be 1 with "Authorization" and 0 with "token",
  // although the value sent is a granted one both times.
  const char* const allHeaders[] = { "token", "Authorization" };
  for (const char* header : allHeaders)
  {
    // The elements are std::string, so std::find compares the text of the header and not the
    // pointer.
    const bool added = std::find(c.headers.begin(), c.headers.end(), header) != c.headers.end();
    EXPECT_EQ(added ? 1 : 0, Call(GET, study, { { header, "granted-value" } })) << "header " << header;
  }

  const bool getArgumentAdded = std::find(c.getArguments.begin(), c.getArguments.end(), "token") != c.getArguments.end();
  EXPECT_EQ(getArgumentAdded ? 1 : 0, Call(GET, study, Pairs(), { { "token", "granted-value" } }));
}


// The last row adds a folder and no token carrier, so all of its requests for the study must be
// refused.
INSTANTIATE_TEST_SUITE_P(
  Filter, StandardConfigurationTest,
  ::testing::Values(
    StandardConfiguration{ "kelmar-web-viewer",
                           { "/kelmar-viewer/app/", "/kelmar-viewer/languages/" },
                           { "/kelmar-viewer/config.js" },
                           { "token" }, { "token" } },
    StandardConfiguration{ "quarl-webviewer",
                           { "/quarl-webviewer/" },
                           { "/system" },
                           { "Authorization" }, {} },
    StandardConfiguration{ "vantiro-explorer-2",
                           { "/ui/app/", "/ui/landing/" },
                           { "/", "/ui/api/pre-login-configuration", "/ui/api/configuration", "/auth/user/profile" },
                           { "Authorization", "token" }, { "token" } },
    StandardConfiguration{ "vuma", { "/vuma/" }, {}, {}, {} }),
  [](const ::testing::TestParamInfo<StandardConfiguration>& info)
  {
    // GoogleTest accepts only letters, digits and underscores in the name of a parameterized test,
    // and the names must differ. "quarl-webviewer" becomes "quarl_webviewer".
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
  });


TEST_F(FilterTest, AnonymousRequestsNeedOneOfThePermissionsOfTheRule)
{
  ASSERT_NO_FATAL_FAILURE(Start(UserSection()));

  // The default rule for the decoder requires nothing
  EXPECT_EQ(1, Call(POST, "/auth/tokens/decode"));
  EXPECT_TRUE(HasLine(LEVEL_INFO, "Testing whether anonymous user has any of the required permissions '' -> granted"));

  EXPECT_EQ(0, Call(GET, "/system"));
  EXPECT_TRUE(HasLine(LEVEL_INFO, "Testing whether anonymous user has any of the required permissions 'all|view'"));
  EXPECT_TRUE(HasLine(LEVEL_INFO,
                      "Testing whether anonymous user has any of the required permissions 'all|view' -> not granted"));

  // No rule: refused without a decision line; no label test, no web-service call for anonymous users
  Host().ClearLogs();
  EXPECT_EQ(0, Call(GET, "/no/rule/for/this"));
  // This needs the logs cleared just before, since the two earlier requests left lines with the
  // same start.
  EXPECT_TRUE(LinesStartingWith(LEVEL_INFO, "Testing whether").empty());
  EXPECT_EQ(0u, service_.CountRequests());
  EXPECT_EQ(0u, Host().GetTotalRestCount());
}


TEST_F(FilterTest, OneTokenWithPermissionAndLabelsIsServed)
{
  // Without a checked level the patient is the first resource tested, so the patient needs the
  // label; the label of the study alone would not be enough.
  Host().GetStore().AddLabel(HostStandIn::Level_Patient, Sample::PATIENT_1, "cardio");
  service_.AddUserProfile("cardio-token", "doctor", { "view" }, { "cardio" });
  // This user may see all labels, so the refusal further down can come from the missing permission
  // alone.
  service_.AddUserProfile("uploader", "uploader", { "upload" }, { "*" });
  ASSERT_NO_FATAL_FAILURE(Start(UserSection()));

  const std::string uri = std::string("/studies/") + Sample::STUDY_CARDIO;
  EXPECT_EQ(1, Call(GET, uri, { { "token", "cardio-token" } }));

  EXPECT_TRUE(HasLine(LEVEL_INFO, PermissionLine("all|view", "token", HOST_RESOURCE_PATTERN) + " -> granted"));
  EXPECT_TRUE(HasLine(LEVEL_INFO, std::string("Testing whether access to patient \"") + Sample::PATIENT_1 +
                      "\" is allowed wrt Labels for User 'doctor' -> granted, at least one authorized labels"));
  EXPECT_TRUE(HasLine(LEVEL_INFO, LabelsLine(uri, "token") + " -> granted"));

  const std::vector<VantiroTests::RecordedRequest> profiles =
    service_.GetRequests(TestWebService::USER_PROFILE_PATH);
  // One fetch serves both tests: the profile answers the permission question and then supplies the
  // labels.
  ASSERT_EQ(1u, profiles.size());
  // The service is told the name of the header that carried the token as well as its value.
  EXPECT_EQ("token", profiles[0].GetJsonBody()["token-key"].asString());
  EXPECT_EQ("cardio-token", profiles[0].GetJsonBody()["token-value"].asString());

  // Without the permission: refused, and no label test
  Host().ClearLogs();
  EXPECT_EQ(0, Call(GET, uri, { { "token", "uploader" } }));
  EXPECT_TRUE(HasLine(LEVEL_INFO, PermissionLine("all|view", "token", HOST_RESOURCE_PATTERN) + " -> not granted"));
  EXPECT_TRUE(LinesStartingWith(LEVEL_INFO, "Testing whether user has the authorized_labels").empty());

  // An unknown token gets an empty profile: not granted
  EXPECT_EQ(0, Call(GET, uri, { { "token", "stranger" } }));
}


TEST_F(FilterTest, OnlyTheFirstResourceOfACheckedLevelIsTestedForLabels)
{
  // Only the study carries "cardio"; the patient comes first in the parsed list
  service_.AddUserProfile("cardio-token", "doctor", { "view" }, { "cardio" });
  ASSERT_NO_FATAL_FAILURE(Start(UserSection()));

  const std::string uri = std::string("/instances/") + Sample::INSTANCE_CARDIO_1;
  EXPECT_EQ(0, Call(GET, uri, { { "token", "cardio-token" } }));

  const std::vector<std::string> tests = LinesStartingWith(LEVEL_INFO, "Testing whether access to ");
  // A single line means that the test ended at the patient. The study, which would have passed,
  // was never looked at.
  ASSERT_EQ(1u, tests.size());
  EXPECT_EQ(std::string("Testing whether access to patient \"") + Sample::PATIENT_1 +
            "\" is allowed wrt Labels for User 'doctor' -> not granted, no authorized labels", tests[0]);
  EXPECT_TRUE(HasLine(LEVEL_INFO, LabelsLine(uri, "token") + " -> not granted"));
}


TEST_F(FilterTest, TheCheckedLevelChoosesTheResourceOfTheLabelTest)
{
  service_.AddUserProfile("cardio-token", "doctor", { "view" }, { "cardio" });
  Json::Value section = UserSection();
  // The option takes the plural word, while the log names the same level "study".
  section["CheckedLevel"] = "studies";
  ASSERT_NO_FATAL_FAILURE(Start(section));

  const Pairs cardio = { { "token", "cardio-token" } };
  EXPECT_EQ(1, Call(GET, std::string("/instances/") + Sample::INSTANCE_CARDIO_1, cardio));
  EXPECT_TRUE(HasLine(LEVEL_INFO, std::string("Testing whether access to study \"") + Sample::STUDY_CARDIO +
                      "\" is allowed wrt Labels for User 'doctor' -> granted, at least one authorized labels"));

  // The request is judged by the study above this series, which does not carry "cardio". In the
  // next case one authorized label on the study is enough.
  EXPECT_EQ(0, Call(GET, std::string("/series/") + Sample::SERIES_NEURO, cardio));
  EXPECT_EQ(1, Call(GET, std::string("/studies/") + Sample::STUDY_BOTH, cardio));

  // A patient has no resource of the checked level: it is judged by all of its studies, and the
  // second study of patient 2 carries no label
  Host().ClearLogs();
  EXPECT_EQ(0, Call(GET, std::string("/patients/") + Sample::PATIENT_2, cardio));
  EXPECT_TRUE(HasLine(LEVEL_INFO, std::string("Testing whether access to study \"") + Sample::STUDY_PLAIN +
                      "\" is allowed wrt Labels for User 'doctor' -> not granted, no authorized labels"));
}


TEST_F(FilterTest, AllLabelsAndBareLists)
{
  service_.AddUserProfile("everything", "admin", { "all" }, { "*" });
  service_.AddUserProfile("cardio-token", "doctor", { "view" }, { "cardio" });
  ASSERT_NO_FATAL_FAILURE(Start(UserSection()));

  // A bare list names no resource whose labels could be compared, so it takes a user with all
  // labels ("*"). The doctor is refused below although the permission is there.
  EXPECT_EQ(1, Call(GET, "/studies", { { "token", "everything" } }));
  EXPECT_TRUE(HasLine(LEVEL_INFO, LabelsLine("/studies", "token") + " -> granted"));
  EXPECT_EQ(1, Call(GET, std::string("/studies/") + Sample::STUDY_NEURO, { { "token", "everything" } }));

  Host().ClearLogs();
  EXPECT_EQ(0, Call(GET, "/studies/", { { "token", "cardio-token" } }));
  EXPECT_TRUE(HasLine(LEVEL_INFO, LabelsLine("/studies/", "token") + " -> not granted"));
  EXPECT_EQ(0, Call(GET, "/patients", { { "token", "cardio-token" } }));

  // A system-level path is tested like a resource, and it carries no label
  Host().ClearLogs();
  EXPECT_EQ(0, Call(GET, "/system", { { "token", "cardio-token" } }));
  EXPECT_TRUE(HasLine(LEVEL_INFO, "Testing whether access to system \"/system\" is allowed wrt Labels for User "
                      "'doctor' -> not granted, no authorized labels"));
  // With "*" the missing label of a system path does not matter.
  EXPECT_EQ(1, Call(GET, "/system", { { "token", "everything" } }));
}


TEST_F(FilterTest, TheLastTokenDecidesThePermissionAndABareListRefusalEndsTheDecision)
{
  service_.AddUserProfile("granting", "doctor", { "view" }, { "*" });
  // All labels are authorized for this token, so it differs from "granting" in the permission and
  // nothing else.
  service_.AddUserProfile("refused", "nobody", { "upload" }, { "*" });
  service_.AddUserProfile("cardio-only", "doctor", { "view" }, { "cardio" });

  Json::Value section = UserSection();
  // The headers are configured in reverse, to show that the order of the list does not decide
  // which token is tried first.
  section["TokenHttpHeaders"] = Strings({ "b-token", "a-token" });  // tried in the order a-token, b-token
  ASSERT_NO_FATAL_FAILURE(Start(section));

  const std::string uri = std::string("/studies/") + Sample::STUDY_CARDIO;

  // The first granting and the second not: the permission path does not serve, and without
  // resource tokens the request is refused
  EXPECT_EQ(0, Call(GET, uri, { { "b-token", "refused" }, { "a-token", "granting" } }));
  EXPECT_TRUE(HasLine(LEVEL_INFO, PermissionLine("all|view", "a-token", HOST_RESOURCE_PATTERN) + " -> granted"));
  // Both lines are present: a granted permission does not stop the loop over the tokens, and the
  // verdict of the later token replaces the earlier one.
  EXPECT_TRUE(HasLine(LEVEL_INFO, PermissionLine("all|view", "b-token", HOST_RESOURCE_PATTERN) + " -> not granted"));

  // The reverse order is served
  EXPECT_EQ(1, Call(GET, uri, { { "a-token", "refused" }, { "b-token", "granting" } }));

  // The refusal of a bare list ends the decision, even though the later token would grant
  Host().ClearLogs();
  EXPECT_EQ(0, Call(GET, "/studies", { { "a-token", "cardio-only" }, { "b-token", "granting" } }));
  EXPECT_TRUE(HasLine(LEVEL_INFO, LabelsLine("/studies", "a-token") + " -> not granted"));
  // The absence of this line shows that "b-token" was never tried, so the refusal came from the
  // first token and was not overruled.
  EXPECT_TRUE(LinesStartingWith(LEVEL_INFO, "Testing whether user has the required permissions 'all|view' "
                                "based on the HTTP header 'b-token'").empty());
}


TEST_F(FilterTest, ResourceTokensAreCheckedOnEveryResourceOfACheckedLevel)
{
  service_.AddGrantedToken("granted-token", 60);
  ASSERT_NO_FATAL_FAILURE(Start(ResourceSection()));

  const Pairs granted = { { "token", "granted-token" } };
  // A series brings its parents along: patient, study and series are validated one after the
  // other, from the top down, which gives the three requests counted below.
  EXPECT_EQ(1, Call(GET, std::string("/series/") + Sample::SERIES_CARDIO, granted));
  EXPECT_TRUE(HasLine(LEVEL_INFO, ResourceLine("patient", Sample::PATIENT_1) + " -> granted"));
  EXPECT_TRUE(HasLine(LEVEL_INFO, ResourceLine("study", Sample::STUDY_CARDIO) + " -> granted"));
  EXPECT_TRUE(HasLine(LEVEL_INFO, ResourceLine("series", Sample::SERIES_CARDIO) + " -> granted"));

  const std::vector<VantiroTests::RecordedRequest> validations =
    service_.GetRequests(TestWebService::TOKEN_VALIDATION_PATH);
  ASSERT_EQ(3u, validations.size());
  EXPECT_EQ("patient", validations[0].GetJsonBody()["level"].asString());
  EXPECT_EQ("series", validations[2].GetJsonBody()["level"].asString());
  EXPECT_EQ(Sample::SERIES_CARDIO, validations[2].GetJsonBody()["vantiro-id"].asString());
  EXPECT_EQ("granted-token", validations[2].GetJsonBody()["token-value"].asString());

  // Another token, and no token at all (the anonymous user): refused
  EXPECT_EQ(0, Call(GET, std::string("/series/") + Sample::SERIES_CARDIO, { { "token", "other" } }));
  service_.ClearRequests();
  EXPECT_EQ(0, Call(GET, std::string("/studies/") + Sample::STUDY_NEURO));
  // A lower bound, because the refusal may come at the first resource or after several. It is an
  // ASSERT since the next line reads the last request and needs one to exist.
  ASSERT_LE(1u, service_.CountRequests(TestWebService::TOKEN_VALIDATION_PATH));
  // The service is asked about the anonymous user too, but with no token key in the body.
  EXPECT_FALSE(service_.GetLastRequest().GetJsonBody().isMember("token-key"));

  // A path that names no resource is one system-level resource
  service_.ClearRequests();
  EXPECT_EQ(1, Call(GET, "/system", granted));
  ASSERT_EQ(1u, service_.CountRequests(TestWebService::TOKEN_VALIDATION_PATH));
  EXPECT_EQ("/system", service_.GetLastRequest().GetJsonBody()["uri"].asString());
}


TEST_F(FilterTest, TheCheckedLevelLimitsResourceTokenChecksToOneLevel)
{
  service_.AddGrantedToken("granted-token", 60);
  Json::Value section = ResourceSection();
  section["CheckedLevel"] = "studies";
  ASSERT_NO_FATAL_FAILURE(Start(section));

  const Pairs granted = { { "token", "granted-token" } };
  EXPECT_EQ(1, Call(GET, std::string("/instances/") + Sample::INSTANCE_CARDIO_1, granted));

  const std::vector<VantiroTests::RecordedRequest> validations =
    service_.GetRequests(TestWebService::TOKEN_VALIDATION_PATH);
  // The instance and its parents are four resources; the patient, the series and the instance are
  // skipped and the study alone is validated.
  ASSERT_EQ(1u, validations.size());
  EXPECT_EQ("study", validations[0].GetJsonBody()["level"].asString());
  EXPECT_EQ(Sample::STUDY_CARDIO, validations[0].GetJsonBody()["vantiro-id"].asString());
  // Each validation logs two lines with this start, the question and the same question with its
  // verdict, so one checked study gives 2 / 2 = 1.
  EXPECT_EQ(1u, LinesStartingWith(LEVEL_INFO, "Testing whether access to ").size() / 2);

  // Only unchecked levels in the list (a patient, a system path): refused without asking
  service_.ClearRequests();
  // This differs from the label test, where a patient is judged by its studies: with resource
  // tokens nothing is left to validate, and no validation means refusal.
  EXPECT_EQ(0, Call(GET, std::string("/patients/") + Sample::PATIENT_1, granted));
  EXPECT_EQ(0, Call(GET, "/system", granted));
  EXPECT_EQ(0u, service_.CountRequests());
}


TEST_F(FilterTest, UncheckedLevelsAreSkipped)
{
  service_.AddGrantedToken("granted-token", 60);
  Json::Value section = ResourceSection();
  // Here the levels are singular, unlike the value of "CheckedLevel".
  section["UncheckedLevels"] = Strings({ "patient", "series" });
  ASSERT_NO_FATAL_FAILURE(Start(section));

  EXPECT_EQ(1, Call(GET, std::string("/instances/") + Sample::INSTANCE_CARDIO_1, { { "token", "granted-token" } }));

  std::vector<std::string> levels;
  for (const VantiroTests::RecordedRequest& request : service_.GetRequests(TestWebService::TOKEN_VALIDATION_PATH))
  {
    levels.push_back(request.GetJsonBody()["level"].asString());
  }
  // Of patient, study, series and instance, the second and fourth remain, still from parent to
  // child.
  EXPECT_EQ(std::vector<std::string>({ "study", "instance" }), levels);
}


TEST_F(FilterTest, UserPermissionsFallBackOnResourceTokens)
{
  // The same value is registered as a user without the view permission and as a granted token, so
  // the request can fail the first path and pass the second.
  service_.AddUserProfile("uploader", "uploader", { "upload" }, { "*" });
  service_.AddGrantedToken("uploader", 60);

  Json::Value section = UserSection();
  section["WebServiceTokenValidationUrl"] = service_.GetTokenValidationUrl();
  ASSERT_NO_FATAL_FAILURE(Start(section));

  // The permission is missing, but the same token is a resource token for the study
  EXPECT_EQ(1, Call(GET, std::string("/studies/") + Sample::STUDY_CARDIO, { { "token", "uploader" } }));
  EXPECT_TRUE(HasLine(LEVEL_INFO, PermissionLine("all|view", "token", HOST_RESOURCE_PATTERN) + " -> not granted"));
  EXPECT_TRUE(HasLine(LEVEL_INFO, ResourceLine("study", Sample::STUDY_CARDIO) + " -> granted"));
}


TEST_F(FilterTest, AnUnknownResourceIsRefusedWithOneErrorLine)
{
  service_.AddGrantedToken("granted-token", 60);
  ASSERT_NO_FATAL_FAILURE(Start(ResourceSection()));

  EXPECT_EQ(0, Call(GET, "/instances/ffff0000", { { "token", "granted-token" } }));
  // Comparing the whole list proves that there is exactly one error. Start has cleared the log, so
  // lines from loading the plugin cannot disturb it.
  EXPECT_EQ(std::vector<std::string>({ "Unknown resource" }), Host().GetLogMessages(LEVEL_ERROR));
  // The identifier is looked up in the host first; when that fails, the token is not sent to the
  // service.
  EXPECT_EQ(0u, service_.CountRequests());
}


TEST_F(FilterTest, AWebServiceThatIsDownMeansRefusal)
{
  service_.AddUserProfile("viewer", "viewer", { "view" }, { "*" });
  Json::Value section = UserSection();
  section["WebServiceTokenValidationUrl"] = service_.GetTokenValidationUrl();
  ASSERT_NO_FATAL_FAILURE(Start(section));

  // Stopped after the start and before any request, so the plugin has its URLs but no cached
  // answer for "viewer".
  service_.Stop();

  // The profile fetch fails quietly (empty profile); the validation raises
  EXPECT_EQ(0, Call(GET, std::string("/studies/") + Sample::STUDY_CARDIO, { { "token", "viewer" } }));
  EXPECT_TRUE(HasLine(LEVEL_INFO, PermissionLine("all|view", "token", HOST_RESOURCE_PATTERN) + " -> not granted"));
  EXPECT_TRUE(HasLine(LEVEL_ERROR, "Error in the network protocol"));

  // It now fails fast: a request refused without asking it adds no ERROR line (the breaker counts it)
  const size_t errors = Host().GetLogMessages(LEVEL_ERROR).size();
  EXPECT_EQ(0, Call(GET, std::string("/studies/") + Sample::STUDY_CARDIO, { { "token", "another-viewer" } }));
  EXPECT_EQ(errors, Host().GetLogMessages(LEVEL_ERROR).size());

  EXPECT_EQ(0, Call(GET, "/system"));
}


TEST_F(FilterTest, ASecondRequestWithTheSameTokenIsAnsweredFromTheCaches)
{
  Host().GetStore().AddLabel(HostStandIn::Level_Patient, Sample::PATIENT_1, "cardio");
  service_.AddUserProfile("cardio-token", "doctor", { "view" }, { "cardio" }, 60);
  // This token lacks the view permission, so it goes through a profile and then a validation,
  // while "cardio-token" is served by its profile and labels. Together the two fill the caches of
  // both paths.
  service_.AddUserProfile("resource-token", "robot", { "upload" }, { "*" }, 60);
  service_.AddGrantedToken("resource-token", 60);

  Json::Value section = UserSection();
  section["WebServiceTokenValidationUrl"] = service_.GetTokenValidationUrl();
  ASSERT_NO_FATAL_FAILURE(Start(section));

  const std::string uri = std::string("/studies/") + Sample::STUDY_CARDIO;
  const Pairs cardio = { { "token", "cardio-token" } };
  const Pairs resource = { { "token", "resource-token" } };

  EXPECT_EQ(1, Call(GET, uri, cardio));
  EXPECT_EQ(1, Call(GET, uri, resource));
  // Guards the zeros at the end: they prove caching only if the first round really asked the
  // service and the host.
  EXPECT_LT(0u, service_.CountRequests());
  EXPECT_LT(0u, Host().GetTotalRestCount());

  service_.ClearRequests();
  Host().ResetCounts();

  EXPECT_EQ(1, Call(GET, uri, cardio));
  EXPECT_EQ(1, Call(GET, uri, resource));
  EXPECT_EQ(0u, service_.CountRequests());
  // The host is not asked again either, so what the first round learned about the study and its
  // labels is reused as well.
  EXPECT_EQ(0u, Host().GetTotalRestCount());
}
