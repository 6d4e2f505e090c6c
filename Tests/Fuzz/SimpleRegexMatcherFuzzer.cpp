/**
 * The simple matcher of the permission rules against Boost.Regex, on
 * arbitrary expressions and texts: a site writes its own rules, so the matcher
 * must either give the answer and the groups that Boost.Regex gives, or say
 * that it cannot (not usable, or Unknown). Any other outcome aborts.
 *
 * Input: the expression up to the first line feed, the text after it.
 */

#include "Framework/SimpleRegexMatcher.h"

#include <boost/regex.hpp>

#include <cstdlib>
#include <string>

using Vantiro::SimpleRegexMatcher;

namespace
{
  void Check(bool condition)
  {
    if (!condition)
    {
      abort();
    }
  }
}


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t end = input.find('\n');
  if (end == std::string::npos || end > 200)
  {
    return 0;
  }
  const std::string expression = input.substr(0, end);
  const std::string text = input.substr(end + 1);

  boost::regex compiled;
  try
  {
    compiled.assign(expression);
  }
  catch (const boost::regex_error&)
  {
    return 0;  // refused at start-up: never matched
  }

  const SimpleRegexMatcher matcher(expression);
  if (!matcher.IsUsable())
  {
    return 0;
  }
  Check(matcher.GetGroupsCount() == compiled.mark_count());

  boost::smatch expected;
  bool matches;
  try
  {
    matches = boost::regex_match(text, expected, compiled);
  }
  catch (const std::runtime_error&)
  {
    return 0;  // too complex for Boost.Regex as well
  }

  boost::smatch actual;
  const SimpleRegexMatcher::Result result = matcher.Match(text, actual);
  Check(result == matcher.Match(text));
  if (result == SimpleRegexMatcher::Result_Unknown)
  {
    return 0;
  }

  Check(result == (matches ? SimpleRegexMatcher::Result_Match : SimpleRegexMatcher::Result_NoMatch));
  if (matches)
  {
    Check(expected.size() == actual.size());
    for (size_t i = 0; i < expected.size(); i++)
    {
      Check(expected[i].matched == actual[i].matched);
      Check(expected.position(i) == actual.position(i));
      Check(expected.length(i) == actual.length(i));
    }
    Check(expected.prefix().matched == actual.prefix().matched);
    Check(expected.suffix().matched == actual.suffix().matched);
  }
  return 0;
}
