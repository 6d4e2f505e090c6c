/*
 * Checks how the view finds headers and GET arguments by name, how many of each it reports, and
 * how its array check reacts to null arrays or entries. A table of names is run through both
 * lookups, so one row shows where their matching rules differ. The other tests build the view from
 * a REST request structure and from damaged arrays. Each search goes through one helper, which
 * also checks that the returned flag and the output string agree.
 */
#include "Plugin/Request/HttpRequestView.h"
#include "Framework/VantiroException.h"

#include <gtest/gtest.h>

#include <string>

using VantiroPlugins::HttpRequestView;

namespace
{
  // Both arrays hold the same names, so that a lookup in the wrong array shows
  const char* const KEYS[] = { "Authorization", "token", "TOKEN", "empty", "x-ü" };
  const char* const HEADER_VALUES[] = { "h-auth", "h-token", "h-TOKEN", "", "h-u" };
  const char* const GET_VALUES[] = { "g-auth", "g-token", "g-TOKEN", "", "g-u" };
  const uint32_t COUNT = 5;

  // Stands for "not found". No value array contains this text, so it can't be mistaken for a
  // stored value, not even for the empty one.
  const char* const MISS = "(none)";

  struct LookupCase
  {
    const char* name;
    const char* header;     // LookupHeader, MISS: not found
    const char* argument;   // LookupGetArgument, MISS: not found
  };

  const LookupCase LOOKUP_CASES[] = {
    { "Authorization",  "h-auth",  "g-auth"  },
    { "authorization",  "h-auth",  MISS      },   // headers without case, arguments exactly
    { "token",          "h-TOKEN", "g-token" },   // the last header of the name wins
    { "TOKEN",          "h-TOKEN", "g-TOKEN" },
    { "Token",          "h-TOKEN", MISS      },
    { "empty",          "",        ""        },   // an empty value is found
    { "Auth",           MISS,      MISS      },   // a prefix of a name is another name
    { "Authorization2", MISS,      MISS      },
    { "",               MISS,      MISS      },   // an empty name never matches
    { "x-ü",            "h-u",     "g-u"     },   // bytes outside ASCII compare as they are
    { "X-Ü",            MISS,      MISS      },
  };

  // Presets the output to MISS before searching. A miss must therefore leave the output untouched
  // and a hit must overwrite it: "empty" gives found with "", whereas an unknown name gives not
  // found with "(none)".
  std::string Lookup(bool header, const HttpRequestView& view, const std::string& name)
  {
    std::string value = MISS;
    const bool found = (header ? view.LookupHeader(value, name) : view.LookupGetArgument(value, name));
    EXPECT_EQ(found, value != MISS) << name;
    return value;
  }
}


TEST(HttpRequestViewTest, HeadersMatchWithoutCaseArgumentsExactlyTheLastOccurrenceWinning)
{
  const HttpRequestView view(COUNT, KEYS, HEADER_VALUES, COUNT, KEYS, GET_VALUES);

  for (const LookupCase& c : LOOKUP_CASES)
  {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.header, Lookup(true, view, c.name));
    EXPECT_EQ(c.argument, Lookup(false, view, c.name));
  }
}


TEST(HttpRequestViewTest, ARestRequestGivesItsHeadersAndItsGetArguments)
{
  VantiroPluginHttpRequest request = {};
  request.headersCount = COUNT;
  request.headersKeys = KEYS;
  request.headersValues = HEADER_VALUES;
  // Shorter than the array on purpose: "TOKEN" sits at index 2, so a lookup that ignored the count
  // would find it.
  request.getCount = 2;
  request.getKeys = KEYS;
  request.getValues = GET_VALUES;

  const HttpRequestView view(request);
  EXPECT_EQ(COUNT, view.GetHeadersCount());
  EXPECT_EQ(2u, view.GetArgumentsCount());
  EXPECT_EQ("h-auth", Lookup(true, view, "Authorization"));
  EXPECT_EQ("g-auth", Lookup(false, view, "Authorization"));
  EXPECT_EQ(MISS, Lookup(false, view, "TOKEN"));   // beyond the count
  EXPECT_NO_THROW(view.CheckArrays());
}


TEST(HttpRequestViewTest, MissingArraysOrEntriesNeverMatchAndFailTheCheck)
{
  // Index 0 has a name without a value and index 1 a value without a name, so one pair of arrays
  // covers both kinds of hole.
  const char* const keysWithHole[] = { "token", nullptr };
  const char* const valuesWithHole[] = { nullptr, "v" };

  const HttpRequestView views[] = {
    HttpRequestView(2, nullptr, HEADER_VALUES, 0, nullptr, nullptr),
    HttpRequestView(0, nullptr, nullptr, 2, KEYS, nullptr),
    HttpRequestView(2, keysWithHole, valuesWithHole, 0, nullptr, nullptr),
    HttpRequestView(0, nullptr, nullptr, 2, keysWithHole, valuesWithHole),
  };

  for (const HttpRequestView& view : views)
  {
    // In each view one side has a count of 0 and misses trivially; the damaged side is the one
    // under test.
    EXPECT_EQ(MISS, Lookup(true, view, "token"));
    EXPECT_EQ(MISS, Lookup(false, view, "token"));

    try
    {
      view.CheckArrays();
      ADD_FAILURE() << "a missing array or entry passed the check";
    }
    catch (const Vantiro::VantiroException& e)
    {
      EXPECT_EQ(Vantiro::ErrorCode_NullPointer, e.GetErrorCode());
    }
  }

  // No entries: nothing to be missing
  EXPECT_NO_THROW(HttpRequestView(0, nullptr, nullptr, 0, nullptr, nullptr).CheckArrays());
}
