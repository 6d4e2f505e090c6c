/*
 * Pins down how an accessed resource is described: its level parsed from text, the resource object
 * with its level, identifier, DICOM UID and labels, and the key/value arrays of headers and
 * arguments. Most tests walk a table or a short list of inputs and stream the input into the
 * assertion, so that a failure names the case. Refusals are checked by their error code, mostly
 * through RaisedCode, which runs a lambda that must throw. The tests share no state and can run in
 * any order.
 */
#include "Framework/VantiroException.h"
#include "Plugin/Request/AccessLevel.h"
#include "Plugin/Request/AccessedResource.h"
#include "Plugin/Request/AssociativeArray.h"
#include "Tests/Support/ErrorCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace VantiroPlugins;
using Vantiro::VantiroException;
using VantiroTests::RaisedCode;


TEST(AccessLevelTest, ParsesSingularAndPluralWithoutCase)
{
  const struct
  {
    const char* text;
    AccessLevel expected;
  } cases[] = {
    { "patient", AccessLevel_Patient },
    { "Patients", AccessLevel_Patient },
    { "Studies", AccessLevel_Study },
    { "STUDY", AccessLevel_Study },
    { "series", AccessLevel_Series },
    { "SERIES", AccessLevel_Series },
    { "instance", AccessLevel_Instance },
    { "instances", AccessLevel_Instance },
    { "System", AccessLevel_System },
  };

  for (const auto& c : cases)
  {
    EXPECT_EQ(c.expected, StringToAccessLevel(c.text)) << c.text;
  }
}

TEST(AccessLevelTest, RefusesOtherWordsWithLowerCasedDetails)
{
  // Words must match whole and untrimmed: "serie" is refused although "series" is a level, and the
  // two spaces in "level:  study" are the message's own plus the input's leading one.
  const struct
  {
    const char* text;
    const char* details;
  } cases[] = {
    { "serie", "Invalid access level: serie" },
    { "Foo", "Invalid access level: foo" },
    { " study", "Invalid access level:  study" },
    { "study ", "Invalid access level: study " },
    { "", "Invalid access level: " },
  };

  for (const auto& c : cases)
  {
    try
    {
      StringToAccessLevel(c.text);
      // Reached only when the word was accepted; without it, a parser that stopped throwing would
      // pass this test unnoticed.
      ADD_FAILURE() << c.text;
    }
    catch (VantiroException& e)
    {
      EXPECT_EQ(Vantiro::ErrorCode_ParameterOutOfRange, e.GetErrorCode());
      EXPECT_STREQ(c.details, e.GetDetails());
      EXPECT_TRUE(e.HasBeenLogged());
    }
  }
}

TEST(AccessLevelTest, TextFormsAreSingular)
{
  // Plural to level to text gives the singular, so the conversion does not restore the word that
  // was parsed.
  EXPECT_EQ("instance", EnumerationToString(StringToAccessLevel("instances")));
  EXPECT_EQ("study", EnumerationToString(StringToAccessLevel("studies")));
  EXPECT_EQ("patient", EnumerationToString(AccessLevel_Patient));
  EXPECT_EQ("series", EnumerationToString(AccessLevel_Series));
  EXPECT_EQ("system", EnumerationToString(AccessLevel_System));
  // The cast makes a value that must match no level: the conversion has to throw instead of
  // returning a placeholder text.
  EXPECT_EQ(Vantiro::ErrorCode_ParameterOutOfRange,
            RaisedCode([] { EnumerationToString(static_cast<AccessLevel>(5)); }));
}


TEST(AccessedResourceTest, SystemLevelHoldsOnlyAPath)
{
  // The path takes the identifier's place, so GetVantiroId() returns it; asking for the UID is an
  // error at this level, not an empty string.
  const AccessedResource system(AccessLevel_System, "/tools/find", "", {});
  EXPECT_EQ(AccessLevel_System, system.GetLevel());
  EXPECT_EQ("/tools/find", system.GetVantiroId());
  EXPECT_TRUE(system.GetLabels().empty());
  EXPECT_EQ(Vantiro::ErrorCode_BadSequenceOfCalls, RaisedCode([&] { system.GetDicomUid(); }));

  // Labels or a UID at system level are refused by the constructor itself, so no such object ever
  // exists.
  EXPECT_EQ(Vantiro::ErrorCode_ParameterOutOfRange,
            RaisedCode([] { AccessedResource(AccessLevel_System, "/x", "", { "cardio" }); }));
  EXPECT_EQ(Vantiro::ErrorCode_ParameterOutOfRange,
            RaisedCode([] { AccessedResource(AccessLevel_System, "/x", "1.2.3", {}); }));
}

