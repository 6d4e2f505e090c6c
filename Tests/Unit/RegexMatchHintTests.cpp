/*
 * Checks a scoped hint that lets later code reuse a regex match already made. Constructing a
 * RegexMatchHint offers the match, and the static Find() looks it up by string object and
 * expression. It is found only on the same thread and until the hint is destroyed.
 */
#include "Framework/RegexMatchHint.h"

#include <gtest/gtest.h>

#include <thread>

using Vantiro::RegexMatchHint;

TEST(RegexMatchHint, IsTakenOnlyForTheSameStringObjectAndExpressionWhileItLasts)
{
  const std::string text = "/studies/0a1b";
  const std::string source = "^/(patients|studies)/([a-f0-9-]+)(|/.*)$";
  const boost::regex expression(source);
  const std::string otherSource = "^/(series)/([a-f0-9-]+)$";
  const boost::regex other(otherSource);
  // A boost::smatch holds iterators into its string, so equal characters in another object must
  // not find it.
  const std::string copy = text;

  EXPECT_EQ(nullptr, RegexMatchHint::Find(text, expression));

  {
    boost::smatch match;
    ASSERT_TRUE(boost::regex_match(text, match, expression));
    const RegexMatchHint hint(text, source, match);

    const boost::smatch* found = RegexMatchHint::Find(text, expression);
    ASSERT_NE(nullptr, found);
    EXPECT_EQ("0a1b", (*found)[2].str());
    EXPECT_EQ(nullptr, RegexMatchHint::Find(copy, expression));   // equal text, another object
    EXPECT_EQ(nullptr, RegexMatchHint::Find(text, other));

    // Starts as true, so the check fails unless the thread stores its answer.
    bool seenElsewhere = true;
    std::thread([&] { seenElsewhere = (RegexMatchHint::Find(text, expression) != nullptr); }).join();
    EXPECT_FALSE(seenElsewhere);
  }

  EXPECT_EQ(nullptr, RegexMatchHint::Find(text, expression));

  // A failed match is never handed out
  boost::smatch failed;
  boost::regex_match(text, failed, other);
  const RegexMatchHint hint(text, otherSource, failed);
  EXPECT_EQ(nullptr, RegexMatchHint::Find(text, other));
}
