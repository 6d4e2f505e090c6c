// Decisions that must hold however the web service answers and however a
// request names its resources: the real library in the stand-in host, a real
// authorization web service on 127.0.0.1.

#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/TestConfiguration.h"
#include "Tests/Support/TestWebService.h"

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

using HostStandIn::Pairs;
using VantiroTests::ParseJson;
using VantiroTests::TestWebService;

namespace
{
  using namespace Methods;

  // The constants serve both as keys of the profiles on the test service and as token values in
  // the requests; AddUsers registers the first two.
  const char* const ADMIN = "admin-token";     // "all", labels "*"
  const char* const CARDIO = "cardio-token";   // "all", label "cardio"
  const char* const GRANTING = "granting-resource-token";

  std::string Study(const char* id) { return std::string("/studies/") + id; }

  class SoundDecisionTest : public PluginTest
  {
  protected:
    TestWebService service_;

    void SetUp() override
    {
      // The plug-in isn't started here, because each test passes its own options to Start and some
      // add patients to the store first.
      FillSample();
    }

    /** All six exchanges configured, header and GET-argument tokens "token", labels tested on studies. */
    void Start(const std::string& extraMembers = "")
    {
      // extraMembers is the text of a JSON object whose members are merged into the basic section,
      // for example a "Permissions" table; when it is empty the basic section is used as it is.
      Json::Value section = VantiroTests::ServiceSection(service_.GetRootUrl());
      section["TokenGetArguments"].append("token");
      section["CheckedLevel"] = "study";
      if (!extraMembers.empty())
      {
        section = VantiroTests::WithMembers(section, ParseJson(extraMembers));
      }

      // Checked after the merge, because only then is it known whether the test brought its own
      // levels. Left in place, the "CheckedLevel" set above would stand beside them.
      if (section.isMember("UncheckedLevels"))
      {
        section.removeMember("CheckedLevel");  // only one of the two may be given
      }

      StartPlugin(VantiroTests::HostConfiguration(section));
      ASSERT_TRUE(Host().HasFilter());
    }

    // Both users hold the permission "all", so wherever their decisions differ, the labels are the
    // reason and not the permissions.
    void AddUsers()
    {
      service_.AddUserProfile(ADMIN, "admin", { "all" }, { "*" });
      service_.AddUserProfile(CARDIO, "cardio", { "all" }, { "cardio" });
    }

    // token must not be null, since it is turned into a string; a request without a token has to
    // call the host's CallFilter directly.
    int32_t Call(VantiroPluginHttpMethod method, const std::string& uri, const char* token,
                 const Pairs& getArguments = Pairs())
    {
      return Host().CallFilter(method, uri, { { "token", token } }, getArguments);
    }
  };
}


// ---- a failed or malformed answer never contributes to a grant

namespace
{
  // name only labels a failed check; body is sent by the service byte for byte, as a text answer
  // with status 200.
  struct MalformedAnswer
  {
    const char* name;
    const char* body;
  };

  // The prefix of each answer, up to the fault, is a well-formed grant of everything.
  const MalformedAnswer MALFORMED_PROFILES[] = {
    { "LabelThatIsAnObject",
      R"({"name":"x","permissions":["all"],"authorized-labels":["*",{"x":1}],"validity":60})" },
    { "PermissionThatIsAnArray",
      R"({"name":"x","permissions":["all",["view"]],"authorized-labels":["*"],"validity":60})" },
    { "NameThatIsANumber",
      R"({"permissions":["all"],"authorized-labels":["*"],"validity":60,"name":7})" },
    { "TrailingWords",
      R"({"name":"x","permissions":["all"],"authorized-labels":["*"],"validity":60} trailing words)" },
    { "SecondDocument",
      R"({"name":"x","permissions":["all"],"authorized-labels":["*"],"validity":60}{"permissions":[]})" },
    { "TrailingComment",
      R"({"name":"x","permissions":["all"],"authorized-labels":["*"],"validity":60} // end)" },
    { "MemberGivenTwice",
      R"({"name":"x","permissions":[],"authorized-labels":["*"],"validity":60,"permissions":["all"]})" },
    { "ValidityOutOfRange",
      R"({"name":"x","permissions":["all"],"authorized-labels":["*"],"validity":4294967296})" },
    { "Truncated",
      R"({"name":"x","permissions":["all"],"authorized-labels":["*"],"validity":60)" },
  };

  // Each body contains a grant that a lenient reader could pick up. In "MemberGivenTwice" the
  // refusal comes first and the grant second, so a parser that keeps the last value would grant,
  // and "GrantedThatIsAString" would pass a reader that converts "true" to a boolean.
  const MalformedAnswer MALFORMED_VALIDATIONS[] = {
    { "TrailingWords", R"({"granted":true,"validity":60} trailing words)" },
    { "SecondDocument", R"({"granted":true,"validity":60}{"granted":false})" },
    { "TrailingComment", R"({"granted":true,"validity":60} /* end */)" },
    { "MemberGivenTwice", R"({"granted":false,"validity":60,"granted":true})" },
    { "FractionalValidity", R"({"granted":true,"validity":1.5})" },
    { "NegativeValidity", R"({"granted":true,"validity":-1})" },
    { "GrantedThatIsAString", R"({"granted":"true","validity":60})" },
  };
}


