// The label-restricted "/tools/find" and "/tools/labels", called through the
// stand-in host (sample store) against a real test web service. The queries
// that reach the host's own "/tools/find" are read back from the host.

#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/TestConfiguration.h"
#include "Tests/Support/TestWebService.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using HostStandIn::RestAnswer;
using VantiroTests::ParseJson;

namespace
{
  // These constants are the values sent in the "token" header, not the names of users; SetUp ties
  // each of the users' tokens to a profile.
  const char* const CARDIO_USER = "cardio-user";
  const char* const NEURO_CARDIO_USER = "neuro-cardio-user";
  const char* const ALL_LABELS_USER = "all-labels-user";
  const char* const NO_LABELS_USER = "no-labels-user";
  // Has a grant but no profile, so a search with it takes the resource token path, and the label
  // listing refuses it.
  const char* const RESOURCE_TOKEN = "resource-token";

  const char* const RESOURCE_TOKEN_REFUSED =
    "Auth plugin: when using tools/find with a resource token, the resource must grant access to the "
    "StudyInstanceUID specified in the query.";

  class LabelRoutesTest : public PluginTest
  {
  protected:
    VantiroTests::TestWebService service_;

    void SetUp() override
    {
      FillSample();
      Host().SetUriRecords(true);
      service_.AddUserProfile(CARDIO_USER, "carl", { "view" }, { "cardio" });
      service_.AddUserProfile(NEURO_CARDIO_USER, "nina", { "view" }, { "neuro", "cardio" });
      service_.AddUserProfile(ALL_LABELS_USER, "ada", { "all" }, { "*" });
      service_.AddUserProfile(NO_LABELS_USER, "nemo", { "view" }, {});
      service_.AddGrantedToken(RESOURCE_TOKEN);
    }

    /** Label tests look at the study of a series-level query only when the patient level is unchecked. */
    void Start(const std::string& version = "mainline", bool studiesOnly = true)
    {
      // The version must be set before the plugin starts. It decides how a refusal is handed over:
      // as a 403 answer or as the result of the callback.
      Host().SetVersion(version);
      // Built as an object, so that an empty set of extra settings is {} and not null.
      Json::Value extra(Json::objectValue);
      if (studiesOnly)
      {
        extra["CheckedLevel"] = "studies";
      }
      StartPlugin(VantiroTests::MakeConfiguration(service_.GetRootUrl(), extra));
    }

    // An empty token leaves the header out altogether, which makes the request anonymous; a header
    // with an empty value would be a different case.
    RestAnswer Find(const std::string& token, const std::string& query)
    {
      HostStandIn::Pairs headers;
      if (!token.empty())
      {
        headers.push_back(std::make_pair("token", token));
      }

      RestAnswer answer = Host().CallRoute(VantiroPluginHttpMethod_Post, "/tools/find", query, headers);
      EXPECT_TRUE(answer.routeFound);
      return answer;
    }

    // Always sends the header, so tests of an anonymous listing call the route directly.
    RestAnswer Labels(const std::string& token)
    {
      RestAnswer answer = Host().CallRoute(VantiroPluginHttpMethod_Get, "/tools/labels", "", { { "token", token } });
      EXPECT_TRUE(answer.routeFound);
      return answer;
    }

    /** The queries that reached the host's own "/tools/find", parsed. */
    std::vector<Json::Value> HostQueries()
    {
      // Collects the bodies of the whole test, since nothing clears them between calls. Parsing
      // them makes the comparisons independent of spaces and of the order of keys, though not of
      // the order inside arrays.
      std::vector<Json::Value> result;
      for (const std::string& body : Host().GetRestPostBodies("/tools/find"))
      {
        result.push_back(ParseJson(body));
      }
      return result;
    }

    // Expects exactly one query at the host since the test began, so it can be used once per test
    // and after any refusals, not before them.
    void ExpectForwarded(const RestAnswer& answer, const std::string& hostQuery, const std::string& hostAnswer)
    {
      EXPECT_EQ(0, answer.result) << answer.errorDetails;
      EXPECT_EQ(200, answer.status);
      EXPECT_EQ(ParseJson(hostAnswer), ParseJson(answer.body)) << answer.body;

      const std::vector<Json::Value> queries = HostQueries();
      // Fatal, because the next line reads the first element.
      ASSERT_EQ(1u, queries.size());
      EXPECT_EQ(ParseJson(hostQuery), queries[0]) << VantiroTests::WriteJson(queries[0]);
    }

