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


  const boost::smatch* RegexMatchHint::Find(const std::string& text, const boost::regex& expression)
  {
    const RegexMatchHint* hint = current_;
    if (hint == nullptr ||
        &hint->text_ != &text ||
        hint->match_.empty() ||
        !hint->match_[0].matched ||
        hint->match_[0].first != text.begin() ||
        hint->match_[0].second != text.end() ||
        expression.empty() ||
        expression.size() != hint->expression_.size() ||
        memcmp(expression.expression(), hint->expression_.data(), hint->expression_.size()) != 0)
    {
      return nullptr;
    }

    return &hint->match_;
  }
}