TEST_F(SoundDecisionTest, AMalformedProfileNeverGrants)
{
  // An ASSERT inside Start leaves only Start, so this macro is needed to stop the test as well
  // when the plug-in has no filter.
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string study = Study(Sample::STUDY_NEURO);

  // The well-formed document grants both requests.
  service_.SetTextAnswer("POST", TestWebService::USER_PROFILE_PATH, 200,
                         R"({"name":"x","permissions":["all"],"authorized-labels":["*"],"validity":0})");
  // These two grants are the control: they show that the requests and the service's answer are
  // otherwise in order, so a refusal in the loop can only come from the fault in the body.
  ASSERT_EQ(1, Call(DELETE, study, "good-profile"));
  ASSERT_EQ(1, Call(GET, "/studies", "good-profile"));

  int i = 0;
  for (const MalformedAnswer& c : MALFORMED_PROFILES)
  {
    // A token of its own per case: nothing comes from the cache.
    const std::string token = "profile-token-" + std::to_string(i++);
    service_.SetTextAnswer("POST", TestWebService::USER_PROFILE_PATH, 200, c.body);

    // One request names a study and the other lists them all; both were granted above with the
    // well-formed profile.
    EXPECT_EQ(0, Call(DELETE, study, token.c_str())) << c.name;
    EXPECT_EQ(0, Call(GET, "/studies", token.c_str())) << c.name;
    // The profile route must not show a half-read profile either: it leaves the request
    // unanswered.
    EXPECT_FALSE(Host().CallRoute(GET, "/auth/user/profile", "", { { "token", token } }).answered) << c.name;
  }
}


TEST_F(SoundDecisionTest, AMalformedValidationNeverGrants)
{
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string study = Study(Sample::STUDY_NEURO);

  service_.SetTextAnswer("POST", TestWebService::TOKEN_VALIDATION_PATH, 200, R"({"granted":true,"validity":0})");
  // Sent as a GET argument, which is how the tests in this fixture present resource tokens; the
  // grant is the control for the refusals in the loop.
  ASSERT_EQ(1, Host().CallFilter(GET, study, {}, { { "token", "good-resource-token" } }));

  int i = 0;
  for (const MalformedAnswer& c : MALFORMED_VALIDATIONS)
  {
    // A new token for each body forces a new validation, so no earlier answer can decide.
    const std::string token = "resource-token-" + std::to_string(i++);
    service_.SetTextAnswer("POST", TestWebService::TOKEN_VALIDATION_PATH, 200, c.body);

    EXPECT_EQ(0, Host().CallFilter(GET, study, {}, { { "token", token } })) << c.name;
  }
}