    // Expects a refusal handed over as the callback's result: code 45 with details, and no answer
    // written by the plugin. As it also wants no query at the host, it may be repeated but must
    // come before a forwarded search.
    void ExpectRefused(const RestAnswer& answer, const std::string& details)
    {
      EXPECT_EQ(45, answer.result);
      EXPECT_FALSE(answer.answered);
      EXPECT_TRUE(answer.hasErrorDetails);
      EXPECT_EQ(details, answer.errorDetails);
      EXPECT_TRUE(HostQueries().empty()) << "a refused query reached the host";
      EXPECT_TRUE(Host().HasLog(details)) << "refusals are logged";
    }
  };
}


// ---- the label rules of a study query (tabled in Tests/Unit/LabelQueryTests.cpp) on the route:
// a rewritten query reaches the host and its answer comes back, a refusal is logged and reaches
// nothing, a constraint the rules do not know is left for the host's own "/tools/find" to refuse.

namespace
{
  enum FindOutcome
  {
    // The host receives the query in its rewritten form, which may equal the original.
    FindOutcome_Forwarded,   // hostQuery reached the host, hostAnswer came back
    FindOutcome_Refused,     // refused with the details
    FindOutcome_LeftToHost   // reached the host as it came, which refuses it
  };

  // One row of the table. The meaning of the last two texts depends on the outcome, so a new row
  // has to fill them to match it.
  struct FindRule
  {
    const char* name;
    const char* user;
    const char* query;
    FindOutcome outcome;
    // The query expected at the host for the two outcomes that reach it, or the refusal text for
    // FindOutcome_Refused.
    const char* hostQueryOrDetails;
    // Read only for a forwarded query; the other rows leave it empty.
    const char* hostAnswer;
  };

  // Lets GoogleTest print the row's name on failure instead of the bytes of its pointers.
  std::ostream& operator<<(std::ostream& stream, const FindRule& c)
  {
    return stream << c.name;
  }

  const char* const ALL_REFUSED =
    "Auth plugin: unable to transform tools/find query with 'All' labels constraint when the user does "
    "not have access to all listed labels.";
  const char* const NONE_REFUSED =
    "Auth plugin: unable to transform tools/find query with 'None' labels constraint when the user only "
    "has authorized_labels.";
  const char* const WITHOUT_CONSTRAINT_REFUSED =
    "Auth plugin: unable to transform tools/find query, both 'Labels' and 'LabelsConstraint' must be "
    "defined together if one of them is defined.";

