/*
 * Passes one table of texts through the InputChecks functions for path segments, identifiers and
 * URLs, and compares each result with the expected column. A text goes to every check of the
 * table, including those it was not written for, so a check that becomes too lax for another kind
 * of input shows up as well. Line breaks are tested apart, after the loop.
 */
#include "Framework/InputChecks.h"

#include <gtest/gtest.h>

using Vantiro::InputChecks;

namespace
{
  // One text with its expected results. The rows are initialized by position, so the order of the
  // fields must match the columns of the table.
  struct Case
  {
    const char* text;
    // Both slashes separate segments, and encoded dots and separators count as plain ones:
    // "/a/%2e%2e%5C%2e%2e%5Cb" reads as "/a/..\..\b". Only a whole segment of one or two dots
    // matches, so "..." and "..hidden" do not.
    bool dotSegment;     // HasDotSegment
    // Narrower than the segment checks: "bbbb0001-a1" passes, but "BBBB0001" and the dotted number
    // do not.
    bool hostId;         // IsHostIdentifier
    // Refuses the empty text, separators, spaces, "?" and any "%", so "a%41" fails although it
    // encodes a plain letter.
    bool safeSegment;    // IsSafePathSegment
    // Agrees with safeSegment in every row, so the table does not tell the two checks apart.
    bool unreserved;     // IsUnreservedPathSegment
    bool httpUrl;        // IsHttpUrl
    bool httpsUrl;       // IsHttpsUrl
    bool cleartext;      // IsCleartextToAnotherMachine
  };

  const Case CASES[] = {
    // text                              dots   hostId safe   unres. http   https  cleartext
    { "",                                false, false, false, false, false, false, false },
    { ".",                               true,  false, false, false, false, false, false },
    { "..",                              true,  false, false, false, false, false, false },
    { "...",                             false, false, true,  true,  false, false, false },
    { "%2e%2E",                          true,  false, false, false, false, false, false },
    { "/ui/app/..%2fpatients",           true,  false, false, false, false, false, false },
    { "/a\\..\\b",                       true,  false, false, false, false, false, false },
    { "/a/%2e/b",                        true,  false, false, false, false, false, false },
    { "/./studies/bbbb0001",             true,  false, false, false, false, false, false },
    { "/app/.%2e/system",                true,  false, false, false, false, false, false },
    { "/ui/app/..%5cpatients",           true,  false, false, false, false, false, false },
    { "/a/%2e%2e%5C%2e%2e%5Cb",          true,  false, false, false, false, false, false },
    { "/a/..hidden/app.js",              false, false, false, false, false, false, false },
    { "/ui/app/.../x",                   false, false, false, false, false, false, false },
    { "/app/jquery-1.2.min.js",          false, false, false, false, false, false, false },
    { "1.2.840.10008.1",                 false, false, true,  true,  false, false, false },
    { "bbbb0001-a1",                     false, true,  true,  true,  false, false, false },
    { "BBBB0001",                        false, false, true,  true,  false, false, false },
    { "viewer-link_2~x",                 false, false, true,  true,  false, false, false },
    { "a b",                             false, false, false, false, false, false, false },
    { "a?b",                             false, false, false, false, false, false, false },
    { "a%41",                            false, false, false, false, false, false, false },
    { "a\nb",                            false, false, false, false, false, false, false },
    { "http://auth.example.com/api/",    false, false, false, false, true,  false, true  },
    { "HTTP://auth.example.com/",        false, false, false, false, false, false, true  },
    { "http://10.0.0.5:8000/validate",   false, false, false, false, true,  false, true  },
    { "http://user:pw@auth.example.com", false, false, false, false, true,  false, true  },
    { "http://localhost.example.com/",   false, false, false, false, true,  false, true  },
    { "http://128.0.0.1/",               false, false, false, false, true,  false, true  },
    { "http://127.0.0.1.example.com/",   false, false, false, false, true,  false, true  },
    { "http://[::2]:80/",                false, false, false, false, true,  false, true  },
    { "http://127.0.0.1:8000/validate",  false, false, false, false, true,  false, false },
    { "http://127.1.2.3/",               false, false, false, false, true,  false, false },
    { "http://localhost/",               false, false, false, false, true,  false, false },
    { "http://LocalHost:9/",             false, false, false, false, true,  false, false },
    { "http://[::1]:8000/x",             false, false, false, false, true,  false, false },
    { "http://user:pw@127.0.0.1/x",      false, false, false, false, true,  false, false },
    { "https://auth.example.com/",       false, false, false, false, true,  true,  false },
    { "HTTPS://auth.example.com/",       false, false, false, false, false, false, false },
    { "ftp://host/",                     false, false, false, false, false, false, false },
    { "/tokens/validate",                false, false, false, false, false, false, false },
  };
}


TEST(InputChecksTest, EachCheckAcceptsOnlyWhatCannotLeaveItsPlace)
{
  for (const Case& c : CASES)
  {
    // Adds the text to each failure message, since the expectations below do not name the row.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.dotSegment, InputChecks::HasDotSegment(c.text));
    EXPECT_EQ(c.hostId, InputChecks::IsHostIdentifier(c.text));
    EXPECT_EQ(c.safeSegment, InputChecks::IsSafePathSegment(c.text));
    EXPECT_EQ(c.unreserved, InputChecks::IsUnreservedPathSegment(c.text));
    EXPECT_EQ(c.httpUrl, InputChecks::IsHttpUrl(c.text));
    EXPECT_EQ(c.httpsUrl, InputChecks::IsHttpsUrl(c.text));
    EXPECT_EQ(c.cleartext, InputChecks::IsCleartextToAnotherMachine(c.text));
  }

  // A line feed is enough, with or without a carriage return before it. A tab is a control
  // character too, but does not count.
  EXPECT_TRUE(InputChecks::HasLineBreak("a\r\nb"));
  EXPECT_TRUE(InputChecks::HasLineBreak("a\nb"));
  EXPECT_FALSE(InputChecks::HasLineBreak("a\tb"));
}
