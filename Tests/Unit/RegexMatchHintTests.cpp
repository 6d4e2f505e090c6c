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
  const std::string copy = text;

  boost::smatch found;
  EXPECT_FALSE(RegexMatchHint::Find(found, text, expression));

  {
    boost::smatch match;
    ASSERT_TRUE(boost::regex_match(text, match, expression));
    const RegexMatchHint hint(text, source, match);

    ASSERT_TRUE(RegexMatchHint::Find(found, text, expression));
    EXPECT_EQ("0a1b", found[2].str());
    EXPECT_FALSE(RegexMatchHint::Find(found, copy, expression));   // equal text, another object
    EXPECT_FALSE(RegexMatchHint::Find(found, text, other));

    bool seenElsewhere = true;
    std::thread([&] { boost::smatch m; seenElsewhere = RegexMatchHint::Find(m, text, expression); }).join();
    EXPECT_FALSE(seenElsewhere);
  }

  EXPECT_FALSE(RegexMatchHint::Find(found, text, expression));

  // A failed match is never handed out
  boost::smatch failed;
  boost::regex_match(text, failed, other);
  const RegexMatchHint hint(text, otherSource, failed);
  EXPECT_FALSE(RegexMatchHint::Find(found, text, other));
}