  // In the first row the profile lists "neuro" before "cardio", yet the host receives ["cardio",
  // "neuro"]: the labels arrive sorted, and the array comparison depends on that order. In the
  // second row, an empty list with "All" becomes the user's labels with "Any", as "All" would
  // demand every one of them on each study. In the third, "neuro" is dropped because this user
  // does not hold it. The last row fails even for a user with all labels, so the form of the query
  // is checked for everyone.
  const FindRule FIND_RULES[] = {
    { "StudyQueryWithoutLabelsIsRestrictedToTheUsersLabels", NEURO_CARDIO_USER,
      R"({"Level": "Study", "Query": {"StudyDescription": "*o*"}})", FindOutcome_Forwarded,
      R"({"Level": "Study", "Query": {"StudyDescription": "*o*"}, "Labels": ["cardio", "neuro"],
          "LabelsConstraint": "Any"})",
      R"(["bbbb0001", "bbbb0002", "bbbb0003"])" },
    { "EmptyLabelsWithAllAreRewrittenToTheUsersLabels", CARDIO_USER,
      R"({"Level": "study", "Query": {}, "Labels": [], "LabelsConstraint": "All"})", FindOutcome_Forwarded,
      R"({"Level": "study", "Query": {}, "Labels": ["cardio"], "LabelsConstraint": "Any"})",
      R"(["bbbb0001", "bbbb0003"])" },
    { "AnyKeepsOnlyTheAuthorizedLabels", CARDIO_USER,
      R"({"Level": "Study", "Query": {}, "Labels": ["neuro", "cardio"], "LabelsConstraint": "Any"})",
      FindOutcome_Forwarded,
      R"({"Level": "Study", "Query": {}, "Labels": ["cardio"], "LabelsConstraint": "Any"})",
      R"(["bbbb0001", "bbbb0003"])" },
    { "AllWithAnUnauthorizedLabelIsRefused", CARDIO_USER,
      R"({"Level": "Study", "Labels": ["cardio", "neuro"], "LabelsConstraint": "All"})", FindOutcome_Refused,
      ALL_REFUSED, "" },
    { "NoneWithAnUnauthorizedLabelIsRefused", CARDIO_USER,
      R"({"Level": "Study", "Labels": ["cardio", "neuro"], "LabelsConstraint": "None"})", FindOutcome_Refused,
      NONE_REFUSED, "" },
    { "AnUnknownConstraintIsLeftForTheHostToRefuse", CARDIO_USER,
      R"({"Level": "Study", "Labels": ["neuro"], "LabelsConstraint": "all"})", FindOutcome_LeftToHost,
      R"({"Level": "Study", "Labels": ["neuro"], "LabelsConstraint": "all"})", "" },
    { "LabelsWithoutConstraintAreRefusedEvenForAllLabels", ALL_LABELS_USER,
      R"({"Level": "Study", "Labels": ["cardio"]})", FindOutcome_Refused, WITHOUT_CONSTRAINT_REFUSED, "" },
  };

  class LabelRuleRouteTest : public LabelRoutesTest, public ::testing::WithParamInterface<FindRule>
  {
  };
}


TEST_P(LabelRuleRouteTest, ForwardsTheRewrittenQueryOrRefusesIt)
{
  const FindRule& c = GetParam();
  // Runs on the default version, where a refusal is the callback's result as ExpectRefused wants
  // it.
  Start();

  const RestAnswer answer = Find(c.user, c.query);
  switch (c.outcome)
  {
    case FindOutcome_Forwarded:
      ExpectForwarded(answer, c.hostQueryOrDetails, c.hostAnswer);
      break;

    case FindOutcome_Refused:
      ExpectRefused(answer, c.hostQueryOrDetails);
      break;

    case FindOutcome_LeftToHost:
      EXPECT_EQ(8, answer.result);   // the host's own "/tools/find" refuses the constraint
      EXPECT_FALSE(answer.answered);
      // Fatal for the sake of the next line, which reads the first query. The host must have
      // received it unchanged, with the unknown constraint still in it.
      ASSERT_EQ(1u, HostQueries().size());
      EXPECT_EQ(ParseJson(c.hostQueryOrDetails), HostQueries()[0]);
      break;
  }
}

// The row names hold letters only, so they can be used as test names without replacement; they
// must stay unique.
INSTANTIATE_TEST_SUITE_P(StudyQueries, LabelRuleRouteTest, ::testing::ValuesIn(FIND_RULES),
                         [](const ::testing::TestParamInfo<FindRule>& info) { return std::string(info.param.name); });


TEST_F(LabelRoutesTest, PatientLevelNeedsAllLabels)
{
  Start();

  // Even a user with two labels is refused: holding some labels is not enough at this level, the
  // profile needs the wildcard.
  ExpectRefused(Find(NEURO_CARDIO_USER, R"({"Level": "Patient", "Query": {}})"),
                "Auth plugin: unable to call tools/find at Patient level when the user does not have access to ALL "
                "labels.");

  // The level is accepted in lower case, and the query reaches the host without added labels.
  ExpectForwarded(Find(ALL_LABELS_USER, R"({"Level": "patient", "Query": {"PatientID": "P*"}})"),
                  R"({"Level": "patient", "Query": {"PatientID": "P*"}})", R"(["aaaa0001", "aaaa0002"])");
}