TEST_F(SoundDecisionTest, MalformedAnswersOfTheRoutesAreNotPassedOn)
{
  ASSERT_NO_FATAL_FAILURE(Start());
  AddUsers();

  // method, path and answer describe what the service replies, while routeMethod, route and
  // routeBody describe the call that the plug-in receives and that leads to that reply.
  struct Case
  {
    const char* name;
    const char* method;
    const char* path;
    const char* answer;
    VantiroPluginHttpMethod routeMethod;
    const char* route;
    const char* routeBody;
    bool answersNull;  // the route answers null when the service fails, else 502
  };

  // The faults are of two kinds: text after a complete document, and a member of the wrong type,
  // such as an array for "url". In both, the start of the answer holds usable values that must not
  // be passed on.
  const Case cases[] = {
    { "CreationWithTrailingWords", "PUT", "/tokens/viewer-instant-link", R"({"token":"T","url":"u"} words)",
      PUT, "/auth/tokens/viewer-instant-link", R"({"Resources": []})", false },
    { "CreationWithABadMember", "PUT", "/tokens/viewer-instant-link", R"({"token":"T","url":["u"]})",
      PUT, "/auth/tokens/viewer-instant-link", R"({"Resources": []})", false },
    { "DecodingWithTrailingWords", "POST", TestWebService::TOKEN_DECODER_PATH,
      R"({"redirect-url":"http://viewer/open"} words)", POST, "/auth/tokens/decode", R"({"TokenValue": "x"})", false },
    { "DecodingWithABadMember", "POST", TestWebService::TOKEN_DECODER_PATH,
      R"({"redirect-url":"http://viewer/open","token-type":{}})", POST, "/auth/tokens/decode", R"({"TokenValue": "x"})", false },
    { "RolesWithTrailingWords", "GET", TestWebService::SETTINGS_ROLES_PATH, R"({"roles":{}} words)",
      GET, "/auth/settings/roles", "", true },
  };

  for (const Case& c : cases)
  {
    service_.SetTextAnswer(c.method, c.path, 200, c.answer);
    // The administrator's token is used throughout, so the label rules can't be the reason for a
    // failed answer.
    const HostStandIn::RestAnswer answer = Host().CallRoute(c.routeMethod, c.route, c.routeBody, { { "token", ADMIN } });
    if (c.answersNull)
    {
      // This checks only the body, which must parse as null; the roles that the broken answer held
      // must not show up in it.
      EXPECT_TRUE(ParseJson(answer.body).isNull()) << c.name << ": " << answer.body;
    }
    else
    {
      // The status is expected twice, as the HTTP status and inside the JSON body, so a client can
      // read it from either.
      EXPECT_EQ(502, answer.status) << c.name << ": " << answer.body;
      EXPECT_EQ(502, ParseJson(answer.body)["HttpStatus"].asInt()) << c.name << ": " << answer.body;
    }
  }
}


// ---- the resource that is judged is the resource that is served

TEST_F(SoundDecisionTest, ASeriesOrInstanceOutsideTheStudyNamedIsRefusedToEveryone)
{
  ASSERT_NO_FATAL_FAILURE(Start());
  AddUsers();
  // This token is granted whatever it is asked about, so a refusal with it can only come from the
  // mismatch between the resources named.
  service_.AddGrantedToken(GRANTING);

  struct Case
  {
    const char* uri;
    Pairs arguments;
    bool consistent;
  };

  const Case cases[] = {
    // study 1.2.3.1 (cardio) holds series 1.2.3.1.1 and its instances; 1.2.3.2 (neuro) holds 1.2.3.2.1
    { "/dicom-web/studies/1.2.3.1/series/1.2.3.1.1/metadata", {}, true },
    { "/dicom-web/studies/1.2.3.1/series/1.2.3.2.1/metadata", {}, false },
    { "/dicom-web/studies/1.2.3.1/series/1.2.3.2.1", {}, false },
    { "/dicom-web/studies/1.2.3.1/series/1.2.3.1.1/instances/1.2.3.1.1.1", {}, true },
    { "/dicom-web/studies/1.2.3.1/series/1.2.3.1.1/instances/1.2.3.2.1.1/frames/1", {}, false },
    { "/dicom-web/studies/1.2.3.1/series/1.2.3.2.1/instances/1.2.3.2.1.1", {}, false },
    { "/dicom-web/instances", { { "StudyInstanceUID", "1.2.3.1" }, { "SeriesInstanceUID", "1.2.3.1.1" } }, true },
    { "/dicom-web/instances", { { "StudyInstanceUID", "1.2.3.1" }, { "0020000E", "1.2.3.2.1" } }, false },
  };

  for (const Case& c : cases)
  {
    const int32_t expected = c.consistent ? 1 : 0;
    // The administrator may see both studies and is still refused, so the refusal comes from the
    // inconsistency and not from a label.
    EXPECT_EQ(expected, Call(GET, c.uri, ADMIN, c.arguments)) << c.uri;
    EXPECT_EQ(expected, Call(GET, c.uri, CARDIO, c.arguments)) << c.uri;

    // The token is added to a copy of the arguments, and no header is sent, so only the resource
    // token can grant.
    Pairs withToken = c.arguments;
    withToken.push_back({ "token", GRANTING });
    EXPECT_EQ(expected, Host().CallFilter(GET, c.uri, {}, withToken)) << c.uri;
  }
}


TEST_F(SoundDecisionTest, ADecidingArgumentGivenTwiceWithDifferentValuesIsRefused)
{
  // The table grants both users the routes used below, which leaves the repeated argument as the
  // reason for a refusal.
  ASSERT_NO_FATAL_FAILURE(Start(R"({"Permissions": [
      ["get", "^/dicom-web/(studies|series|instances)$", "all|view"],
      ["get", "^/tools/create-archive$", "all|view"]
    ]})"));
  AddUsers();
  service_.AddGrantedToken(GRANTING);

  struct Case
  {
    const char* name;
    const char* uri;
    Pairs arguments;
    int32_t cardio;    // the decision for the cardio user
  };

  // The longer list includes the neuro study. Sent next to a list with only the cardio study, it
  // would slip through if one list were judged and the other one served.
  const std::string cardioAndNeuro = std::string(Sample::STUDY_CARDIO) + "," + Sample::STUDY_NEURO;

  // Repetition is accepted while the values agree, also between a tag and its keyword. An empty
  // tag beside a filled keyword counts as absent, but the same name given once empty and once
  // filled is a contradiction and refused.
  const Case cases[] = {
    { "OneStudy", "/dicom-web/series", { { "StudyInstanceUID", "1.2.3.1" } }, 1 },
    { "SameStudyTwice", "/dicom-web/series", { { "StudyInstanceUID", "1.2.3.1" }, { "StudyInstanceUID", "1.2.3.1" } }, 1 },
    { "TagAndKeywordAgree", "/dicom-web/series", { { "0020000D", "1.2.3.1" }, { "StudyInstanceUID", "1.2.3.1" } }, 1 },
    { "EmptyTagStandsForAbsent", "/dicom-web/series", { { "0020000D", "" }, { "StudyInstanceUID", "1.2.3.1" } }, 1 },
    { "TwoStudies", "/dicom-web/studies", { { "StudyInstanceUID", "1.2.3.2" }, { "StudyInstanceUID", "1.2.3.1" } }, 0 },
    { "TagAndKeywordDiffer", "/dicom-web/series", { { "0020000D", "1.2.3.2" }, { "StudyInstanceUID", "1.2.3.1" } }, 0 },
    { "SameNameOnceEmpty", "/dicom-web/series", { { "StudyInstanceUID", "" }, { "StudyInstanceUID", "1.2.3.1" } }, 0 },
    { "TwoSeries", "/dicom-web/instances", { { "StudyInstanceUID", "1.2.3.1" }, { "SeriesInstanceUID", "1.2.3.1.1" },
                                               { "SeriesInstanceUID", "1.2.3.2.1" } }, 0 },
    { "TwoInstances", "/dicom-web/instances", { { "StudyInstanceUID", "1.2.3.1" }, { "00080018", "1.2.3.1.1.1" },
                                                  { "SOPInstanceUID", "1.2.3.2.1.1" } }, 0 },
    { "TwoPatients", "/dicom-web/studies", { { "PatientID", "P2" }, { "00100020", "P1" } }, 0 },
    { "TwoResourceLists", "/tools/create-archive", { { "resources", cardioAndNeuro },
                                                     { "resources", Sample::STUDY_CARDIO } }, 0 },
    { "ResourcesOnceEmpty", "/tools/create-archive", { { "resources", Sample::STUDY_CARDIO }, { "resources", "" } }, 0 },
  };

  for (const Case& c : cases)
  {
    EXPECT_EQ(c.cardio, Call(GET, c.uri, CARDIO, c.arguments)) << c.name;
    // The same result is expected for the administrator, who may see every study named here: an
    // ambiguous request is refused whatever the labels are.
    EXPECT_EQ(c.cardio, Call(GET, c.uri, ADMIN, c.arguments)) << c.name;
  }

  // A token given twice as a GET argument, and the archive of a resource token.
  EXPECT_EQ(1, Host().CallFilter(GET, Study(Sample::STUDY_NEURO), {}, { { "token", GRANTING }, { "token", GRANTING } }));
  // The granting token is put first here and last in the next call, so neither "first wins" nor
  // "last wins" could pass both.
  EXPECT_EQ(0, Host().CallFilter(GET, Study(Sample::STUDY_NEURO), {}, { { "token", GRANTING }, { "token", CARDIO } }));
  EXPECT_EQ(0, Host().CallFilter(GET, Study(Sample::STUDY_NEURO), {}, { { "token", CARDIO }, { "token", GRANTING } }));
  EXPECT_EQ(0, Host().CallFilter(POST, "/tools/create-archive", {},
                                 { { "resources", Sample::STUDY_NEURO }, { "resources", Sample::STUDY_CARDIO },
                                   { "token", GRANTING } }));
  // The message names the argument but not its values, and the path without its arguments.
  EXPECT_TRUE(Host().HasLog("Authorization plugin: refusing the request for '/tools/create-archive': "
                            "its GET argument 'resources' is given more than once with different values"));
}


// ---- labels hold at every level a request can reach

namespace
{
  // A third patient whose only study is cardio's: its patient page may be read by the cardio user.
  const char* const PATIENT_3 = "aaaa0003";
  const char* const STUDY_CARDIO_3 = "bbbb0005";
  const char* const PATIENT_WITHOUT_STUDIES = "aaaa0004";
  const char* const SERIES_CARDIO_3 = "cccc0005";

  // Parents are added before their children, since a study names its patient and a series its
  // study. P4 is left without a study on purpose, as the case in which there is nothing to judge
  // by.
  void AddPatientsOfTheLabelCases(HostStandIn::DicomStore& store)
  {
    store.AddPatient(PATIENT_3, "P3");
    store.AddStudy(STUDY_CARDIO_3, PATIENT_3, "1.2.3.5", { "cardio" });
    store.AddSeries(SERIES_CARDIO_3, STUDY_CARDIO_3, "1.2.3.5.1");
    store.AddPatient(PATIENT_WITHOUT_STUDIES, "P4");
  }

  // Every route of the cases below requires "all" or another permission that both users hold.
  const char* const LABEL_PERMISSIONS = R"({"Permissions": [
      ["get", "^/(patients|studies|series|instances)(|/.*)$", "all|view"],
      ["delete", "^/(patients|studies|series|instances)/([a-f0-9-]+)$", "all|delete"],
      ["get", "^/dicom-web/.*$", "all|view"],
      ["get", "^/tools/create-archive$", "all|view"],
      ["post", "^/tools/.*$", "all|delete"],
      ["post", "^/(peers|modalities)/.*$", "all|send"]
    ]})";

  // Only the cardio user's decision is stored in a case; the loop expects 1 for the administrator
  // each time.
  struct LabelCase
  {
    VantiroPluginHttpMethod method;
    std::string uri;
    Pairs arguments;
    int32_t cardio;   // the decision for the cardio-only user; the user with "*" is always served
  };

  // Joins the identifiers with commas and no trailing one: for "a" and "b" the first round adds
  // "a" because joined is still empty, and the second adds ",b". An empty list gives an empty
  // string.
  std::string ResourcesOf(std::initializer_list<const char*> ids)
  {
    std::string joined;
    for (const char* id : ids)
    {
      joined += (joined.empty() ? "" : ",") + std::string(id);
    }
    return joined;
  }
}


