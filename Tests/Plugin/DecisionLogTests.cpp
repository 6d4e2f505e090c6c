// The decision log with the real library in the stand-in host: one line per
// decision of the filter and per call of the token and search routes, with
// the right reason, and never a token value or a password.

#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/TemporaryDirectory.h"
#include "Tests/Support/TestConfiguration.h"
#include "Tests/Support/TestWebService.h"

#include <json/value.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

using HostStandIn::Pairs;
using VantiroTests::ParseJson;
using VantiroTests::TemporaryDirectory;
using VantiroTests::TestWebService;

namespace
{
  using namespace Methods;

  // Every secret of the configuration and of the requests holds this word; the log never does.
  const char* const SECRET = "secret";
  // All three token values contain the word in SECRET, so the one search in StopAndRead covers
  // every one of them. A new token in these tests needs the word too, or a leak of it would go
  // unnoticed.
  const char* const ADMIN = "secret-admin-token";
  const char* const CARDIO = "secret-cardio-token";
  // Registered without a user profile, so the permission test fails for it and the decision falls
  // through to the resource tokens. The log then names the user "resource token".
  const char* const RESOURCE = "secret-resource-token";


  // Fixture for one run of the plug-in with a log in a directory of its own. A test calls Start,
  // makes its filter and route calls, then calls StopAndRead, which ends the run; no calls can
  // follow it. Answers of the web service may still be changed after Start, as two of the tests
  // do.
  class DecisionLogTest : public PluginTest
  {
  protected:
    // Its root address goes into the configuration and differs between runs, which is why Masked
    // replaces it in the byte test.
    TestWebService service_;
    TemporaryDirectory directory_;
    // Set in SetUp and read by Start, so a test that wants another file has to change it before
    // the plug-in starts.
    std::string path_;

    void SetUp() override
    {
      FillSample();
      path_ = directory_.GetFile("decisions.log");

      // Permission "all" and label "*" let this user through without looking at a study's labels:
      // its lines list no resources, and show "*" under granted-labels and "all" under
      // matched-permissions.
      service_.AddUserProfile(ADMIN, "admin", { "all" }, { "*" });
      // Holds "view" but not "delete", and the label "cardio" only. So a GET of the cardio study
      // is granted, a GET of the neuro study is refused by labels, and a DELETE already misses its
      // permission 'all|delete'.
      service_.AddUserProfile(CARDIO, "cardio-doctor", { "view" }, { "cardio" });
      service_.AddGrantedToken(RESOURCE);
      // The created token also contains the searched word, so a route line that wrote it instead
      // of its fingerprint would fail the check in StopAndRead.
      service_.AnswerTokenCreation("viewer-instant-link", "secret-created-token", "");
    }

    // Starts the plug-in with the settings shared by the tests, plus those in extra. The fixed
    // settings are written last and win over the same keys in extra. The ASSERT inside returns
    // from this method only, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test
    // as well.
    void Start(const Json::Value& extra = Json::objectValue)
    {
      Json::Value section = extra;
      // Sets one member and keeps the rest of the "DecisionLog" object, so a FingerprintSecret,
      // TrustedProxies or LogMonitoring given in extra survives.
      section["DecisionLog"]["Path"] = path_;
      // With "study", the resource token is asked about the study alone: the patient above it
      // appears in the line's resources, but there is no step for it. The system level is left out
      // as well, which gives the "/no/such/route" case its empty steps.
      section["CheckedLevel"] = "study";
      // Lets a token arrive as a GET argument too, which is needed by the tests of what the logged
      // URI leaves out.
      section["TokenGetArguments"].append("token");
      // Paths below this folder are granted before any token is looked at, so their lines have a
      // null user even when the request carries a valid token.
      section["UncheckedFolders"].append("/ui/app/");
      section["WebServiceUsername"] = "vantiro";
      // Contains the searched word, so the check in StopAndRead covers the password of the web
      // service along with the tokens.
      section["WebServicePassword"] = "secret-password";
      StartPlugin(VantiroTests::MakeConfiguration(service_.GetRootUrl(), section));
      // A failed start leaves no filter registered. Stopping here gives one clear failure instead
      // of one for each later call.
      ASSERT_TRUE(Host().HasFilter());
    }

    /** Finalises the plug-in (the writer then writes what is queued) and reads the lines. */
    std::vector<Json::Value> StopAndRead()
    {
      // Has to come before the reading: until the writer has finished, the last lines may still be
      // in its queue and the file would look too short.
      plugin_.Stop();

      const std::string content = TemporaryDirectory::ReadFile(path_);
      // Searches the raw text and not chosen members, so a secret is caught wherever it lands: in
      // a URI, a step, an error or a member added later. The whole log is printed on failure to
      // show the line concerned.
      EXPECT_EQ(std::string::npos, content.find(SECRET)) << content;

      std::vector<Json::Value> lines;
      for (const std::string& line : TemporaryDirectory::ReadLines(path_))
      {
        // Each line is a JSON document of its own, so the file is parsed line by line and not as
        // one array.
        lines.push_back(ParseJson(line));
      }
      return lines;
    }

    // Compares whole texts, not parts: "granted" is also the end of "not granted", so a search for
    // a part could accept the opposite outcome. A line without steps gives false.
    static bool HasStep(const Json::Value& line, const std::string& text)
    {
      for (const Json::Value& step : line["steps"])
      {
        if (step.asString() == text)
        {
          return true;
        }
      }
      return false;
    }
  };


  // One row of the table test: the request to send, and what both the filter's answer and the log
  // line must show for it.
  struct DecisionCase
  {
    // Serves the failure messages only, through the stream operator and SCOPED_TRACE; nothing in
    // the log is compared with it.
    const char* what;
    VantiroPluginHttpMethod method;
    // Sent to the filter and also expected unchanged in the line. That works because no row has
    // GET arguments or doubled slashes, both of which change the logged URI.
    std::string uri;
    const char* token;      // header "token"; null for none
    // The filter's return value: 1 lets the request through and 0 refuses it. The test derives the
    // words "granted" and "refused" from it.
    int32_t decision;
    const char* reason;
    const char* user;       // null: the tokens were not looked at
    // An empty text switches the check off and does not claim that the line has no steps: the
    // "error" row leaves it empty, although its line holds the step of the granted permission.
    std::string step;       // one of the steps; empty for none expected
  };

  // Lets the table test append a row to a failed expectation with "<< c", so that the message
  // names the case.
  std::ostream& operator<<(std::ostream& stream, const DecisionCase& c)
  {
    return stream << c.what;
  }

  // Builds the path of a study, for instance "/studies/bbbb0001" for the cardio study. The first
  // part is made a std::string because two C strings cannot be joined with "+".
  std::string Study(const char* id)
  {
    return std::string("/studies/") + id;
  }

  // Has to match the plug-in's wording to the letter, since HasStep compares whole texts. The
  // outcome is "granted" or "not granted"; the URI stands in single quotes.
  std::string LabelsStep(const std::string& uri, const char* outcome)
  {
    return "Testing whether user has the authorized_labels to access '" + uri +
      "' based on the HTTP header 'token' -> " + outcome;
  }

  // The id stands in double quotes here, unlike the URI in LabelsStep. These are the quotes after
  // JSON parsing; in the raw lines of the byte test the same quotes appear escaped.
  std::string ResourceStep(const char* id, const char* outcome)
  {
    return std::string("Testing whether access to study \"") + id +
      "\" is allowed with a resource token -> " + outcome;
  }
}