TEST_F(LabelRoutesTest, SeriesLevelIsCheckedAgainstTheStudyOfTheQuery)
{
  Start();

  // "0020,000D" is the DICOM tag of StudyInstanceUID, so the study is found under either spelling.
  // The query is forwarded without a label filter, because access was settled on the parent study.
  ExpectForwarded(Find(CARDIO_USER, R"({"Level": "Series", "Query": {"0020,000D": "1.2.3.1"}})"),
                  R"({"Level": "Series", "Query": {"0020,000D": "1.2.3.1"}})", R"(["cccc0001"])");
  // The UID is turned into the host's id by one lookup, with the bare UID as its body.
  EXPECT_EQ(std::vector<std::string>({ "1.2.3.1" }), Host().GetRestPostBodies("/tools/lookup"));
}


TEST_F(LabelRoutesTest, SeriesLevelOfAStudyWithoutTheLabelIsRefused)
{
  Start();

  // The study exists but does not carry "cardio". An Instance query follows the same rule as a
  // Series query.
  ExpectRefused(Find(CARDIO_USER, R"({"Level": "Instance", "Query": {"StudyInstanceUID": "1.2.3.2"}})"),
                "Auth plugin: when using tools/find at Series or Instance level, the user shall have access to the "
                "parent study.");
}


TEST_F(LabelRoutesTest, SeriesLevelWithoutStudyInstanceUIDIsRefused)
{
  Start();

  // A SeriesInstanceUID would identify the parent study too, but it is not used for that: the
  // query must name the study itself.
  ExpectRefused(Find(CARDIO_USER, R"({"Level": "Series", "Query": {"SeriesInstanceUID": "1.2.3.1.1"}})"),
                "Auth plugin: unable to call tools/find at Series or Instance level when the user does not have "
                "access to ALL labels or when there is no StudyInstanceUID in the query.");
}


TEST_F(LabelRoutesTest, SeriesLevelForAllLabelsNeedsNoLookup)
{
  Start();

  // With the wildcard label neither a StudyInstanceUID nor a check of the parent is needed, so an
  // empty query returns all series.
  ExpectForwarded(Find(ALL_LABELS_USER, R"({"Level": "Series", "Query": {}})"), R"({"Level": "Series", "Query": {}})",
                  R"(["cccc0001", "cccc0002", "cccc0003", "cccc0004"])");
  EXPECT_EQ(0u, Host().GetRestPostCount("/tools/lookup"));
}


TEST_F(LabelRoutesTest, SeriesLevelOnThePatientsLabelsWhenEveryLevelIsChecked)
{
  Start("mainline", false);   // the first resource of a study is its patient, which carries no label

  // The same user and study are served when only studies are checked. Here the patient is judged
  // first, and its missing label refuses the search.
  ExpectRefused(Find(CARDIO_USER, R"({"Level": "Series", "Query": {"StudyInstanceUID": "1.2.3.1"}})"),
                "Auth plugin: when using tools/find at Series or Instance level, the user shall have access to the "
                "parent study.");
}


TEST_F(LabelRoutesTest, AStudyInstanceUIDSharedByTwoStudiesIsRefusedWithTheCount)
{
  // The added study has the UID of an existing one but belongs to another patient. It carries
  // "cardio", so missing labels cannot explain the refusal; the two matches do.
  plugin_.GetStore().AddStudy("bbbb0009", Sample::PATIENT_2, Sample::STUDY_UID_CARDIO, { "cardio" });
  Start();

  ExpectRefused(Find(CARDIO_USER, R"({"Level": "Series", "Query": {"StudyInstanceUID": "1.2.3.1"}})"),
                "Auth plugin: when using tools/find at Series or Instance level, unable to get the vantiro ID of "
                "StudyInstanceUID specified in the query. Found 2 vantiro studies with this StudyInstanceUID");
  // The resource token path makes the same lookup but reports it in its own words.
  ExpectRefused(Find(RESOURCE_TOKEN, R"({"Level": "Series", "Query": {"StudyInstanceUID": "1.2.3.1"}})"),
                "Auth plugin: when using tools/find with a resource token, unable to get the vantiro ID of "
                "StudyInstanceUID specified in the query. Found 2 vantiro studies with this StudyInstanceUID");
  // Zero matches are refused with the same message as two: exactly one study has to be found.
  ExpectRefused(Find(RESOURCE_TOKEN, R"({"Level": "Series", "Query": {"StudyInstanceUID": "9.9"}})"),
                "Auth plugin: when using tools/find with a resource token, unable to get the vantiro ID of "
                "StudyInstanceUID specified in the query. Found 0 vantiro studies with this StudyInstanceUID");
}