TEST_F(SoundDecisionTest, ALabelRestrictedUserReachesNoOtherDepartmentsResourceAtAnyLevel)
{
  AddPatientsOfTheLabelCases(plugin_.GetStore());
  ASSERT_NO_FATAL_FAILURE(Start(LABEL_PERMISSIONS));
  AddUsers();

  const std::string patient1 = std::string("/patients/") + Sample::PATIENT_1;
  const std::string patient3 = std::string("/patients/") + PATIENT_3;

  // A search passes only when a study or a patient is named in full. A series UID alone isn't
  // enough, even for the cardio series 1.2.3.1.1, and "1.2.3.*" could match the neuro study too.
  // The POST cases are refused because the resources stand in a body that the filter isn't given.
  // In the archives the order of the neuro series is swapped, so that judging only the first or
  // the last entry would fail.
  const LabelCase cases[] = {
    // a patient is judged by all of its studies
    { GET, patient3, {}, 1 },
    { GET, patient3 + "/studies", {}, 1 },
    { GET, patient1, {}, 0 },                                    // one cardio and one neuro study
    { GET, patient1 + "/studies", {}, 0 },
    { DELETE, patient1, {}, 0 },
    { GET, std::string("/patients/") + Sample::PATIENT_2, {}, 0 },   // a study without any label
    { GET, std::string("/patients/") + PATIENT_WITHOUT_STUDIES, {}, 0 },  // nothing below it to judge it by
    { GET, Study(Sample::STUDY_CARDIO), {}, 1 },
    { DELETE, Study(Sample::STUDY_NEURO), {}, 0 },

    // DICOMweb searches: narrowed to a study or a patient, or refused
    { GET, "/dicom-web/studies", { { "PatientID", "P1" } }, 0 },
    { GET, "/dicom-web/studies", { { "00100020", "P3" } }, 1 },
    { GET, "/dicom-web/studies", { { "StudyInstanceUID", "1.2.3.1" } }, 1 },
    { GET, "/dicom-web/series", { { "StudyInstanceUID", "1.2.3.2" } }, 0 },
    { GET, "/dicom-web/studies", {}, 0 },
    { GET, "/dicom-web/studies/", {}, 0 },
    { GET, "/dicom-web/series", { { "Modality", "CT" } }, 0 },
    { GET, "/dicom-web/instances", { { "SeriesInstanceUID", "1.2.3.1.1" } }, 0 },
    { GET, "/dicom-web/studies", { { "StudyInstanceUID", "1.2.3.*" } }, 0 },
    { GET, "/dicom-web/studies", { { "PatientID", "P*" } }, 0 },

    // several resources: each one on its own
    { GET, "/tools/create-archive", { { "resources", ResourcesOf({ Sample::STUDY_CARDIO, Sample::SERIES_CARDIO }) } }, 1 },
    { GET, "/tools/create-archive", { { "resources", ResourcesOf({ Sample::STUDY_CARDIO, Sample::SERIES_NEURO }) } }, 0 },
    { GET, "/tools/create-archive", { { "resources", ResourcesOf({ Sample::SERIES_NEURO, Sample::STUDY_CARDIO }) } }, 0 },
    { GET, "/tools/create-archive", { { "resources", ResourcesOf({ Sample::STUDY_CARDIO, Sample::PATIENT_1 }) } }, 0 },
    { GET, "/tools/create-archive", { { "resources", ResourcesOf({ Sample::STUDY_CARDIO, PATIENT_3 }) } }, 1 },

    // resources named in the body
    { POST, "/tools/bulk-delete", {}, 0 },
    { POST, "/tools/bulk-modify", {}, 0 },
    { POST, "/modalities/pacs/store", {}, 0 },
    { POST, "/modalities/pacs/move", {}, 0 },
    { POST, "/peers/remote/store", {}, 0 },
    { POST, "/tools/create-archive", {}, 0 },
    { POST, "/tools/create-media", { { "resources", Sample::STUDY_CARDIO } }, 0 },
  };

  for (const LabelCase& c : cases)
  {
    EXPECT_EQ(c.cardio, Call(c.method, c.uri, CARDIO, c.arguments)) << c.method << " " << c.uri;
    // The second user is the control: the permission table grants all of these routes, so a 0 for
    // the cardio user comes from the labels.
    EXPECT_EQ(1, Call(c.method, c.uri, ADMIN, c.arguments)) << c.method << " " << c.uri;
  }

  // Cleared so that the lines found below can only come from the calls that follow, as the loop
  // has already logged similar ones.
  Host().ClearLogs();
  EXPECT_EQ(0, Call(GET, patient1, CARDIO));
  EXPECT_TRUE(Host().HasLog("Testing whether user has the authorized_labels to access '" + patient1 +
                            "' based on the HTTP header 'token' -> not granted"));
  // The log names the neuro study, not the patient, as the reason: patient 1 also has a cardio
  // study, and one study outside the user's labels is enough to refuse the whole patient.
  EXPECT_TRUE(Host().HasLog(std::string("Testing whether access to study \"") + Sample::STUDY_NEURO +
                            "\" is allowed wrt Labels for User 'cardio' -> not granted, no authorized labels"));

  // A patient with no study is refused too, with a reason of its own, so an empty set of studies
  // doesn't count as one in which all are allowed.
  EXPECT_EQ(0, Call(GET, std::string("/patients/") + PATIENT_WITHOUT_STUDIES, CARDIO));
  EXPECT_TRUE(Host().HasLog(std::string("Testing whether access to patient \"") + PATIENT_WITHOUT_STUDIES +
                            "\" is allowed wrt Labels for User 'cardio' -> not granted, nothing below it to judge it by"));
}