// Sends every row through the filter first and reads the log once at the end. Row i is then
// matched with line i, which holds because the calls run one after another on one thread and each
// writes exactly one line.
TEST_F(DecisionLogTest, EveryKindOfDecisionWritesItsLineWithItsReason)
{
  ASSERT_NO_FATAL_FAILURE(Start());

  // The order of the rows matters below: the third row is used as the labels grant and the last
  // one as the error. A new row belongs between these two.
  const DecisionCase cases[] = {
    { "unchecked folder", GET, "/ui/app/index.html", CARDIO, 1, "unchecked_path", nullptr, "" },
    { "dot segment", GET, "/ui/app/../patients", CARDIO, 0, "dot_segment", nullptr, "" },
    { "labels grant", GET, Study(Sample::STUDY_CARDIO), CARDIO, 1, "labels", "cardio-doctor",
      LabelsStep(Study(Sample::STUDY_CARDIO), "granted") },
    { "labels refuse", GET, Study(Sample::STUDY_NEURO), CARDIO, 0, "labels", "cardio-doctor",
      LabelsStep(Study(Sample::STUDY_NEURO), "not granted") },
    { "bare list", GET, "/studies", CARDIO, 0, "list_of_resources", "cardio-doctor",
      LabelsStep("/studies", "not granted") },
    { "all labels", GET, Study(Sample::STUDY_NEURO), ADMIN, 1, "labels", "admin",
      LabelsStep(Study(Sample::STUDY_NEURO), "granted") },
    { "permission missing, then resource tokens", DELETE, Study(Sample::STUDY_CARDIO), CARDIO, 0,
      "resource_tokens", "cardio-doctor", ResourceStep(Sample::STUDY_CARDIO, "not granted") },
    { "resource token", GET, Study(Sample::STUDY_CARDIO), RESOURCE, 1, "resource_tokens", "resource token",
      ResourceStep(Sample::STUDY_CARDIO, "granted") },
    { "anonymous, then resource tokens", GET, Study(Sample::STUDY_CARDIO), nullptr, 0, "resource_tokens",
      "anonymous", "Testing whether anonymous user has any of the required permissions 'all|view' -> not granted" },
    { "anonymous rule", POST, "/tools/lookup", nullptr, 1, "anonymous_permission", "anonymous",
      "Testing whether anonymous user has any of the required permissions '' -> granted" },
    { "no rule, then resource tokens (the system level is not checked)", PUT, "/no/such/route", CARDIO, 0,
      "resource_tokens", "resource token", "" },
    { "error", GET, "/studies/ffff0000", CARDIO, 0, "error", "cardio-doctor", "" },
  };

  for (const DecisionCase& c : cases)
  {
    // A null token sends no header at all, which is what makes the caller anonymous; a header with
    // an empty value would be a different request.
    const Pairs headers = (c.token == nullptr ? Pairs() : Pairs{ { "token", c.token } });
    // An EXPECT, so a wrong decision does not end the loop: the remaining rows still write their
    // lines and the indexes below still match.
    EXPECT_EQ(c.decision, Host().CallFilter(c.method, c.uri, headers, Pairs(), "10.1.2.3")) << c;
  }

  const std::vector<Json::Value> lines = StopAndRead();
  // Fatal on purpose: the loop below runs over the lines and indexes the table with the same
  // number, so a surplus line would read beyond the end of the table.
  ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), lines.size());

  for (size_t i = 0; i < lines.size(); i++)
  {
    const DecisionCase& c = cases[i];
    const Json::Value& line = lines[i];
    // Adds the name of the row to each failure in this round; without it the messages would not
    // tell which line of the log is meant.
    SCOPED_TRACE(c.what);

    EXPECT_EQ("filter", line["kind"].asString());
    EXPECT_EQ(c.uri, line["uri"].asString());
    EXPECT_EQ("10.1.2.3", line["client"].asString());
    EXPECT_EQ(c.decision == 1 ? "granted" : "refused", line["decision"].asString());
    EXPECT_EQ(c.reason, line["reason"].asString());
    // Compared as JSON values, because asString() turns null into an empty text. This way a user
    // that was not looked for (null) stays distinct from one with an empty name.
    EXPECT_EQ(c.user == nullptr ? Json::Value() : Json::Value(c.user), line["user"]);
    if (!c.step.empty())
    {
      EXPECT_TRUE(HasStep(line, c.step)) << line.toStyledString();
    }
    if (i > 0)
    {
      // Asks only that the request numbers rise. The exact numbers, counted from 1, are held by
      // the byte test.
      EXPECT_LT(lines[i - 1]["request"].asUInt64(), line["request"].asUInt64());
    }
  }

  // The matched rule and the resources with their UIDs
  const Json::Value& granted = lines[2];
  // The permissions of the matched rule are written as one text joined by "|": a user needs one of
  // them, and the cardio doctor passes here with "view".
  EXPECT_EQ("all|view", granted["rule"]["permissions"].asString());
  // The request names a study, yet two resources are listed: the patient above it comes first, the
  // study itself second. Fatal, because index 1 is read next.
  ASSERT_EQ(2u, granted["resources"].size());
  EXPECT_EQ(ParseJson(std::string(R"({"level": "study", "vantiro-id": ")") + Sample::STUDY_CARDIO +
                      R"(", "dicom-uid": ")" + Sample::STUDY_UID_CARDIO + "\"}"),
            granted["resources"][1]);

  // Only asks for some text, on the last row of the table; the exact wording, "Unknown resource",
  // is held by the byte test.
  EXPECT_FALSE(lines.back()["error"].asString().empty());
}


TEST_F(DecisionLogTest, GetArgumentsThatCarryATokenAreLeftOutOfTheUri)
{
  ASSERT_NO_FATAL_FAILURE(Start());

  // The arguments are handed over decoded, as "a b&c", and the log has to encode them again. The
  // second token differs in the case of its name only, to show that the spelling "TOKEN" is left
  // out too.
  EXPECT_EQ(1, Host().CallFilter(GET, Study(Sample::STUDY_CARDIO), Pairs(),
                                 { { "expand", "a b&c" }, { "token", CARDIO }, { "TOKEN", CARDIO } }));

  const std::vector<Json::Value> lines = StopAndRead();
  ASSERT_EQ(1u, lines.size());
  // The space becomes %20 and the "&" inside the value %26, so the value cannot be taken for two
  // arguments. Neither token argument leaves a trace, not even its name or a trailing "&".
  EXPECT_EQ(Study(Sample::STUDY_CARDIO) + "?expand=a%20b%26c", lines[0]["uri"].asString());
  // The token was used to find the user although the URI does not show it: leaving it out concerns
  // the log line and not the decision.
  EXPECT_EQ("cardio-doctor", lines[0]["user"].asString());
}


TEST_F(DecisionLogTest, TheLineShowsThePathThatWasJudged)
{
  ASSERT_NO_FATAL_FAILURE(Start());

  // The doubled slashes are collapsed before the rules are applied: "//studies//bbbb0001" is
  // judged, granted and logged as "/studies/bbbb0001".
  EXPECT_EQ(1, Host().CallFilter(GET, "//studies//" + std::string(Sample::STUDY_CARDIO), { { "token", CARDIO } }));

  const std::vector<Json::Value> lines = StopAndRead();
  ASSERT_EQ(1u, lines.size());
  // Holding the judged form lets a reader compare the logged URI directly with the rule's pattern,
  // which would not match the path as it was sent.
  EXPECT_EQ(Study(Sample::STUDY_CARDIO), lines[0]["uri"].asString());
}