TEST_F(LabelRoutesTest, AStudyLookupThatTheHostCannotAnswerCountsAsNoStudy)
{
  Start();
  // The error applies to the host's REST POST service, and so to the lookup as well as to the
  // search.
  Host().SetServiceError(HostService_RestApiPost, VantiroPluginErrorCode_UnknownResource);

  ExpectRefused(Find(CARDIO_USER, R"({"Level": "Series", "Query": {"StudyInstanceUID": "1.2.3.1"}})"),
                "Auth plugin: when using tools/find at Series or Instance level, unable to get the vantiro ID of "
                "StudyInstanceUID specified in the query. Found 0 vantiro studies with this StudyInstanceUID");
  // The lookup was tried once, and its failure is treated as an empty result instead of being
  // passed on as an error.
  EXPECT_EQ(std::vector<std::string>({ "1.2.3.1" }), Host().GetRestPostBodies("/tools/lookup"));
  // With no study found, the search is not sent.
  EXPECT_EQ(0u, Host().GetRestPostCount("/tools/find"));
}


TEST_F(LabelRoutesTest, AResourceTokenMaySearchItsStudy)
{
  Start();

  ExpectForwarded(Find(RESOURCE_TOKEN, R"({"Level": "Instance", "Query": {"StudyInstanceUID": "1.2.3.1"}})"),
                  R"({"Level": "Instance", "Query": {"StudyInstanceUID": "1.2.3.1"}})", R"(["dddd0001", "dddd0002"])");

  const std::vector<VantiroTests::RecordedRequest> validations = service_.GetRequests("/tokens/validate");
  // One request, for the study alone, since Start limits the checks to that level; an Instance
  // search does not validate single instances.
  ASSERT_EQ(1u, validations.size());
  const Json::Value body = validations[0].GetJsonBody();
  // The method sent is that of the search route itself, in lower case.
  EXPECT_EQ("post", body["method"].asString());
  EXPECT_EQ("study", body["level"].asString());
  // The service receives both ids of the study: the host's own, found by the lookup, and the DICOM
  // UID from the query.
  EXPECT_EQ(Sample::STUDY_CARDIO, body["vantiro-id"].asString());
  EXPECT_EQ(Sample::STUDY_UID_CARDIO, body["dicom-uid"].asString());
  EXPECT_EQ("token", body["token-key"].asString());
  EXPECT_EQ(RESOURCE_TOKEN, body["token-value"].asString());
}


TEST_F(LabelRoutesTest, AUserWithoutLabelsTakesTheResourceTokenPath)
{
  Start();

  // With no labels the profile cannot open the search, so the token is tried as a resource token.
  // It has no grant, hence the refusal.
  ExpectRefused(Find(NO_LABELS_USER, R"({"Level": "Study", "Query": {"StudyInstanceUID": "1.2.3.1"}})"),
                RESOURCE_TOKEN_REFUSED);
  // One validation request proves that the refusal came from the web service and not from the
  // profile alone.
  EXPECT_EQ(1u, service_.CountRequests("/tokens/validate"));
}


TEST_F(LabelRoutesTest, WithoutProfileOrGrantTheSearchIsRefused)
{
  Start();

  // The token is granted, but a PatientID does not say which study to validate, so the grant
  // cannot be used.
  ExpectRefused(Find(RESOURCE_TOKEN, R"({"Level": "Study", "Query": {"PatientID": "P1"}})"),
                "Auth plugin: unable to call tools/find when the user does not have access to any labels and if "
                "there is no StudyInstanceUID in the query.");
  ExpectRefused(Find("", R"({"Level": "Study", "Query": {"StudyInstanceUID": "1.2.3.1"}})"), RESOURCE_TOKEN_REFUSED);

  // The anonymous request reached the validation without token fields.
  const Json::Value anonymous = service_.GetLastRequest().GetJsonBody();
  EXPECT_FALSE(anonymous.isMember("token-key"));
}