TEST(AccessedResourceTest, BuiltFromResourceTypes)
{
  const struct
  {
    Vantiro::ResourceType type;
    AccessLevel level;
  } cases[] = {
    { Vantiro::ResourceType_Patient, AccessLevel_Patient },
    { Vantiro::ResourceType_Study, AccessLevel_Study },
    { Vantiro::ResourceType_Series, AccessLevel_Series },
    { Vantiro::ResourceType_Instance, AccessLevel_Instance },
  };

  for (const auto& c : cases)
  {
    // The repeated, unordered labels come back as the set {a, b}.
    const AccessedResource resource(c.type, "id", "1.2.3", { "b", "a", "b" });
    EXPECT_EQ(c.level, resource.GetLevel());
    EXPECT_EQ("id", resource.GetVantiroId());
    EXPECT_EQ("1.2.3", resource.GetDicomUid());
    EXPECT_EQ(std::set<std::string>({ "a", "b" }), resource.GetLabels());
  }

  // Values outside the four resource types must throw, not fall through to some level.
  for (int type : { 0, 5, -1 })
  {
    EXPECT_EQ(Vantiro::ErrorCode_ParameterOutOfRange,
              RaisedCode([&] { AccessedResource(static_cast<Vantiro::ResourceType>(type), "id", "", {}); })) << type;
  }
}


TEST(AssociativeArrayTest, CaseInsensitiveHeaders)
{
  const char* keys[] = { "Authorization", "X-Token" };
  const char* values[] = { "Bearer abc", "t" };
  const AssociativeArray headers(2, keys, values, false);

  for (const char* key : { "authorization", "AUTHORIZATION", "Authorization" })
  {
    std::string value;
    EXPECT_TRUE(headers.GetValue(value, key)) << key;
    EXPECT_EQ("Bearer abc", value);
  }

  std::string value;
  EXPECT_TRUE(headers.GetValue(value, "x-token"));
  EXPECT_EQ("t", value);
  // Without case, keys are stored in lower case, so code reading GetMap() directly must look up
  // "x-token", not "X-Token".
  EXPECT_EQ(1u, headers.GetMap().count("x-token"));
}

TEST(AssociativeArrayTest, CaseSensitiveArguments)
{
  const char* keys[] = { "token" };
  const char* values[] = { "v" };
  const AssociativeArray arguments(1, keys, values, true);

  // The preset text shows that a failed lookup leaves the output argument alone.
  std::string value = "untouched";
  EXPECT_FALSE(arguments.GetValue(value, "Token"));
  EXPECT_EQ("untouched", value);
  EXPECT_TRUE(arguments.GetValue(value, "token"));
  EXPECT_EQ("v", value);
}

TEST(AssociativeArrayTest, LastOccurrenceWins)
{
  // Folded to lower case, the three keys become one entry that keeps the last value, "3"; with
  // case they stay three entries, and "token" finds "2".
  const char* keys[] = { "Token", "token", "TOKEN" };
  const char* values[] = { "1", "2", "3" };

  const AssociativeArray insensitive(3, keys, values, false);
  std::string value;
  EXPECT_TRUE(insensitive.GetValue(value, "token"));
  EXPECT_EQ("3", value);
  EXPECT_EQ(1u, insensitive.GetMap().size());

  const AssociativeArray sensitive(3, keys, values, true);
  EXPECT_TRUE(sensitive.GetValue(value, "token"));
  EXPECT_EQ("2", value);
  EXPECT_EQ(3u, sensitive.GetMap().size());
}

TEST(AssociativeArrayTest, EmptyKeyNeverMatches)
{
  // An empty key is never found, even though the array was given one with a value.
  const char* keys[] = { "" };
  const char* values[] = { "hidden" };

  for (bool caseSensitive : { true, false })
  {
    const AssociativeArray array(1, keys, values, caseSensitive);
    std::string value = "untouched";
    EXPECT_FALSE(array.GetValue(value, ""));
    EXPECT_EQ("untouched", value);
  }

  // With a count of 0 the null arrays must not be read.
  const AssociativeArray empty(0, nullptr, nullptr, true);
  std::string value;
  EXPECT_FALSE(empty.GetValue(value, "x"));
}
