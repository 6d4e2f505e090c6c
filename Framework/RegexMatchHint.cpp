/*
 * A thread's hints form a stack linked through the objects themselves: construction puts a hint on
 * top and destruction brings back the one below, so hints must end in the reverse order of their
 * creation. Find asks only the top one.
 */
#include "RegexMatchHint.h"

#include <cstring>

namespace Vantiro
{
  namespace
  {
    thread_local const RegexMatchHint* current_ = nullptr;
  }


  RegexMatchHint::RegexMatchHint(const std::string& text, const std::string& expression,
                                 const boost::smatch& match) :
    text_(text),
    expression_(expression),
    match_(match),
    previous_(current_)
  {
    current_ = this;
  }


  RegexMatchHint::~RegexMatchHint()
  {
    current_ = previous_;
  }


  const RegexMatchHint* RegexMatchHint::Current()
  {
    return current_;
  }


  const boost::smatch* RegexMatchHint::Find(const std::string& text, const boost::regex& expression)
  {
    const RegexMatchHint* hint = current_;
    return (hint == nullptr ? nullptr : hint->Get(text, expression));
  }


  const boost::smatch* RegexMatchHint::Get(const std::string& text, const boost::regex& expression) const
  {
    // The address is compared, not the content, because the match holds iterators into that one
    // string. The tests on its two ends refuse a match that covers only part of the text.
    if (&text_ != &text ||
        match_.empty() ||
        !match_[0].matched ||
        match_[0].first != text.begin() ||
        match_[0].second != text.end() ||
        expression.empty() ||
        expression.size() != expression_.size() ||
        memcmp(expression.expression(), expression_.data(), expression_.size()) != 0)
    {
      return nullptr;
    }

    return &match_;
  }
}