TEST_F(LabelRoutesTest, AQueryNamingTwoStudiesIsRefused)
{
  Start();

  // The pairs mix the keyword, the tag without a comma and the tag with one, in both letter cases.
  // If the spellings were not seen as one field, one UID could be checked while another was
  // searched. In the second query the wildcard "*" counts as a further value.
  const char* queries[] = {
    R"({"Level": "Series", "Query": {"StudyInstanceUID": "1.2.3.1", "0020000D": "1.2.3.2"}})",
    R"({"Level": "Series", "Query": {"StudyInstanceUID": "1.2.3.1", "0020000d": "*"}})",
    R"({"Level": "Series", "Query": {"0020,000d": "1.2.3.1", "0020,000D": "1.2.3.2"}})",
  };

  for (const char* query : queries)
  {
    // Both kinds of token get the same message, so the check does not depend on the path taken
    // afterwards.
    for (const char* token : { CARDIO_USER, RESOURCE_TOKEN })
    {
      ExpectRefused(Find(token, query),
                    "Auth plugin: unable to call tools/find when the query holds more than one StudyInstanceUID.");
    }
  }

  // The same UID under two spellings is one study.
  ExpectForwarded(Find(CARDIO_USER, R"({"Level": "Series", "Query": {"StudyInstanceUID": "1.2.3.1",
                                                                     "0020000D": "1.2.3.1"}})"),
                  R"({"Level": "Series", "Query": {"StudyInstanceUID": "1.2.3.1", "0020000D": "1.2.3.1"}})",
                  R"(["cccc0001"])");
}


TEST_F(LabelRoutesTest, OlderHostsReceiveTheRefusalAs403)
{
  // The last version in these tests that receives a refusal as an answer of the plugin.
  Start("1.12.1");

  const RestAnswer answer = Find(CARDIO_USER, R"({"Level": "Patient"})");

  // The callback reports success and writes the 403 itself, with the text in the body and no error
  // details.
  EXPECT_EQ(0, answer.result);
  EXPECT_TRUE(answer.answered);
  EXPECT_EQ(403, answer.status);
  EXPECT_EQ("Auth plugin: unable to call tools/find at Patient level when the user does not have access to ALL "
            "labels.", answer.body);
  EXPECT_FALSE(answer.hasErrorDetails);

  // Called without a token, so there is no profile; this refusal is converted in the same way.
  const RestAnswer labels = Host().CallRoute(VantiroPluginHttpMethod_Get, "/tools/labels");
  EXPECT_EQ(0, labels.result);
  EXPECT_EQ(403, labels.status);
  EXPECT_EQ("Auth plugin: no user profile found, access to tools/labels is forbidden.", labels.body);

  // Other errors still go to the host as error codes.
  EXPECT_EQ(15, Find(CARDIO_USER, "not json").result);
}


TEST_F(LabelRoutesTest, From1_12_2TheRefusalIsTheCallbacksResult)
{
  // Together with the test above this pins the boundary: 1.12.1 gets the 403, 1.12.2 gets the code
  // and the details.
  Start("1.12.2");

  ExpectRefused(Find(CARDIO_USER, R"({"Level": "Patient"})"),
                "Auth plugin: unable to call tools/find at Patient level when the user does not have access to ALL "
                "labels.");
}


