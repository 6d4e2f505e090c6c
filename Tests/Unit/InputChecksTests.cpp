#include "Framework/InputChecks.h"

#include <gtest/gtest.h>

using Vantiro::InputChecks;

namespace
{
  struct Case
  {
    const char* text;
    bool dotSegment;     // HasDotSegment
    bool hostId;         // IsHostIdentifier
    bool safeSegment;    // IsSafePathSegment
    bool unreserved;     // IsUnreservedPathSegment
  };

  const Case CASES[] = {
    // text                     dots   hostId safe   unreserved
    { "",                       false, false, false, false },
    { ".",                      true,  false, false, false },
    { "..",                     true,  false, false, false },
    { "...",                    false, false, true,  true  },
    { "%2e%2E",                 true,  false, false, false },
    { "/ui/app/..%2fpatients",  true,  false, false, false },
    { "/a\\..\\b",              true,  false, false, false },
    { "/a/%2e/b",               true,  false, false, false },
    { "/./studies/bbbb0001",    true,  false, false, false },
    { "/app/.%2e/system",       true,  false, false, false },
    { "/ui/app/..%5cpatients",  true,  false, false, false },
    { "/a/%2e%2e%5C%2e%2e%5Cb", true,  false, false, false },
    { "/a/..hidden/app.js",     false, false, false, false },
    { "/ui/app/.../x",          false, false, false, false },
    { "/app/jquery-1.2.min.js", false, false, false, false },
    { "1.2.840.10008.1",        false, false, true,  true  },
    { "bbbb0001-a1",            false, true,  true,  true  },
    { "BBBB0001",               false, false, true,  true  },
    { "viewer-link_2~x",        false, false, true,  true  },
    { "a b",                    false, false, false, false },
    { "a?b",                    false, false, false, false },
    { "a%41",                   false, false, false, false },
    { "a\nb",                   false, false, false, false },
  };
}


TEST(InputChecksTest, EachCheckAcceptsOnlyWhatCannotLeaveItsPlace)
{
  for (const Case& c : CASES)
  {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.dotSegment, InputChecks::HasDotSegment(c.text));
    EXPECT_EQ(c.hostId, InputChecks::IsHostIdentifier(c.text));
    EXPECT_EQ(c.safeSegment, InputChecks::IsSafePathSegment(c.text));
    EXPECT_EQ(c.unreserved, InputChecks::IsUnreservedPathSegment(c.text));
  }

  EXPECT_TRUE(InputChecks::HasLineBreak("a\r\nb"));
  EXPECT_TRUE(InputChecks::HasLineBreak("a\nb"));
  EXPECT_FALSE(InputChecks::HasLineBreak("a\tb"));
}