// Follows the details that a filter call leaves for the route called next on the same thread:
// request number, client and user. They serve that one route; a later route without a filter call
// of its own starts afresh.
TEST_F(DecisionLogTest, RouteCallsWriteTheirLineWithTheFiltersRequestNumberAndUser)
{
  ASSERT_NO_FATAL_FAILURE(Start());

  // As the host does: the filter, then the route, on one thread
  const Pairs admin = { { "token", ADMIN } };
  const std::string creation = "/auth/tokens/viewer-instant-link";
  ASSERT_EQ(1, Host().CallFilter(PUT, creation, admin, Pairs(), "10.9.9.9"));
  const std::string body = std::string(R"({"Resources": [{"Level": "study", "VantiroId": ")") +
    Sample::STUDY_CARDIO + R"(", "DicomUid": ")" + Sample::STUDY_UID_CARDIO + "\"}]}";
  EXPECT_EQ(200, Host().CallRoute(PUT, creation, body, admin).status);

  // The web service does not decode: the route answers 502
  EXPECT_EQ(502, Host().CallRoute(POST, "/auth/tokens/decode", R"({"TokenKey": "token", "TokenValue": "secret-x"})").status);

  // A search that the labels refuse
  const Pairs cardio = { { "token", CARDIO } };
  // Looks at the call's result and not at an HTTP status: this refusal reaches the host as an
  // error code, whereas the failed decoding above is an answer with status 502.
  EXPECT_EQ(45, Host().CallRoute(POST, "/tools/find", R"({"Level": "Patient", "Query": {}})", cardio).result);

  const std::vector<Json::Value> lines = StopAndRead();
  // One line of the filter and three of the routes, in the order of the calls; the indexes below
  // depend on it.
  ASSERT_EQ(4u, lines.size());

  const Json::Value& created = lines[1];
  EXPECT_EQ("route", created["kind"].asString());
  // The shared number is what ties a route's line to the filter's decision on the same request.
  EXPECT_EQ(lines[0]["request"], created["request"]);
  EXPECT_EQ("10.9.9.9", created["client"].asString());
  EXPECT_EQ("admin", created["user"].asString());
  EXPECT_EQ("answered", created["decision"].asString());
  ASSERT_EQ(1u, created["resources"].size());
  // The UID is the one given in the request body, and the creation names the study alone, without
  // the patient above it.
  EXPECT_EQ(Sample::STUDY_UID_CARDIO, created["resources"][0]["dicom-uid"].asString());

  const Json::Value& decoded = lines[2];
  EXPECT_EQ("failed", decoded["decision"].asString());
  EXPECT_EQ("The authorization web service failed to decode the token", decoded["error"].asString());
  EXPECT_GT(decoded["request"].asUInt64(), created["request"].asUInt64());
  EXPECT_TRUE(decoded["client"].isNull());

  const Json::Value& found = lines[3];
  EXPECT_EQ("/tools/find", found["uri"].asString());
  EXPECT_EQ("refused", found["decision"].asString());
  // No filter ran before the search, so this name was found by the route itself from the token in
  // its headers.
  EXPECT_EQ("cardio-doctor", found["user"].asString());
  EXPECT_EQ("Auth plugin: unable to call tools/find at Patient level when the user does not have access to ALL labels.",
            found["error"].asString());
}


// A caller without a profile may create a token for what a GET of each resource would be granted:
// the route asks the filter's decision of that GET, which writes its own line, and the route's line
// still says how the route ended.
TEST_F(DecisionLogTest, ARouteThatAsksTheFilterKeepsItsOwnOutcome)
{
  ASSERT_NO_FATAL_FAILURE(Start());
  // Makes the creation fail after the filter has granted the GET. The last decision and the end of
  // the route then differ, which shows whether the route's line keeps its own outcome.
  service_.SetTextAnswer("PUT", "/tokens/viewer-instant-link", 500, "{}");

  const Pairs resource = { { "token", RESOURCE } };
  const std::string body = std::string(R"({"Resources": [{"Level": "study", "VantiroId": ")") +
    Sample::STUDY_CARDIO + "\"}]}";
  // No CallFilter comes before this, so the filter line checked below stems from the route's own
  // question. The web service's 500 reaches the caller as 502.
  EXPECT_EQ(502, Host().CallRoute(PUT, "/auth/tokens/viewer-instant-link", body, resource).status);

  const std::vector<Json::Value> lines = StopAndRead();
  // The filter's line comes first because its decision is complete before the route ends and
  // writes its own.
  ASSERT_EQ(2u, lines.size());

  EXPECT_EQ("filter", lines[0]["kind"].asString());
  // The path the route asked about is built from the body: level "study" and id "bbbb0001" give
  // "/studies/bbbb0001", not the route's own path.
  EXPECT_EQ(Study(Sample::STUDY_CARDIO), lines[0]["uri"].asString());
  EXPECT_EQ("granted", lines[0]["decision"].asString());

  const Json::Value& route = lines[1];
  EXPECT_EQ("route", route["kind"].asString());
  EXPECT_EQ("/auth/tokens/viewer-instant-link", route["uri"].asString());
  // Would read "granted" if the nested decision had overwritten the record of the route.
  EXPECT_EQ("failed", route["decision"].asString());
  EXPECT_EQ("The authorization web service failed to create the token", route["error"].asString());
  // The filter's line for this study lists the patient as well. Exactly one resource here shows
  // that those of the nested decision were not added to the route's.
  ASSERT_EQ(1u, route["resources"].size());
  EXPECT_EQ(Sample::STUDY_CARDIO, route["resources"][0]["vantiro-id"].asString());
}


TEST_F(DecisionLogTest, APathThatCannotBeOpenedFailsTheStartUp)
{
  // Affects this test alone, as googletest builds a new fixture object for each test.
  checkAllocations_ = false;
  // The folder "missing" is not created, so opening a file in it fails.
  path_ = directory_.GetFile("missing/decisions.log");

  Json::Value section;
  section["DecisionLog"]["Path"] = path_;
  // Starts the plug-in directly and not through the fixture's Start, which would fail the test for
  // want of a filter. The plug-in reports the failure by returning -1.
  EXPECT_EQ(-1, plugin_.Start(VantiroTests::MakeConfiguration(service_.GetRootUrl(), section)));
  // A log that was asked for but cannot be written stops the plug-in altogether; it does not go on
  // deciding without a record.
  EXPECT_FALSE(Host().HasFilter());

  bool found = false;
  for (const std::string& line : Host().GetLogMessages(0 /* ERROR */))
  {
    // Looks for the message with the full path in quotes, so an unrelated error does not count.
    // The "|=" keeps a hit when later messages do not match.
    found |= (line.find("cannot open the decision log \"" + path_ + "\"") != std::string::npos);
  }
  EXPECT_TRUE(found);
}


TEST_F(DecisionLogTest, IsOffByDefault)
{
  // Passes no section, so no log path is configured. The fixture's path_ is still set, but the
  // plug-in is not told of it.
  StartPlugin(VantiroTests::MakeConfiguration(service_.GetRootUrl()));
  // A granted request that would write a line if the log were on; without it, an empty file would
  // prove nothing.
  EXPECT_EQ(1, Host().CallFilter(GET, Study(Sample::STUDY_CARDIO), { { "token", ADMIN } }));
  plugin_.Stop();

  EXPECT_FALSE(Host().HasLog("decision log"));
  // Relies on ReadFile giving an empty text for a file that does not exist.
  EXPECT_EQ(std::string(), TemporaryDirectory::ReadFile(path_));
}


namespace
{
  /** The line with its time replaced by "T" and the web service's address by "ROOT" (they
   *  change from run to run). */
  std::string Masked(std::string line, const std::string& rootUrl)
  {
    const std::string time = "{\"time\":\"";
    // The time is accepted only as the first member of the line. If it moved, it would stay
    // unmasked and the comparison with the expected line would fail.
    if (line.compare(0, time.size(), time) == 0)
    {
      const size_t end = line.find('"', time.size());
      if (end != std::string::npos)
      {
        // Replaces only what stands between the quotes. The prefix has 9 characters, so with a
        // value "abc" the closing quote is at 12 and the 3 characters from 9 on become "T".
        line.replace(time.size(), end - time.size(), "T");
      }
    }

    // The comma and the bare quotes bind the search to the member itself: inside a JSON text the
    // quotes would be escaped, so a URI or step holding the same words is not matched.
    const std::string startId = ",\"start-id\":\"";
    const size_t idStart = line.find(startId);
    if (idStart != std::string::npos)
    {
      const size_t end = line.find('"', idStart + startId.size());
      if (end != std::string::npos)
      {
        // The length is that of the value alone: the position of the closing quote, less where the
        // name starts, less the length of the name with its punctuation.
        line.replace(idStart + startId.size(), end - idStart - startId.size(), "S");
      }
    }

    // The position is not moved on after a replacement, since "ROOT" does not match an address and
    // the next search passes over it. The address must not be empty, or each search would match at
    // once and the loop would not end.
    for (size_t at = 0; (at = line.find(rootUrl, at)) != std::string::npos; )
    {
      line.replace(at, rootUrl.size(), "ROOT");
    }
    return line;
  }
}