TEST_F(LabelRoutesTest, MalformedQueriesGiveErrorsAndReachNoHostSearch)
{
  Start();

  // JSON that cannot be parsed and label fields of the wrong type give 15, an unknown or absent
  // level gives 3, and other values of the wrong type give 1 without details. The last row is a
  // valid JSON null: it counts as a query without a StudyInstanceUID and ends in an ordinary
  // refusal.
  struct
  {
    const char* token;
    const char* query;
    VantiroPluginErrorCode code;
    const char* details;  // null: no details
  } cases[] = {
    { CARDIO_USER, "", 15, "A JSON payload was expected" },
    { CARDIO_USER, "{\"Level\": ", 15, "A JSON payload was expected" },
    { CARDIO_USER, "[\"Study\"]", 1, nullptr },
    { CARDIO_USER, R"({"Query": {}})", 3, "Invalid resource type ''" },
    { CARDIO_USER, R"({"Level": "Galaxy"})", 3, "Invalid resource type 'Galaxy'" },
    { CARDIO_USER, R"({"Level": ["Study"]})", 1, nullptr },
    { CARDIO_USER, R"({"Level": "Study", "Labels": "cardio", "LabelsConstraint": "Any"})", 15,
      "List of strings expected in field: Labels" },
    { CARDIO_USER, R"({"Level": "Study", "Labels": ["cardio"], "LabelsConstraint": true})", 15,
      "String value expected in field: LabelsConstraint" },
    { CARDIO_USER, R"({"Level": "Series", "Query": ["1.2.3.1"]})", 1, nullptr },
    { CARDIO_USER, R"({"Level": "Series", "Query": {"StudyInstanceUID": {}}})", 1, nullptr },
    { RESOURCE_TOKEN, R"({"Level": "Series", "Query": "1.2.3.1"})", 1, nullptr },
    { RESOURCE_TOKEN, "null", 45, "Auth plugin: unable to call tools/find when the user does not have access to "
                                  "any labels and if there is no StudyInstanceUID in the query." },
  };

  for (const auto& c : cases)
  {
    const RestAnswer answer = Find(c.token, c.query);
    EXPECT_EQ(c.code, answer.result) << c.query;
    EXPECT_FALSE(answer.answered) << c.query;
    // Details must be present exactly when the row names them, so unexpected details fail as well.
    EXPECT_EQ(c.details != nullptr, answer.hasErrorDetails) << c.query;
    if (c.details != nullptr)
    {
      EXPECT_EQ(c.details, answer.errorDetails) << c.query;
    }
  }

  // One check after the loop covers all rows, because the host keeps the bodies it has received.
  EXPECT_TRUE(HostQueries().empty());
}


TEST_F(LabelRoutesTest, WrongMethodsAreAnswered405)
{
  Start();

  // Sent without a token: the 405 shows that the method is checked before access, which would
  // otherwise end in a refusal.
  const RestAnswer find = Host().CallRoute(VantiroPluginHttpMethod_Get, "/tools/find");
  EXPECT_EQ(405, find.status);
  // The answer names the one method that the route accepts.
  EXPECT_EQ("POST", find.allowedMethods);

  const RestAnswer labels = Host().CallRoute(VantiroPluginHttpMethod_Post, "/tools/labels", "{}");
  EXPECT_EQ(405, labels.status);
  EXPECT_EQ("GET", labels.allowedMethods);
}


TEST_F(LabelRoutesTest, AFailingWebServiceRefusesOrFails)
{
  Start();
  // Both calls must fail to reach the error: a failed profile fetch merely counts as no profile,
  // while a failed validation raises.
  service_.SetTextAnswer("POST", "/user/get-profile", 500, "");
  service_.SetTextAnswer("POST", "/tokens/validate", 500, "");

  // Without a profile the search falls to the resource-token check, whose failure is an error.
  const RestAnswer find = Find(CARDIO_USER, R"({"Level": "Study", "Query": {"StudyInstanceUID": "1.2.3.1"}})");
  EXPECT_EQ(9, find.result);
  EXPECT_TRUE(HostQueries().empty());

  // The listing has no resource token path to fall back on, so the same failure ends here in a
  // plain refusal.
  const RestAnswer labels = Labels(CARDIO_USER);
  EXPECT_EQ(45, labels.result);
  EXPECT_EQ("Auth plugin: no user profile found, access to tools/labels is forbidden.", labels.errorDetails);
}


TEST_F(LabelRoutesTest, AHostFailureOfTheSearchReachesTheHost)
{
  Start();
  // This user needs no study lookup, so the failing POST is the search itself, and its code comes
  // back unchanged.
  Host().SetServiceError(HostService_RestApiPost, 11);

  EXPECT_EQ(11, Find(ALL_LABELS_USER, R"({"Level": "Study"})").result);
}


