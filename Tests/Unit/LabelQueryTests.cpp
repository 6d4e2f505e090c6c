/*
 * Checks how a tools/find query is narrowed to the labels a user is authorized for, and how the
 * study UID is taken out of such a query. One table drives most label cases: a row gives the
 * authorized labels and a query, and expects a rewritten query, an untouched one or an error code.
 * The exact refusal texts are compared in a test of their own, because the table looks only at the
 * code and at the presence of details. Queries are compared as parsed JSON, so spacing in the
 * literals does not matter.
 */
#include "Plugin/Routes/LabelRoutes.h"
#include "Framework/VantiroException.h"
#include "Tests/Support/JsonText.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using VantiroPlugins::AdjustToolsFindQueryLabels;
using VantiroPlugins::GetStudyInstanceUIDFromQuery;
using VantiroPlugins::IAuthorizationService;
using VantiroTests::ParseJson;

namespace
{
  // The labels are a sorted set, which is why a profile given as "b", "a" yields the list "a", "b"
  // in the rewritten query.
  IAuthorizationService::UserProfile MakeProfile(const std::set<std::string>& labels)
  {
    IAuthorizationService::UserProfile profile;
    profile.name = "user";
    profile.authorizedLabels = labels;
    return profile;
  }

  // Marks a row whose query must come back as it was. It has to differ from 0 and from the error
  // codes used in the table, as all three share one field.
  const int UNCHANGED = -100;

  struct AdjustCase
  {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // A "*" among them stands for all labels, even next to others; an empty set has the query
    // refused.
    std::set<std::string> authorizedLabels;
    const char* query;
    int expectedError;      // 0: rewritten to `expected`; UNCHANGED: left as it came; else the error code
    // Read only when expectedError is 0; the other rows leave it empty.
    const char* expected;
  };