TEST_F(SoundDecisionTest, WithUncheckedLevelsAResourceIsJudgedByTheTestedLevelsBelowIt)
{
  AddPatientsOfTheLabelCases(plugin_.GetStore());
  // "study" is among the unchecked levels, so the cardio label on a study no longer decides; Start
  // removes "CheckedLevel" because this option is given.
  ASSERT_NO_FATAL_FAILURE(Start(R"({"UncheckedLevels": ["patient", "study", "system"]})"));
  service_.AddUserProfile(CARDIO, "cardio", { "all" }, { "cardio" });

  // Only the series are tested; the series of the sample carry no label, that of patient 3 gets one
  plugin_.GetStore().AddLabel(HostStandIn::Level_Series, SERIES_CARDIO_3, "cardio");
  // The study itself carries the label "cardio" and is refused all the same, because its series
  // have none.
  EXPECT_EQ(0, Call(GET, Study(Sample::STUDY_CARDIO), CARDIO));

  const std::string patient3 = std::string("/patients/") + PATIENT_3;
  // Patient 3 has a single study with a single series, so the label on that series carries the
  // patient, the study and the series.
  EXPECT_EQ(1, Call(GET, patient3, CARDIO));
  EXPECT_EQ(1, Call(GET, Study(STUDY_CARDIO_3), CARDIO));
  EXPECT_EQ(1, Call(GET, std::string("/series/") + SERIES_CARDIO_3, CARDIO));
  EXPECT_EQ(0, Call(GET, std::string("/patients/") + Sample::PATIENT_1, CARDIO));

  // A study that has no series leaves nothing to judge it by
  plugin_.GetStore().AddStudy("bbbb0006", PATIENT_3, "1.2.3.6", { "cardio" });
  // The new study has the right label, but at a level that isn't tested, and no series that could
  // be tested.
  EXPECT_EQ(0, Call(GET, Study("bbbb0006"), CARDIO));
  // The same patient was granted above; the study without series now makes the patient refused as
  // well, since a patient is only as visible as everything below it.
  EXPECT_EQ(0, Call(GET, patient3, CARDIO));
}