// The lines are held byte for byte: the deciding threads write their records in a form of
// their own, which the writer turns into these lines; any change of that form leaves them as
// they are.
TEST_F(DecisionLogTest, TheLinesOfEveryKindOfDecisionAndRouteCallAreTheseBytes)
{
  // Needed for the case "nothing below to judge by": labels are judged on studies, so a patient
  // without any is refused, with a step that says so.
  plugin_.GetStore().AddPatient("aaaa0009", "P9");   // a patient without studies
  Json::Value fingerprinted;
  // Without a fixed key the fingerprints in the expected lines could not be written down. The
  // other tests give none and compare fingerprints within one run only.
  fingerprinted["DecisionLog"]["FingerprintSecret"] = "the key of the fingerprints";   // the same on every run
  ASSERT_NO_FATAL_FAILURE(Start(fingerprinted));

  const Pairs cardio = { { "token", CARDIO } };
  const Pairs admin = { { "token", ADMIN } };
  const Pairs resource = { { "token", RESOURCE } };

  // Every kind of decision of the filter
  const struct
  {
    // The rows carry no reason, user or step as in DecisionCase, because the expected lines below
    // hold all of these.
    const char* what;
    VantiroPluginHttpMethod method;
    std::string uri;
    const char* token;
    int32_t decision;
  } cases[] = {
    { "unchecked folder", GET, "/ui/app/index.html", CARDIO, 1 },
    { "dot segment", GET, "/ui/app/../patients", CARDIO, 0 },
    { "labels grant", GET, Study(Sample::STUDY_CARDIO), CARDIO, 1 },
    { "labels refuse", GET, Study(Sample::STUDY_NEURO), CARDIO, 0 },
    { "bare list", GET, "/studies", CARDIO, 0 },
    { "all labels", GET, Study(Sample::STUDY_NEURO), ADMIN, 1 },
    { "permission missing, then resource tokens", DELETE, Study(Sample::STUDY_CARDIO), CARDIO, 0 },
    { "resource token", GET, Study(Sample::STUDY_CARDIO), RESOURCE, 1 },
    { "anonymous, then resource tokens", GET, Study(Sample::STUDY_CARDIO), nullptr, 0 },
    { "anonymous rule", POST, "/tools/lookup", nullptr, 1 },
    { "no rule, then resource tokens", PUT, "/no/such/route", CARDIO, 0 },
    { "error", GET, "/studies/ffff0000", CARDIO, 0 },
    { "a patient judged by its studies", GET, std::string("/patients/") + Sample::PATIENT_1, CARDIO, 0 },
    { "nothing below to judge by", GET, "/patients/aaaa0009", CARDIO, 0 },
    { "a series of another study", GET, std::string("/dicom-web/studies/") + Sample::STUDY_UID_CARDIO + "/series/" +
      Sample::SERIES_UID_NEURO, CARDIO, 0 },
    { "bytes to escape", GET, "/ui/app/\"q\\\x01\x7f\xc3\xa9\xff\xe2\x82", nullptr, 1 },
  };

  // Sends 16 rows, which take the request numbers 1 to 16. Adding or moving a row shifts the
  // numbers of all the expected lines after it.
  for (const auto& c : cases)
  {
    const Pairs headers = (c.token == nullptr ? Pairs() : Pairs{ { "token", c.token } });
    EXPECT_EQ(c.decision, Host().CallFilter(c.method, c.uri, headers, Pairs(), "10.1.2.3")) << c.what;
  }

  // GET arguments: those that carry a token left out, the others percent-encoded; one given
  // twice with different values; two tokens (the first profile names the user); no client
  EXPECT_EQ(1, Host().CallFilter(GET, Study(Sample::STUDY_CARDIO), Pairs(),
                                 { { "expand", "a b&c\"\xc3\xa9" }, { "token", CARDIO }, { "TOKEN", CARDIO }, { "", "" } }));
  // Request 18: the two values name different studies, so the filter refuses with
  // "conflicting_argument" before looking at the token, and the user stays null.
  EXPECT_EQ(0, Host().CallFilter(GET, "/dicom-web/studies", cardio,
                                 { { "StudyInstanceUID", Sample::STUDY_UID_CARDIO }, { "StudyInstanceUID", Sample::STUDY_UID_NEURO } }));
  // Request 19: the header's user lacks "delete" and the argument's user has "all". The line
  // therefore shows two permission steps, the first not granted and the second granted, and names
  // cardio-doctor although the admin's token decided.
  EXPECT_EQ(1, Host().CallFilter(DELETE, Study(Sample::STUDY_NEURO), cardio, { { "token", ADMIN } }));
  // Request 20: an empty client address is logged as null. The three calls above leave the
  // argument out and are logged with 127.0.0.1.
  EXPECT_EQ(1, Host().CallFilter(GET, "/ui/app/", Pairs(), Pairs(), ""));

  // Routes: after their filter (its number, client and user), alone, asking the filter, failing
  const std::string creation = "/auth/tokens/viewer-instant-link";
  const std::string body = std::string(R"({"Resources": [{"Level": "study", "VantiroId": ")") +
    Sample::STUDY_CARDIO + R"(", "DicomUid": ")" + Sample::STUDY_UID_CARDIO + "\"}]}";
  // Request 21, a number that the route on the next line shares. The admin has a profile, so the
  // creation does not ask the filter about the study and writes one line only.
  ASSERT_EQ(1, Host().CallFilter(PUT, creation, admin, Pairs(), "10.9.9.9"));
  EXPECT_EQ(200, Host().CallRoute(PUT, creation, body, admin).status);
  EXPECT_EQ(502, Host().CallRoute(POST, "/auth/tokens/decode", R"({"TokenKey": "token", "TokenValue": "secret-x"})").status);
  EXPECT_EQ(45, Host().CallRoute(POST, "/tools/find", R"({"Level": "Patient", "Query": {}})", cardio).result);
  EXPECT_EQ(1, Host().CallFilter(POST, "/tools/find", cardio, Pairs(), "10.7.7.7"));
  // A search at series level is allowed for a user with limited labels because the query names one
  // study. The route judges that study by its labels, and its line lists the study and its
  // patient.
  EXPECT_EQ(200, Host().CallRoute(POST, "/tools/find", std::string(R"({"Level": "Series", "Query": {"StudyInstanceUID": ")") +
                                  Sample::STUDY_UID_CARDIO + "\"}}", cardio).status);
  // Request 25: the same study judged with a resource token. There is no profile, so the user is
  // null, and the token's fingerprint appears in its place under resource-tokens.
  EXPECT_EQ(200, Host().CallRoute(POST, "/tools/find", std::string(R"({"Level": "Study", "Query": {"StudyInstanceUID": ")") +
                                  Sample::STUDY_UID_CARDIO + "\"}}", resource).status);
  EXPECT_EQ(200, Host().CallRoute(GET, "/auth/user/profile", "", cardio).status);
  // Writes two lines: request 27 is the filter's decision that the route asks for, request 28 the
  // route itself. The body gives no DicomUid this time, so the route's line holds an empty one.
  EXPECT_EQ(200, Host().CallRoute(PUT, creation, std::string(R"({"Resources": [{"Level": "study", "VantiroId": ")") +
                                  Sample::STUDY_CARDIO + "\"}]}", resource).status);

  const std::vector<std::string> expected = {
    "{\"time\":\"T\",\"request\":1,\"start-id\":\"S\",\"kind\":\"filter\",\"method\":\"GET\",\"uri\":\"/ui/app/index.html\",\"client\":\"10.1.2.3\",\"user\":null,\"resources\":[],\"decision\":\"granted\",\"reason\":\"unchecked_path\",\"steps\":[]}",
    "{\"time\":\"T\",\"request\":2,\"start-id\":\"S\",\"kind\":\"filter\",\"method\":\"GET\",\"uri\":\"/ui/app/../patients\",\"client\":\"10.1.2.3\",\"user\":null,\"resources\":[],\"decision\":\"refused\",\"reason\":\"dot_segment\",\"steps\":[]}",
    "{\"time\":\"T\",\"request\":3,\"start-id\":\"S\",\"kind\":\"filter\",\"method\":\"GET\",\"uri\":\"/studies/bbbb0001\",\"client\":\"10.1.2.3\",\"user\":\"cardio-doctor\",\"resources\":[{\"level\":\"patient\",\"vantiro-id\":\"aaaa0001\",\"dicom-uid\":\"P1\"},{\"level\":\"study\",\"vantiro-id\":\"bbbb0001\",\"dicom-uid\":\"1.2.3.1\"}],\"decision\":\"granted\",\"reason\":\"labels\",\"rule\":{\"pattern\":\"^/(patients|studies|series|instances)/([a-f0-9-]+)(|/.*)$\",\"permissions\":\"all|view\"},\"steps\":[\"Testing whether user has the required permissions 'all|view' based on the HTTP header 'token' required to match '^/(patients|studies|series|instances)/([a-f0-9-]+)(|/.*)$' -> granted\",\"Testing whether access to study \\\"bbbb0001\\\" is allowed wrt Labels for User 'cardio-doctor' -> granted, at least one authorized labels\",\"Testing whether user has the authorized_labels to access '/studies/bbbb0001' based on the HTTP header 'token' -> granted\"],\"granted-labels\":[\"cardio\"],\"matched-permissions\":[\"view\"]}",
    "{\"time\":\"T\",\"request\":4,\"start-id\":\"S\",\"kind\":\"filter\",\"method\":\"GET\",\"uri\":\"/studies/bbbb0002\",\"client\":\"10.1.2.3\",\"user\":\"cardio-doctor\",\"resources\":[{\"level\":\"patient\",\"vantiro-id\":\"aaaa0001\",\"dicom-uid\":\"P1\"},{\"level\":\"study\",\"vantiro-id\":\"bbbb0002\",\"dicom-uid\":\"1.2.3.2\"}],\"decision\":\"refused\",\"reason\":\"labels\",\"rule\":{\"pattern\":\"^/(patients|studies|series|instances)/([a-f0-9-]+)(|/.*)$\",\"permissions\":\"all|view\"},\"steps\":[\"Testing whether user has the required permissions 'all|view' based on the HTTP header 'token' required to match '^/(patients|studies|series|instances)/([a-f0-9-]+)(|/.*)$' -> granted\",\"Testing whether access to study \\\"bbbb0002\\\" is allowed wrt Labels for User 'cardio-doctor' -> not granted, no authorized labels\",\"Testing whether user has the authorized_labels to access '/studies/bbbb0002' based on the HTTP header 'token' -> not granted\"],\"matched-permissions\":[\"view\"]}",
    "{\"time\":\"T\",\"request\":5,\"start-id\":\"S\",\"kind\":\"filter\",\"method\":\"GET\",\"uri\":\"/studies\",\"client\":\"10.1.2.3\",\"user\":\"cardio-doctor\",\"resources\":[],\"decision\":\"refused\",\"reason\":\"list_of_resources\",\"rule\":{\"pattern\":\"^/(patients|studies|series|instances)(|/)\",\"permissions\":\"all|view\"},\"steps\":[\"Testing whether user has the required permissions 'all|view' based on the HTTP header 'token' required to match '^/(patients|studies|series|instances)(|/)' -> granted\",\"Testing whether user has the authorized_labels to access '/studies' based on the HTTP header 'token' -> not granted\"],\"matched-permissions\":[\"view\"]}",
    "{\"time\":\"T\",\"request\":6,\"start-id\":\"S\",\"kind\":\"filter\",\"method\":\"GET\",\"uri\":\"/studies/bbbb0002\",\"client\":\"10.1.2.3\",\"user\":\"admin\",\"resources\":[],\"decision\":\"granted\",\"reason\":\"labels\",\"rule\":{\"pattern\":\"^/(patients|studies|series|instances)/([a-f0-9-]+)(|/.*)$\",\"permissions\":\"all|view\"},\"steps\":[\"Testing whether user has the required permissions 'all|view' based on the HTTP header 'token' required to match '^/(patients|studies|series|instances)/([a-f0-9-]+)(|/.*)$' -> granted\",\"Testing whether user has the authorized_labels to access '/studies/bbbb0002' based on the HTTP header 'token' -> granted\"],\"granted-labels\":[\"*\"],\"matched-permissions\":[\"all\"]}",
    "{\"time\":\"T\",\"request\":7,\"start-id\":\"S\",\"kind\":\"filter\",\"method\":\"DELETE\",\"uri\":\"/studies/bbbb0001\",\"client\":\"10.1.2.3\",\"user\":\"cardio-doctor\",\"resources\":[{\"level\":\"patient\",\"vantiro-id\":\"aaaa0001\",\"dicom-uid\":\"P1\"},{\"level\":\"study\",\"vantiro-id\":\"bbbb0001\",\"dicom-uid\":\"1.2.3.1\"}],\"decision\":\"refused\",\"reason\":\"resource_tokens\",\"rule\":{\"pattern\":\"^/(patients|studies|series|instances)/([a-f0-9-]+)$\",\"permissions\":\"all|delete\"},\"steps\":[\"Testing whether user has the required permissions 'all|delete' based on the HTTP header 'token' required to match '^/(patients|studies|series|instances)/([a-f0-9-]+)$' -> not granted\",\"Testing whether access to study \\\"bbbb0001\\\" is allowed with a resource token -> not granted\"],\"resource-tokens\":[\"a5745de538a3442e6e13142454b7071e4cc8d7ede205310db1de7fb8e3f0468a\"]}",
    "{\"time\":\"T\",\"request\":8,\"start-id\":\"S\",\"kind\":\"filter\",\"method\":\"GET\",\"uri\":\"/studies/bbbb0001\",\"client\":\"10.1.2.3\",\"user\":\"resource token\",\"resources\":[{\"level\":\"patient\",\"vantiro-id\":\"aaaa0001\",\"dicom-uid\":\"P1\"},{\"level\":\"study\",\"vantiro-id\":\"bbbb0001\",\"dicom-uid\":\"1.2.3.1\"}],\"decision\":\"granted\",\"reason\":\"resource_tokens\",\"rule\":{\"pattern\":\"^/(patients|studies|series|instances)/([a-f0-9-]+)(|/.*)$\",\"permissions\":\"all|view\"},\"steps\":[\"Testing whether user has the required permissions 'all|view' based on the HTTP header 'token' required to match '^/(patients|studies|series|instances)/([a-f0-9-]+)(|/.*)$' -> not granted\",\"Testing whether access to study \\\"bbbb0001\\\" is allowed with a resource token -> granted\"],\"resource-tokens\":[\"12232899618a28c7a7b4e4ab9b0943c471de4fce37006b698a59c69f21797ebb\"]}",
    "{\"time\":\"T\",\"request\":9,\"start-id\":\"S\",\"kind\":\"filter\",\"method\":\"GET\",\"uri\":\"/studies/bbbb0001\",\"client\":\"10.1.2.3\",\"user\":\"anonymous\",\"resources\":[{\"level\":\"patient\",\"vantiro-id\":\"aaaa0001\",\"dicom-uid\":\"P1\"},{\"level\":\"study\",\"vantiro-id\":\"bbbb0001\",\"dicom-uid\":\"1.2.3.1\"}],\"decision\":\"refused\",\"reason\":\"resource_tokens\",\"rule\":{\"pattern\":\"^/(patients|studies|series|instances)/([a-f0-9-]+)(|/.*)$\",\"permissions\":\"all|view\"},\"steps\":[\"Testing whether anonymous user has any of the required permissions 'all|view' -> not granted\",\"Testing whether access to study \\\"bbbb0001\\\" is allowed with a resource token -> not granted\"]}",
    "{\"time\":\"T\",\"request\":10,\"start-id\":\"S\",\"kind\":\"filter\",\"method\":\"POST\",\"uri\":\"/tools/lookup\",\"client\":\"10.1.2.3\",\"user\":\"anonymous\",\"resources\":[],\"decision\":\"granted\",\"reason\":\"anonymous_permission\",\"rule\":{\"pattern\":\"^/tools/lookup$\",\"permissions\":\"\"},\"steps\":[\"Testing whether anonymous user has any of the required permissions '' -> granted\"]}",
    "{\"time\":\"T\",\"request\":11,\"start-id\":\"S\",\"kind\":\"filter\",\"method\":\"PUT\",\"uri\":\"/no/such/route\",\"client\":\"10.1.2.3\",\"user\":\"resource token\",\"resources\":[{\"level\":\"system\",\"uri\":\"/no/such/route\"}],\"decision\":\"refused\",\"reason\":\"resource_tokens\",\"steps\":[]}",
    "{\"time\":\"T\",\"request\":12,\"start-id\":\"S\",\"kind\":\"filter\",\"method\":\"GET\",\"uri\":\"/studies/ffff0000\",\"client\":\"10.1.2.3\",\"user\":\"cardio-doctor\",\"resources\":[],\"decision\":\"refused\",\"reason\":\"error\",\"rule\":{\"pattern\":\"^/(patients|studies|series|instances)/([a-f0-9-]+)(|/.*)$\",\"permissions\":\"all|view\"},\"steps\":[\"Testing whether user has the required permissions 'all|view' based on the HTTP header 'token' required to match '^/(patients|studies|series|instances)/([a-f0-9-]+)(|/.*)$' -> granted\"],\"error\":\"Unknown resource\",\"matched-permissions\":[\"view\"]}",
    "{\"time\":\"T\",\"request\":13,\"start-id\":\"S\",\"kind\":\"filter\",\"method\":\"GET\",\"uri\":\"/patients/aaaa0001\",\"client\":\"10.1.2.3\",\"user\":\"cardio-doctor\",\"resources\":[{\"level\":\"patient\",\"vantiro-id\":\"aaaa0001\",\"dicom-uid\":\"P1\"}],\"decision\":\"refused\",\"reason\":\"labels\",\"rule\":{\"pattern\":\"^/(patients|studies|series|instances)/([a-f0-9-]+)(|/.*)$\",\"permissions\":\"all|view\"},\"steps\":[\"Testing whether user has the required permissions 'all|view' based on the HTTP header 'token' required to match '^/(patients|studies|series|instances)/([a-f0-9-]+)(|/.*)$' -> granted\",\"Testing whether access to study \\\"bbbb0001\\\" is allowed wrt Labels for User 'cardio-doctor' -> granted, at least one authorized labels\",\"Testing whether access to study \\\"bbbb0002\\\" is allowed wrt Labels for User 'cardio-doctor' -> not granted, no authorized labels\",\"Testing whether user has the authorized_labels to access '/patients/aaaa0001' based on the HTTP header 'token' -> not granted\"],\"granted-labels\":[\"cardio\"],\"matched-permissions\":[\"view\"]}",
    "{\"time\":\"T\",\"request\":14,\"start-id\":\"S\",\"kind\":\"filter\",\"method\":\"GET\",\"uri\":\"/patients/aaaa0009\",\"client\":\"10.1.2.3\",\"user\":\"cardio-doctor\",\"resources\":[{\"level\":\"patient\",\"vantiro-id\":\"aaaa0009\",\"dicom-uid\":\"P9\"}],\"decision\":\"refused\",\"reason\":\"labels\",\"rule\":{\"pattern\":\"^/(patients|studies|series|instances)/([a-f0-9-]+)(|/.*)$\",\"permissions\":\"all|view\"},\"steps\":[\"Testing whether user has the required permissions 'all|view' based on the HTTP header 'token' required to match '^/(patients|studies|series|instances)/([a-f0-9-]+)(|/.*)$' -> granted\",\"Testing whether access to patient \\\"aaaa0009\\\" is allowed wrt Labels for User 'cardio-doctor' -> not granted, nothing below it to judge it by\",\"Testing whether user has the authorized_labels to access '/patients/aaaa0009' based on the HTTP header 'token' -> not granted\"],\"matched-permissions\":[\"view\"]}",
    "{\"time\":\"T\",\"request\":15,\"start-id\":\"S\",\"kind\":\"filter\",\"method\":\"GET\",\"uri\":\"/dicom-web/studies/1.2.3.1/series/1.2.3.2.1\",\"client\":\"10.1.2.3\",\"user\":\"resource token\",\"resources\":[],\"decision\":\"refused\",\"reason\":\"inconsistent_hierarchy\",\"steps\":[]}",
    "{\"time\":\"T\",\"request\":16,\"start-id\":\"S\",\"kind\":\"filter\",\"method\":\"GET\",\"uri\":\"/ui/app/\\\"q\\\\\\u0001\\u007f\xC3\xA9\\ufffd\\ufffd\\ufffd\",\"client\":\"10.1.2.3\",\"user\":null,\"resources\":[],\"decision\":\"granted\",\"reason\":\"unchecked_path\",\"steps\":[]}",
    "{\"time\":\"T\",\"request\":17,\"start-id\":\"S\",\"kind\":\"filter\",\"method\":\"GET\",\"uri\":\"/studies/bbbb0001?expand=a%20b%26c%22%C3%A9&=\",\"client\":\"127.0.0.1\",\"user\":\"cardio-doctor\",\"resources\":[{\"level\":\"patient\",\"vantiro-id\":\"aaaa0001\",\"dicom-uid\":\"P1\"},{\"level\":\"study\",\"vantiro-id\":\"bbbb0001\",\"dicom-uid\":\"1.2.3.1\"}],\"decision\":\"granted\",\"reason\":\"labels\",\"rule\":{\"pattern\":\"^/(patients|studies|series|instances)/([a-f0-9-]+)(|/.*)$\",\"permissions\":\"all|view\"},\"steps\":[\"Testing whether user has the required permissions 'all|view' based on the HTTP header 'token' required to match '^/(patients|studies|series|instances)/([a-f0-9-]+)(|/.*)$' -> granted\",\"Testing whether access to study \\\"bbbb0001\\\" is allowed wrt Labels for User 'cardio-doctor' -> granted, at least one authorized labels\",\"Testing whether user has the authorized_labels to access '/studies/bbbb0001' based on the HTTP header 'token' -> granted\"],\"granted-labels\":[\"cardio\"],\"matched-permissions\":[\"view\"]}",
    "{\"time\":\"T\",\"request\":18,\"start-id\":\"S\",\"kind\":\"filter\",\"method\":\"GET\",\"uri\":\"/dicom-web/studies?StudyInstanceUID=1.2.3.1&StudyInstanceUID=1.2.3.2\",\"client\":\"127.0.0.1\",\"user\":null,\"resources\":[],\"decision\":\"refused\",\"reason\":\"conflicting_argument\",\"steps\":[\"GET argument 'StudyInstanceUID' given more than once with different values\"]}",
    "{\"time\":\"T\",\"request\":19,\"start-id\":\"S\",\"kind\":\"filter\",\"method\":\"DELETE\",\"uri\":\"/studies/bbbb0002\",\"client\":\"127.0.0.1\",\"user\":\"cardio-doctor\",\"resources\":[],\"decision\":\"granted\",\"reason\":\"labels\",\"rule\":{\"pattern\":\"^/(patients|studies|series|instances)/([a-f0-9-]+)$\",\"permissions\":\"all|delete\"},\"steps\":[\"Testing whether user has the required permissions 'all|delete' based on the HTTP header 'token' required to match '^/(patients|studies|series|instances)/([a-f0-9-]+)$' -> not granted\",\"Testing whether user has the required permissions 'all|delete' based on the HTTP header 'token' required to match '^/(patients|studies|series|instances)/([a-f0-9-]+)$' -> granted\",\"Testing whether user has the authorized_labels to access '/studies/bbbb0002' based on the HTTP header 'token' -> granted\"],\"granted-labels\":[\"*\"],\"matched-permissions\":[\"all\"]}",
    "{\"time\":\"T\",\"request\":20,\"start-id\":\"S\",\"kind\":\"filter\",\"method\":\"GET\",\"uri\":\"/ui/app/\",\"client\":null,\"user\":null,\"resources\":[],\"decision\":\"granted\",\"reason\":\"unchecked_path\",\"steps\":[]}",
    "{\"time\":\"T\",\"request\":21,\"start-id\":\"S\",\"kind\":\"filter\",\"method\":\"PUT\",\"uri\":\"/auth/tokens/viewer-instant-link\",\"client\":\"10.9.9.9\",\"user\":\"admin\",\"resources\":[],\"decision\":\"granted\",\"reason\":\"labels\",\"rule\":{\"pattern\":\"^/auth/tokens/(viewer-instant-link|nobrivue-instant-link)$\",\"permissions\":\"all|view\"},\"steps\":[\"Testing whether user has the required permissions 'all|view' based on the HTTP header 'token' required to match '^/auth/tokens/(viewer-instant-link|nobrivue-instant-link)$' -> granted\",\"Testing whether user has the authorized_labels to access '/auth/tokens/viewer-instant-link' based on the HTTP header 'token' -> granted\"],\"granted-labels\":[\"*\"],\"matched-permissions\":[\"all\"]}",
    "{\"time\":\"T\",\"request\":21,\"start-id\":\"S\",\"kind\":\"route\",\"method\":\"PUT\",\"uri\":\"/auth/tokens/viewer-instant-link\",\"client\":\"10.9.9.9\",\"user\":\"admin\",\"resources\":[{\"level\":\"study\",\"vantiro-id\":\"bbbb0001\",\"dicom-uid\":\"1.2.3.1\"}],\"decision\":\"answered\",\"reason\":\"route\",\"steps\":[],\"created-token\":\"5f551c8d6ef4f4f37a0c7575c61c6d5efca74473c02e9d85ecb92e87dea5fa32\"}",
    "{\"time\":\"T\",\"request\":22,\"start-id\":\"S\",\"kind\":\"route\",\"method\":\"POST\",\"uri\":\"/auth/tokens/decode\",\"client\":null,\"user\":null,\"resources\":[],\"decision\":\"failed\",\"reason\":\"token_decoding\",\"steps\":[],\"error\":\"The authorization web service failed to decode the token\"}",
    "{\"time\":\"T\",\"request\":23,\"start-id\":\"S\",\"kind\":\"route\",\"method\":\"POST\",\"uri\":\"/tools/find\",\"client\":null,\"user\":\"cardio-doctor\",\"resources\":[],\"decision\":\"refused\",\"reason\":\"find\",\"steps\":[],\"error\":\"Auth plugin: unable to call tools/find at Patient level when the user does not have access to ALL labels.\"}",
    "{\"time\":\"T\",\"request\":24,\"start-id\":\"S\",\"kind\":\"filter\",\"method\":\"POST\",\"uri\":\"/tools/find\",\"client\":\"10.7.7.7\",\"user\":\"cardio-doctor\",\"resources\":[{\"level\":\"system\",\"uri\":\"/tools/find\"}],\"decision\":\"granted\",\"reason\":\"user_permission\",\"rule\":{\"pattern\":\"^/tools/find$\",\"permissions\":\"all|view\"},\"steps\":[\"Testing whether user has the required permissions 'all|view' based on the HTTP header 'token' required to match '^/tools/find$' -> granted\"],\"matched-permissions\":[\"view\"]}",
    "{\"time\":\"T\",\"request\":24,\"start-id\":\"S\",\"kind\":\"route\",\"method\":\"POST\",\"uri\":\"/tools/find\",\"client\":\"10.7.7.7\",\"user\":\"cardio-doctor\",\"resources\":[{\"level\":\"patient\",\"vantiro-id\":\"aaaa0001\",\"dicom-uid\":\"P1\"},{\"level\":\"study\",\"vantiro-id\":\"bbbb0001\",\"dicom-uid\":\"1.2.3.1\"}],\"decision\":\"answered\",\"reason\":\"labels\",\"steps\":[\"Testing whether access to study \\\"bbbb0001\\\" is allowed wrt Labels for User 'cardio-doctor' -> granted, at least one authorized labels\"],\"granted-labels\":[\"cardio\"]}",
    "{\"time\":\"T\",\"request\":25,\"start-id\":\"S\",\"kind\":\"route\",\"method\":\"POST\",\"uri\":\"/tools/find\",\"client\":null,\"user\":null,\"resources\":[{\"level\":\"study\",\"vantiro-id\":\"bbbb0001\",\"dicom-uid\":\"1.2.3.1\"}],\"decision\":\"answered\",\"reason\":\"resource_tokens\",\"steps\":[\"Testing whether access to study \\\"bbbb0001\\\" is allowed with a resource token -> granted\"],\"resource-tokens\":[\"12232899618a28c7a7b4e4ab9b0943c471de4fce37006b698a59c69f21797ebb\"]}",
    "{\"time\":\"T\",\"request\":26,\"start-id\":\"S\",\"kind\":\"route\",\"method\":\"GET\",\"uri\":\"/auth/user/profile\",\"client\":null,\"user\":\"cardio-doctor\",\"resources\":[],\"decision\":\"answered\",\"reason\":\"user_profile\",\"steps\":[]}",
    "{\"time\":\"T\",\"request\":27,\"start-id\":\"S\",\"kind\":\"filter\",\"method\":\"GET\",\"uri\":\"/studies/bbbb0001\",\"client\":null,\"user\":\"resource token\",\"resources\":[{\"level\":\"patient\",\"vantiro-id\":\"aaaa0001\",\"dicom-uid\":\"P1\"},{\"level\":\"study\",\"vantiro-id\":\"bbbb0001\",\"dicom-uid\":\"1.2.3.1\"}],\"decision\":\"granted\",\"reason\":\"resource_tokens\",\"rule\":{\"pattern\":\"^/(patients|studies|series|instances)/([a-f0-9-]+)(|/.*)$\",\"permissions\":\"all|view\"},\"steps\":[\"Testing whether user has the required permissions 'all|view' based on the HTTP header 'token' required to match '^/(patients|studies|series|instances)/([a-f0-9-]+)(|/.*)$' -> not granted\",\"Testing whether access to study \\\"bbbb0001\\\" is allowed with a resource token -> granted\"],\"resource-tokens\":[\"12232899618a28c7a7b4e4ab9b0943c471de4fce37006b698a59c69f21797ebb\"]}",
    "{\"time\":\"T\",\"request\":28,\"start-id\":\"S\",\"kind\":\"route\",\"method\":\"PUT\",\"uri\":\"/auth/tokens/viewer-instant-link\",\"client\":null,\"user\":null,\"resources\":[{\"level\":\"study\",\"vantiro-id\":\"bbbb0001\",\"dicom-uid\":\"\"}],\"decision\":\"answered\",\"reason\":\"route\",\"steps\":[],\"resource-tokens\":[\"12232899618a28c7a7b4e4ab9b0943c471de4fce37006b698a59c69f21797ebb\"],\"created-token\":\"5f551c8d6ef4f4f37a0c7575c61c6d5efca74473c02e9d85ecb92e87dea5fa32\"}",
  };

  // Does the work of StopAndRead by hand, since that method returns parsed values, in which the
  // order of members and the form of the escapes are lost.
  plugin_.Stop();
  const std::string content = TemporaryDirectory::ReadFile(path_);
  EXPECT_EQ(std::string::npos, content.find(SECRET)) << content;
  const std::vector<std::string> lines = TemporaryDirectory::ReadLines(path_);
  // Runs to the longer of the two lists, so a missing or surplus line is reported with its index.
  // With 29 lines written, the last round compares the 30th expected line with an empty text.
  for (size_t i = 0; i < std::max(lines.size(), expected.size()); i++)
  {
    EXPECT_EQ(i < expected.size() ? expected[i] : std::string(),
              i < lines.size() ? Masked(lines[i], service_.GetRootUrl()) : std::string()) << i;
  }
}