  // The rule behind the rows is that a search may shrink but not reach beyond the authorized
  // labels. With "Any", ["x", "a"] for a user of "a" becomes ["a"], and an empty remainder is
  // refused. With "All", dropping "x" would match more than was asked, so the query is refused
  // instead; if all labels are authorized, each match carries one of them and the query passes as
  // it is. "None" could match studies without an authorized label. The check that both members
  // come together applies even to "*".
  const AdjustCase ADJUST_CASES[] = {
    { "NoLabelsGetsAuthorizedOnesAsAny", { "b", "a" },
      R"({"Level": "Study", "Query": {}})", 0,
      R"({"Level": "Study", "Query": {}, "Labels": ["a", "b"], "LabelsConstraint": "Any"})" },
    { "EmptyLabelsWithAllIsRewrittenTheSameWay", { "b", "a" },
      R"({"Level": "Study", "Labels": [], "LabelsConstraint": "All"})", 0,
      R"({"Level": "Study", "Labels": ["a", "b"], "LabelsConstraint": "Any"})" },
    { "AnyKeepsOnlyAuthorizedLabels", { "a" },
      R"({"Level": "Study", "Labels": ["x", "a"], "LabelsConstraint": "Any"})", 0,
      R"({"Level": "Study", "Labels": ["a"], "LabelsConstraint": "Any"})" },
    { "AnyMergesDuplicates", { "a", "b" },
      R"({"Level": "Study", "Labels": ["b", "a", "b", "z"], "LabelsConstraint": "Any"})", 0,
      R"({"Level": "Study", "Labels": ["a", "b"], "LabelsConstraint": "Any"})" },
    { "AnyWithoutAuthorizedLabelIsRefused", { "a" },
      R"({"Level": "Study", "Labels": ["x", "y"], "LabelsConstraint": "Any"})", Vantiro::ErrorCode_ForbiddenAccess, "" },
    { "AllWithUnauthorizedLabelIsRefused", { "a" },
      R"({"Level": "Study", "Labels": ["a", "x"], "LabelsConstraint": "All"})", Vantiro::ErrorCode_ForbiddenAccess, "" },
    { "AllWithAuthorizedLabelsPasses", { "a", "x", "y" },
      R"({"Level": "Study", "Labels": ["x", "a"], "LabelsConstraint": "All"})", UNCHANGED, "" },
    { "NoneIsRefused", { "a" },
      R"({"Level": "Study", "Labels": ["a", "x"], "LabelsConstraint": "None"})", Vantiro::ErrorCode_ForbiddenAccess, "" },
    { "LowerCaseConstraintIsLeftToTheHost", { "a" },
      R"({"Level": "Study", "Labels": ["a", "x"], "LabelsConstraint": "all"})", UNCHANGED, "" },
    { "LabelsWithoutConstraintIsRefusedEvenForAllLabels", { "*" },
      R"({"Level": "Study", "Labels": ["a"]})", Vantiro::ErrorCode_ForbiddenAccess, "" },
    { "ConstraintWithoutLabelsIsRefused", { "a" },
      R"({"Level": "Study", "LabelsConstraint": "Any"})", Vantiro::ErrorCode_ForbiddenAccess, "" },
    { "StarLeavesTheQueryAlone", { "*" },
      R"({"Level": "Study", "Labels": ["x"], "LabelsConstraint": "None"})", UNCHANGED, "" },
    { "StarWithoutLabelsLeavesTheQueryAlone", { "a", "*" },
      R"({"Level": "Study"})", UNCHANGED, "" },
    { "NoAuthorizedLabelsIsRefused", { },
      R"({"Level": "Study"})", Vantiro::ErrorCode_ForbiddenAccess, "" },
    { "LabelsThatAreNotStringsAreBadFormat", { "a" },
      R"({"Level": "Study", "Labels": ["a", 3], "LabelsConstraint": "Any"})", Vantiro::ErrorCode_BadFileFormat, "" },
    { "LabelsThatAreNotAnArrayAreBadFormat", { "a" },
      R"({"Level": "Study", "Labels": "a", "LabelsConstraint": "Any"})", Vantiro::ErrorCode_BadFileFormat, "" },
    { "ConstraintThatIsNotAStringIsBadFormat", { "a" },
      R"({"Level": "Study", "Labels": ["a"], "LabelsConstraint": 1})", Vantiro::ErrorCode_BadFileFormat, "" },
  };

  // Empty, but it gives the parameterized suite its name. The plain TEST further down uses a name
  // without the ending, because one suite cannot mix TEST and TEST_P.
  class AdjustToolsFindQueryLabelsTest : public testing::TestWithParam<AdjustCase>
  {
  };
}


TEST_P(AdjustToolsFindQueryLabelsTest, RewritesOrRefuses)
{
  const AdjustCase& c = GetParam();
  const Json::Value original = ParseJson(c.query);
  // The function edits its argument in place, so the parsed original is kept to prove that an
  // UNCHANGED row was left alone.
  Json::Value query = original;

  if (c.expectedError == 0 || c.expectedError == UNCHANGED)
  {
    AdjustToolsFindQueryLabels(query, MakeProfile(c.authorizedLabels));
    EXPECT_EQ(c.expectedError == 0 ? ParseJson(c.expected) : original, query) << query.toStyledString();
  }
  else
  {
    try
    {
      AdjustToolsFindQueryLabels(query, MakeProfile(c.authorizedLabels));
      // FAIL() returns from the test and does not throw by default, so the handler below does not
      // swallow it.
      FAIL() << "no refusal, query became " << query.toStyledString();
    }
    catch (Vantiro::VantiroException& e)
    {
      EXPECT_EQ(c.expectedError, e.GetErrorCode());
      EXPECT_TRUE(e.HasDetails());
    }
  }
}

// The generator replaces the running index with the row's name, so a failure reads
// Table/AdjustToolsFindQueryLabelsTest.RewritesOrRefuses/NoneIsRefused.
INSTANTIATE_TEST_SUITE_P(Table, AdjustToolsFindQueryLabelsTest, testing::ValuesIn(ADJUST_CASES),
                         [](const testing::TestParamInfo<AdjustCase>& info) { return std::string(info.param.name); });


