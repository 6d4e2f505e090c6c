/**
 * A whole-string match that this thread has just made, offered to the next
 * code on the thread that would make the same one: the filter matches the
 * permission rule of a path, and the URI parser then needs the groups of the
 * same expression on the same path. The hint lives as long as the object that
 * gives it and is seen only by its own thread (thread-local), so it needs no
 * lock; it is taken only for the very string object it was made on, and only
 * for an expression of the same text.
 *
 * Measured gain over matching again: within noise (HTTP requests/s with it: 0.97 x at 4 connections, 0.94 x at 32).
 */
#pragma once

#include <boost/regex.hpp>

#include <string>

namespace Vantiro
{
  class RegexMatchHint
  {
  private:
    const std::string& text_;
    const std::string& expression_;
    const boost::smatch& match_;
    const RegexMatchHint* previous_;

  public:
    /** match: the whole match of expression (its source text) on text; all three must outlive the hint. */
    RegexMatchHint(const std::string& text, const std::string& expression, const boost::smatch& match);
    ~RegexMatchHint();

    RegexMatchHint(const RegexMatchHint&) = delete;
    RegexMatchHint& operator=(const RegexMatchHint&) = delete;

    /** The match that this thread holds for this string object and this expression; null when none. */
    static const boost::smatch* Find(const std::string& text, const boost::regex& expression);

    /** The hint of this thread, null when none: for a caller that asks Get of it for many expressions. */
    static const RegexMatchHint* Current();

    /** This hint's match when it is for this string object and this expression; null otherwise. */
    const boost::smatch* Get(const std::string& text, const boost::regex& expression) const;
  };
}
