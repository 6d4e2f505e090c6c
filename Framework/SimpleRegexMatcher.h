/**
 * A whole-string matcher for the simple regular expressions of the rule
 * tables (Perl syntax, case-sensitive, Boost.Regex's default flags), with the
 * answer and the groups that boost::regex_match gives: literal characters,
 * character classes ("[a-f0-9-]", "[^/]", "."), the greedy quantifiers "*",
 * "+" and "?" on one character or class, capturing groups of alternatives
 * ("(studies|series)", "(|/.*)") nested at will, "^" at the start and "$" at
 * the end. It tries the alternatives and run lengths in the order that Perl's
 * backtracking does, so the first whole-string match it finds, and its groups,
 * are the ones Boost.Regex finds.
 *
 * An expression outside that subset (escapes of letters, counted repetitions,
 * lazy quantifiers, "(?", quantified groups, a top-level alternative, anchors
 * elsewhere, non-ASCII bytes) gives a matcher that is not usable; so does a
 * match that would backtrack too much, which answers Unknown: the caller then
 * asks Boost.Regex, which stays the authority.
 *
 * An immutable value after construction: Match may run on any thread.
 */
#pragma once

#include <boost/regex.hpp>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace Vantiro
{
  class SimpleRegexMatcher
  {
  public:
    enum Result
    {
      Result_NoMatch,
      Result_Match,
      Result_Unknown   // not usable, or too much backtracking: ask Boost.Regex
    };

    /** The most groups an expression may have to be usable. */
    static const size_t MAX_GROUPS = 16;

  private:
    struct Node;
    typedef std::vector<Node> Sequence;

    struct Node
    {
      enum Kind
      {
        Kind_Literal,
        Kind_Class,
        Kind_Group
      };

      Kind kind;
      std::string literal;                  // Kind_Literal
      std::array<bool, 256> characters{};   // Kind_Class: by unsigned byte
      size_t minimum = 1;                   // Kind_Class
      size_t maximum = 1;                   // Kind_Class; SIZE_MAX for no bound
      size_t group = 0;                     // Kind_Group: its number (1 for the first "(")
      std::vector<Sequence> alternatives;   // Kind_Group
      std::vector<int> firstBytes;          // Kind_Group: the byte each alternative must begin with, -1 for any
    };

    class Parser;
    struct State;
    struct Continuation;

    bool usable_;
    size_t groups_;
    Sequence sequence_;

    /** How many characters of the class run matches from position, at most its maximum. */
    static size_t LongestRun(const Node& run, size_t position, const State& state);

    static bool MatchSequence(const Sequence& sequence, size_t index, size_t position,
                              const Continuation* next, State& state);

    /** Sets the group to [first, second), then matches the rest from second; restores it on failure. */
    static bool MatchCaptured(size_t group, size_t first, size_t second,
                              const Sequence& sequence, size_t index,
                              const Continuation* next, State& state);

    /** A group made of one run, then the rest. */
    static bool MatchCapturedRun(size_t group, const Node& run, size_t position,
                                 const Sequence& sequence, size_t index,
                                 const Continuation* next, State& state);

    Result Run(State& state, const std::string& text) const;

  public:
    /** Not usable. */
    SimpleRegexMatcher();

    explicit SimpleRegexMatcher(const std::string& expression);

    bool IsUsable() const { return usable_; }

    /** The number of capturing groups. */
    size_t GetGroupsCount() const { return groups_; }

    Result Match(const std::string& text) const;

    /** On Result_Match, match holds what boost::regex_match(text, match, expression) gives
     *  (the whole match, every group, prefix and suffix); otherwise it is left as it was. */
    Result Match(const std::string& text, boost::smatch& match) const;
  };
}