TEST_F(SoundDecisionTest, RoutesThatNameOrListResourcesOutsideThePathAreRefusedToALabelRestrictedUser)
{
  ASSERT_NO_FATAL_FAILURE(Start());   // the default permission rules and route lists
  AddUsers();

  // A study that the cardio user may see is chosen, so the refused merge can't be blamed on the
  // study in the path.
  const std::string cardioStudy = Study(Sample::STUDY_CARDIO);
  const struct
  {
    VantiroPluginHttpMethod method;
    std::string uri;
  } cases[] = {
    // the body names the resources, or creates them where it chooses
    { POST, cardioStudy + "/merge" },
    { POST, "/tools/create-dicom" },
    { POST, "/tools/lookup" },
    { POST, "/stl/encode-rtstruct" },
    { POST, "/stl/encode-nifti" },
    { POST, "/instances" },
    { POST, "/dicom-web/studies" },
    // every department's resources are listed
    { GET, "/changes" },
  };

  for (const auto& c : cases)
  {
    // A user with limited labels is refused outright, since the filter can't tell from the path
    // which resources are meant.
    EXPECT_EQ(0, Call(c.method, c.uri, CARDIO)) << c.method << " " << c.uri;
    EXPECT_EQ(1, Call(c.method, c.uri, ADMIN)) << c.method << " " << c.uri;
  }

  Host().ClearLogs();
  // The argument "since" is sent but absent from the expected log line, which names only the path.
  EXPECT_EQ(0, Call(GET, "/changes", CARDIO, { { "since", "0" } }));
  EXPECT_TRUE(Host().HasLog("Testing whether user has the authorized_labels to access '/changes' "
                            "based on the HTTP header 'token' -> not granted"));
}