// A link's every use traces to its creator: the creation line holds the fingerprint of the
// token it created, a use of that token the same fingerprint, and neither the token.
TEST_F(DecisionLogTest, ALinksUsesTraceToItsCreationWithoutItsValue)
{
  ASSERT_NO_FATAL_FAILURE(Start());
  // The same text that SetUp gives as the answer to a creation. Registering it as granted lets the
  // link be used afterwards like any other resource token.
  service_.AddGrantedToken("secret-created-token");

  const Pairs admin = { { "token", ADMIN } };
  const std::string creation = "/auth/tokens/viewer-instant-link";
  const std::string body = std::string(R"({"Resources": [{"Level": "study", "VantiroId": ")") +
    Sample::STUDY_CARDIO + "\"}]}";
  // These four calls are fatal on failure because each writes one line, and the checks below go by
  // position: filter, creation, use of the created link, use of another link.
  ASSERT_EQ(1, Host().CallFilter(PUT, creation, admin, Pairs(), "10.9.9.9"));
  ASSERT_EQ(200, Host().CallRoute(PUT, creation, body, admin).status);
  ASSERT_EQ(1, Host().CallFilter(GET, Study(Sample::STUDY_CARDIO), { { "token", "secret-created-token" } }));
  ASSERT_EQ(1, Host().CallFilter(GET, Study(Sample::STUDY_CARDIO), { { "token", RESOURCE } }));

  const std::vector<Json::Value> lines = StopAndRead();   // no "secret" in the file
  ASSERT_EQ(4u, lines.size());
  const std::string created = lines[1]["created-token"].asString();
  // The length of a 32-byte value in hexadecimal. It also makes sure that a fingerprint is there
  // at all, as two missing ones would compare equal below.
  EXPECT_EQ(64u, created.size());
  EXPECT_EQ("admin", lines[1]["user"].asString());
  ASSERT_EQ(1u, lines[2]["resource-tokens"].size());
  // The creation's fingerprint and the use's come from two separate records, so equality shows
  // that both are computed from the token's value in the same way.
  EXPECT_EQ(created, lines[2]["resource-tokens"][0].asString());
  ASSERT_EQ(1u, lines[3]["resource-tokens"].size());
  // The counterpart to the check above: a fingerprint that was the same for every token would pass
  // that one, but not this.
  EXPECT_NE(created, lines[3]["resource-tokens"][0].asString());   // another link
}