// Compares the refusal texts word for word, so a change of wording has to be made here too. The
// user of the loop has the label "a"; the last two rows give a member of the wrong type and expect
// the field to be named.
TEST(AdjustToolsFindQueryLabels, RefusalTextsNameTheRule)
{
  struct
  {
    const char* query;
    const char* details;
  } cases[] = {
    { R"({"Labels": ["a"]})",
      "Auth plugin: unable to transform tools/find query, both 'Labels' and 'LabelsConstraint' must be defined "
      "together if one of them is defined." },
    { R"({"Labels": ["x"], "LabelsConstraint": "All"})",
      "Auth plugin: unable to transform tools/find query with 'All' labels constraint when the user does not have "
      "access to all listed labels." },
    { R"({"Labels": ["x"], "LabelsConstraint": "None"})",
      "Auth plugin: unable to transform tools/find query with 'None' labels constraint when the user only has "
      "authorized_labels." },
    { R"({"Labels": ["x"], "LabelsConstraint": ["Any"]})",
      "String value expected in field: LabelsConstraint" },
    { R"({"Labels": {}, "LabelsConstraint": "Any"})",
      "List of strings expected in field: Labels" },
  };

  for (const auto& c : cases)
  {
    Json::Value query = ParseJson(c.query);
    try
    {
      AdjustToolsFindQueryLabels(query, MakeProfile({ "a" }));
      // Unlike FAIL(), this lets the loop go on to the remaining rows.
      ADD_FAILURE() << c.query;
    }
    catch (Vantiro::VantiroException& e)
    {
      EXPECT_EQ(std::string(c.details), e.GetDetails());
    }
  }

  // Apart from the loop because the user has no labels at all. The query has neither label member,
  // so it gets past the check that they come together and is refused for the empty set.
  Json::Value query = ParseJson("{}");
  try
  {
    AdjustToolsFindQueryLabels(query, MakeProfile({}));
    ADD_FAILURE();
  }
  catch (Vantiro::VantiroException& e)
  {
    EXPECT_EQ(std::string("Auth plugin: unable to call tools/find when the user does not have access to any labels."),
              e.GetDetails());
  }
}


// "StudyInstanceUID" wins over "0020000D", and "0020,000d" wins over both upper-case forms when
// they stand together. The lower-case form without a comma, "0020000d", is not recognized and
// counts as absent.
TEST(GetStudyInstanceUIDFromQuery, TakesTheFirstSpellingInOrder)
{
  struct
  {
    const char* query;
    bool found;
    const char* uid;
  } cases[] = {
    { R"({"Level": "Series"})", false, "" },
    { R"({"Query": {}})", false, "" },
    { R"({"Query": {"PatientID": "p"}})", false, "" },
    { R"({"Query": {"0020000d": "lower"}})", false, "" },
    { R"({"Query": {"StudyInstanceUID": "1.2"}})", true, "1.2" },
    { R"({"Query": {"0020,000d": "1.3"}})", true, "1.3" },
    { R"({"Query": {"0020,000D": "1.4"}})", true, "1.4" },
    { R"({"Query": {"0020000D": "1.5"}})", true, "1.5" },
    { R"({"Query": {"0020000D": "d", "0020,000D": "c", "0020,000d": "b"}})", true, "b" },
    { R"({"Query": {"0020000D": "d", "StudyInstanceUID": "a"}})", true, "a" },
  };

  for (const auto& c : cases)
  {
    // A preset text shows that the output is not even cleared when no UID is found.
    std::string uid = "untouched";
    EXPECT_EQ(c.found, GetStudyInstanceUIDFromQuery(uid, ParseJson(c.query))) << c.query;
    EXPECT_EQ(c.found ? std::string(c.uid) : std::string("untouched"), uid) << c.query;
  }
}