TEST_F(SoundDecisionTest, APathIsJudgedWithItsEmptySegmentsCollapsedAsTheHostRoutesIt)
{
  // The unchecked folder is needed by the one case without a token, "//app/index.html", which has
  // to be recognised as lying below "/app/".
  ASSERT_NO_FATAL_FAILURE(Start(R"({"UncheckedFolders": ["/app/"]})"));
  AddUsers();

  const std::string cardio = Sample::STUDY_CARDIO;
  const std::string neuro = Sample::STUDY_NEURO;
  // token is null for a request that carries none, and served is the expected decision of the
  // filter.
  const struct
  {
    VantiroPluginHttpMethod method;
    std::string uri;
    const char* token;
    int32_t served;
  } cases[] = {
    // the permission rules say "send", the body-addressed list refuses them to the cardio user
    { POST, "/modalities/pacs//store", CARDIO, 0 },
    { POST, "/modalities//pacs/store", CARDIO, 0 },
    { POST, "/peers//p1/store", CARDIO, 0 },
    { POST, "/modalities/pacs//move", CARDIO, 0 },
    { POST, "//modalities/pacs/store", CARDIO, 0 },
    { POST, "/modalities/pacs//store", ADMIN, 1 },
    // the URI families: a viewer that writes "//" keeps working, and reaches no other department
    { GET, "//studies/" + cardio, CARDIO, 1 },
    { GET, "/studies//" + cardio + "//series", CARDIO, 1 },
    { GET, "/studies//" + neuro, CARDIO, 0 },
    { GET, "/patients//" + std::string(Sample::PATIENT_1), CARDIO, 0 },
    { GET, "/studies//", CARDIO, 0 },
    { GET, "/dicom-web//studies", CARDIO, 0 },
    // the unchecked folders
    { GET, "//app/index.html", nullptr, 1 },
  };

  for (const auto& c : cases)
  {
    // A null token can't go through Call, which would make a string of it, so that request is sent
    // with an empty list of headers.
    const int32_t served = (c.token == nullptr ? Host().CallFilter(c.method, c.uri, Pairs()) :
                            Call(c.method, c.uri, c.token));
    EXPECT_EQ(c.served, served) << c.method << " " << c.uri;
  }

  Host().ClearLogs();
  // Three segments written with two doubled slashes are logged as "/modalities/pacs/store", which
  // shows that the rules see the collapsed path and not the one that was sent.
  EXPECT_EQ(0, Call(POST, "/modalities//pacs//store", CARDIO));
  EXPECT_TRUE(Host().HasLog("Testing whether user has the authorized_labels to access '/modalities/pacs/store' "
                            "based on the HTTP header 'token' -> not granted"));
}


TEST_F(SoundDecisionTest, TheBodyAddressedRoutesAreAnOption)
{
  ASSERT_NO_FATAL_FAILURE(Start(R"({"BodyAddressedRoutes": [["POST", "^/studies/([a-f0-9-]+)/anonymize$"]]})"));
  AddUsers();

  // The list replaces the defaults; even a study of the user's own label is refused on a listed route
  const std::string anonymize = Study(Sample::STUDY_CARDIO) + "/anonymize";
  // The body of an anonymization can decide what is touched, so a listed route is refused whatever
  // study the path names.
  EXPECT_EQ(0, Call(POST, anonymize, CARDIO));
  EXPECT_EQ(1, Call(POST, anonymize, ADMIN));
  // This route is refused to the same user under the default list. It passes here because the
  // option replaces that list and doesn't extend it.
  EXPECT_EQ(1, Call(POST, "/tools/bulk-delete", CARDIO));
}


namespace
{
  class MalformedBodyAddressedRoutes : public SoundDecisionTest,
                                       public ::testing::WithParamInterface<const char*>
  {
  };
}


TEST_P(MalformedBodyAddressedRoutes, FailTheStartupNamingTheOption)
{
  // The section is built by hand, because the fixture's Start expects a filter and would fail in
  // the very case that is tested here.
  Json::Value section;
  section["WebServiceRootUrl"] = service_.GetRootUrl();
  section["BodyAddressedRoutes"] = ParseJson(GetParam());
  // A malformed list stops the start-up with -1, so the plug-in never runs with a list that
  // protects fewer routes than intended.
  EXPECT_EQ(-1, plugin_.Start(VantiroTests::HostConfiguration(section)));
  EXPECT_FALSE(Host().HasFilter());
  // Only the name of the option is searched in the log, so the wording of each message is free to
  // differ.
  EXPECT_TRUE(Host().HasLog("BodyAddressedRoutes")) << GetParam();
}