// Behind trusted proxies, a line also gives the first address of "X-Forwarded-For" that is no
// proxy, and a route's line the origin of its filter's; "client" stays the peer.
TEST_F(DecisionLogTest, BehindTrustedProxiesTheLineGivesTheOrigin)
{
  Json::Value extra;
  extra["DecisionLog"]["TrustedProxies"].append("10.0.0.0/8");
  ASSERT_NO_FATAL_FAILURE(Start(extra));

  const Pairs admin = { { "token", ADMIN }, { "X-Forwarded-For", "203.0.113.7, 10.2.2.2" } };
  ASSERT_EQ(1, Host().CallFilter(GET, "/ui/app/index.html", admin, Pairs(), "10.1.1.1"));
  // The same header from a peer outside the trusted range. Anyone can send such a header, so here
  // the origin is the peer's own address.
  ASSERT_EQ(1, Host().CallFilter(GET, "/ui/app/index.html", admin, Pairs(), "192.0.2.5"));
  // Goes before its route, so that the origin found here can be taken over by the route's line, as
  // the request number and client are.
  ASSERT_EQ(1, Host().CallFilter(GET, "/auth/user/profile", admin, Pairs(), "10.1.1.1"));
  ASSERT_EQ(200, Host().CallRoute(GET, "/auth/user/profile", "", admin).status);

  const std::vector<Json::Value> lines = StopAndRead();
  ASSERT_EQ(4u, lines.size());
  // The peer is kept beside the origin, so the line still tells which proxy delivered the request.
  EXPECT_EQ("10.1.1.1", lines[0]["client"].asString());
  EXPECT_EQ("203.0.113.7", lines[0]["origin"].asString());
  EXPECT_EQ("192.0.2.5", lines[1]["origin"].asString());   // not a proxy: its header is not believed
  EXPECT_EQ("route", lines[3]["kind"].asString());
  EXPECT_EQ("203.0.113.7", lines[3]["origin"].asString());
}