TEST_F(LabelRoutesTest, LabelListingKeepsOnlyTheUsersLabels)
{
  // A label that occurs on a series alone, to show that the listing for all labels is not limited
  // to studies.
  plugin_.GetStore().AddLabel(HostStandIn::Level_Series, Sample::SERIES_PLAIN, "zebra");
  Start();

  const RestAnswer cardio = Labels(CARDIO_USER);
  EXPECT_EQ(0, cardio.result);
  // The host knows three labels; the two that are not in this user's profile are removed.
  EXPECT_EQ(ParseJson(R"(["cardio"])"), ParseJson(cardio.body));

  const RestAnswer all = Labels(ALL_LABELS_USER);
  EXPECT_EQ(ParseJson(R"(["cardio", "neuro", "zebra"])"), ParseJson(all.body));

  // A user with no labels gets a successful answer with a JSON null, not a refusal and not an
  // empty array.
  const RestAnswer none = Labels(NO_LABELS_USER);
  EXPECT_EQ(0, none.result);
  EXPECT_TRUE(none.answered);
  EXPECT_EQ(Json::Value(Json::nullValue), ParseJson(none.body));

  // Three listings but two reads at the host: for the user without labels the answer is given
  // without asking.
  EXPECT_EQ(2u, Host().GetRestGetCount("/tools/labels"));
}


TEST_F(LabelRoutesTest, LabelListingWithoutProfileIsRefused)
{
  Start();

  const RestAnswer answer = Host().CallRoute(VantiroPluginHttpMethod_Get, "/tools/labels", "",
                                             { { "token", RESOURCE_TOKEN } });

  // A grant for resources does not open the listing, which depends on a profile.
  EXPECT_EQ(45, answer.result);
  EXPECT_EQ("Auth plugin: no user profile found, access to tools/labels is forbidden.", answer.errorDetails);
  // The refusal comes before the host is read.
  EXPECT_EQ(0u, Host().GetRestGetCount("/tools/labels"));
}


TEST_F(LabelRoutesTest, WithTheStudyAndItsPatientUncheckedTheStudyIsJudgedByItsSeries)
{
  // Start can only set "CheckedLevel", so the configuration is built here with the two unchecked
  // levels instead.
  Json::Value extra(Json::objectValue);
  extra["UncheckedLevels"].append("patient");
  extra["UncheckedLevels"].append("study");
  StartPlugin(VantiroTests::MakeConfiguration(service_.GetRootUrl(), extra));

  // The series of the sample carry no label
  ExpectRefused(Find(CARDIO_USER, R"({"Level": "Series", "Query": {"StudyInstanceUID": "1.2.3.1"}})"),
                "Auth plugin: when using tools/find at Series or Instance level, the user shall have access to "
                "the parent study.");

  // An unchecked study is never granted to a resource token either.
  ExpectRefused(Find(RESOURCE_TOKEN, R"({"Level": "Series", "Query": {"StudyInstanceUID": "1.2.3.1"}})"),
                RESOURCE_TOKEN_REFUSED);
  // With its level unchecked the study is refused without asking the service, although the grant
  // exists.
  EXPECT_EQ(0u, service_.CountRequests("/tokens/validate"));
}


TEST_F(LabelRoutesTest, NotFoundIsAnsweredWhenTheHostHasNothingAtTheForwardedUri)
{
  Start();
  // Two different error codes, one for the search and one for the listing; both have to become a
  // 404.
  Host().SetServiceError(HostService_RestApiPost, VantiroPluginErrorCode_UnknownResource);
  Host().SetServiceError(HostService_RestApiGet, VantiroPluginErrorCode_InexistentItem);

  const RestAnswer find = Find(ALL_LABELS_USER, R"({"Level": "Study"})");
  // The callback succeeds and answers 404 itself, whereas other host errors are passed on as
  // codes.
  EXPECT_EQ(0, find.result);
  EXPECT_TRUE(find.answered);
  EXPECT_EQ(404, find.status);
  // The forwarded search did reach the host once, so the 404 stems from its answer and not from an
  // earlier check.
  EXPECT_EQ(1u, Host().GetRestPostCount("/tools/find"));

  const RestAnswer labels = Labels(CARDIO_USER);
  EXPECT_EQ(0, labels.result);
  EXPECT_TRUE(labels.answered);
  EXPECT_EQ(404, labels.status);
  EXPECT_EQ(1u, Host().GetRestGetCount("/tools/labels"));
}