// The values are a string in place of a list, an entry with no pattern, a method that isn't
// accepted, a regular expression with an open parenthesis, and a pattern that is a number.
INSTANTIATE_TEST_SUITE_P(Options, MalformedBodyAddressedRoutes,
                         ::testing::Values(R"("^/tools/bulk-delete$")", R"([["post"]])", R"([["patch", "^/a$"]])",
                                           R"([["post", "^/(a$"]])", R"([["post", 3]])"));


// ---- a link is only created for what its creator may see

TEST_F(SoundDecisionTest, ALinkIsOnlyCreatedForWhatItsCreatorMaySee)
{
  ASSERT_NO_FATAL_FAILURE(Start());
  AddUsers();
  // This user holds "share" and nothing else, which shows that creating a link asks for the labels
  // of the resource and not for the permission to view it.
  service_.AddUserProfile("cardio-sharer", "sharer", { "share" }, { "cardio" });
  service_.AnswerTokenCreation("viewer-instant-link", "CREATED", "http://viewer/open");

  // A resource token that grants the neuro study, and nothing else
  const std::string validate = TestWebService::TOKEN_VALIDATION_PATH;
  // A handler computes the answer from each request, since a fixed answer couldn't grant one study
  // and refuse the others.
  service_.SetHandler("POST", validate, [](const VantiroTests::RecordedRequest& request) {
    const Json::Value body = request.GetJsonBody();
    Json::Value answer;
    // Both the token and the resource must match, so "neuro-link" gets nothing but the neuro
    // study, and other tokens get no grant by validation.
    answer["granted"] = (body["token-value"].asString() == "neuro-link" &&
                         body["vantiro-id"].asString() == Sample::STUDY_NEURO);
    return VantiroTests::TestAnswer::FromJson(answer);
  });

  struct Case
  {
    const char* caller;
    const char* resources;
    // The text holds the identifier as the message quotes it, with its introduction when the
    // resource was named by UID or URL.
    const char* refused;  // the resource named by the refusal, nullptr when the link is created
  };

  // One refused resource refuses the whole link, and it is the one named: with "bbbb0001" and
  // "dddd0003" the message quotes the second. A resource whose two identifiers disagree is refused
  // although the first is cardio's, and so is an identifier that isn't in the store. A URL can't
  // be tied to a label, so only the administrator may share it. The empty list asks for nothing
  // and passes.
  const Case cases[] = {
    { CARDIO, R"([{"Level": "study", "VantiroId": "bbbb0001"}])", nullptr },
    { CARDIO, R"([{"Level": "study", "DicomUid": "1.2.3.1"}, {"VantiroId": "cccc0001"}])", nullptr },
    { CARDIO, R"([])", nullptr },
    { CARDIO, R"([{"Level": "study", "VantiroId": "bbbb0002"}])", R"("bbbb0002")" },
    { CARDIO, R"([{"Level": "study", "DicomUid": "1.2.3.2"}])", R"(with DICOM UID "1.2.3.2")" },
    { CARDIO, R"([{"DicomUid": "1.2.3.2"}])", R"(with DICOM UID "1.2.3.2")" },
    { CARDIO, R"([{"Level": "study", "VantiroId": "cccc0002"}])", R"("cccc0002")" },   // a neuro series
    { CARDIO, R"([{"Level": "patient", "VantiroId": "aaaa0001"}])", R"("aaaa0001")" }, // a neuro study inside
    { CARDIO, R"([{"VantiroId": "bbbb0001"}, {"VantiroId": "dddd0003"}])", R"("dddd0003")" },
    { CARDIO, R"([{"VantiroId": "bbbb0001", "DicomUid": "1.2.3.2"}])", R"("bbbb0001")" },
    { CARDIO, R"([{"Level": "study", "VantiroId": "ffff0000"}])", R"("ffff0000")" },
    { CARDIO, R"([{"Url": "http://viewer/any"}])", R"(with URL "http://viewer/any")" },
    { "cardio-sharer", R"([{"VantiroId": "bbbb0001"}])", nullptr },   // labels, not the view permission
    { "cardio-sharer", R"([{"VantiroId": "bbbb0002"}])", R"("bbbb0002")" },
    { ADMIN, R"([{"Level": "study", "VantiroId": "bbbb0002"}, {"Url": "http://viewer/any"}])", nullptr },
    { "neuro-link", R"([{"Level": "study", "VantiroId": "bbbb0002"}])", nullptr },
    { "neuro-link", R"([{"Level": "study", "DicomUid": "1.2.3.1"}])", R"(with DICOM UID "1.2.3.1")" },
    { "unknown-token", R"([{"Level": "study", "VantiroId": "bbbb0002"}])", R"("bbbb0002")" },
  };

  // Built once so that the counts in the loop cover only requests that create a token, not those
  // for profiles or validations.
  const std::string creation = std::string(TestWebService::TOKEN_CREATION_BASE_PATH) + "viewer-instant-link";

  for (const Case& c : cases)
  {
    // The count is taken anew for each case, as links created by earlier cases have already raised
    // it.
    const size_t created = service_.CountRequests(creation);
    const HostStandIn::RestAnswer answer =
      Host().CallRoute(PUT, "/auth/tokens/viewer-instant-link", std::string(R"({"Resources": )") + c.resources + "}",
                       { { "token", c.caller } });

    // A null refused stands for success: the link must be answered with the service's token and
    // have cost exactly one creation request.
    if (c.refused == nullptr)
    {
      EXPECT_EQ(200, answer.status) << c.caller << " " << c.resources << ": " << answer.body;
      EXPECT_EQ("CREATED", ParseJson(answer.body)["Token"].asString()) << c.resources;
      EXPECT_EQ(created + 1, service_.CountRequests(creation)) << c.resources;
    }
    else
    {
      Json::Value expected;
      expected["HttpStatus"] = 403;
      expected["Message"] = std::string("Auth plugin: the user is not allowed to create a token for the resource ") +
        c.refused;
      EXPECT_EQ(403, answer.status) << c.caller << " " << c.resources;
      // The whole document is compared, so an additional member in the refusal, such as a token,
      // would fail the test.
      EXPECT_EQ(expected, ParseJson(answer.body)) << c.caller << " " << c.resources;
      EXPECT_EQ(created, service_.CountRequests(creation)) << c.resources;   // the web service is never asked
    }
  }
}