namespace
{
  // The same fixture with a bool parameter, which TEST_P needs: it tells whether LogMonitoring is
  // switched on for the run.
  class MonitoringLinesTest : public DecisionLogTest,
                              public ::testing::WithParamInterface<bool>
  {
  };
}


// Scrapes and health checks are counted, but written to the decision log only when it is asked to.
TEST_P(MonitoringLinesTest, ScrapesAndHealthChecksHaveLinesOnlyWhenAsked)
{
  Json::Value extra;
  // Switched on in both runs, as the test reads the counters from the metrics route.
  extra["Metrics"]["Enabled"] = true;
  // For false the key is left out and not set to false, so that run tests the default.
  if (GetParam())
  {
    extra["DecisionLog"]["LogMonitoring"] = true;
  }
  ASSERT_NO_FATAL_FAILURE(Start(extra));

  const Pairs admin = { { "token", ADMIN } };
  EXPECT_EQ(1, Host().CallFilter(GET, "/auth/metrics", admin));
  EXPECT_EQ(1, Host().CallFilter(GET, "/auth/health", admin));
  EXPECT_EQ(1, Host().CallFilter(GET, Study(Sample::STUDY_CARDIO), admin));
  const std::string metrics = Host().CallRoute(GET, "/auth/metrics", "", admin).body;
  // Three grants are counted in both runs: the scrape, the health check and the study. When
  // monitoring is not logged, two of them have no line, which shows that counting does not depend
  // on the log.
  EXPECT_NE(std::string::npos, metrics.find("vantiro_authorization_decisions_total{outcome=\"granted\",reason=\"labels\"} 3"))
    << metrics;

  const std::vector<Json::Value> lines = StopAndRead();
  std::vector<std::string> uris;
  for (const Json::Value& line : lines)
  {
    uris.push_back(line["uri"].asString());
  }
  if (GetParam())
  {
    // The text of the metrics was fetched with a route call after the three filter calls, yet no
    // fourth entry is expected: that route writes no line of its own in either run.
    EXPECT_EQ(std::vector<std::string>({ "/auth/metrics", "/auth/health", Study(Sample::STUDY_CARDIO) }), uris);
  }
  else
  {
    EXPECT_EQ(std::vector<std::string>({ Study(Sample::STUDY_CARDIO) }), uris);
  }
}

// Bool() yields false and true, so the test runs once with the default and once with the
// monitoring lines asked for.
INSTANTIATE_TEST_SUITE_P(LogMonitoring, MonitoringLinesTest, ::testing::Bool());
