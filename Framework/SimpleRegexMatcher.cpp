/*
 * Turns a small subset of Perl regular expressions into a tree of nodes, then matches whole
 * strings against it by backtracking. The constructor runs Parser, which either yields a complete
 * tree or leaves the matcher unusable. Match puts a State on its own stack and passes it through
 * Run to MatchSequence, which walks the nodes and recurses where there is a choice. The tree is
 * only read while matching; captures and the step count live in State. Too many steps set its
 * aborted flag, which unwinds the search and turns the answer into Unknown.
 */
#include "SimpleRegexMatcher.h"

#include <cstdint>
#include <bitset>
#include <cstring>

namespace Vantiro
{
  namespace
  {
    // Tries of a run length or an alternative before a match gives up and leaves it to Boost.Regex
    const size_t MAX_STEPS = 4096;

    // Punctuation that a "\" makes literal
    const char* const ESCAPABLE = ".-/[](){}*+?|^$\\";

    // Where char is signed, a non-ASCII byte is negative and fails the lower bound; where it is
    // unsigned, it fails the upper one.
    bool IsPlainLiteral(char c)
    {
      return c >= 0x20 && c <= 0x7e && strchr(".[]{}()\\*+?|^$", c) == nullptr;
    }
  }


  // Recursive descent over the expression. A false from any step abandons the whole parse, so
  // position_ and half-built nodes are not restored. The expression is held by reference and must
  // outlive the parser.
  class SimpleRegexMatcher::Parser
  {
  private:
    const std::string& expression_;
    size_t position_;
    size_t groups_;

    bool AtEnd() const { return position_ >= expression_.size(); }
    // Needs AtEnd() to be false, as no bound is checked here.
    char Peek() const { return expression_[position_]; }

    /** One character class after its "[". */
    bool ParseClass(std::bitset<256>& characters)
    {
      bool negated = false;
      if (!AtEnd() && Peek() == '^')
      {
        negated = true;
        position_++;
      }

      // A "]" right after "[" or "[^" is an ordinary member: "[]a]" holds "]" and "a".
      bool first = true;
      for (;;)
      {
        if (AtEnd())
        {
          return false;
        }

        const char c = Peek();
        if (c == ']' && !first)
        {
          position_++;
          break;
        }

        if (c == '[' || c == '\\' || c < 0x20 || c > 0x7e)
        {
          return false;  // named classes, escapes, control and non-ASCII bytes
        }

        position_++;
        first = false;

        // A "-" makes a range only when something other than "]" follows it: in "[a-f-]" the first
        // one gives a to f, the last one stands for itself.
        if (position_ + 1 < expression_.size() &&
            Peek() == '-' &&
            expression_[position_ + 1] != ']')
        {
          const char last = expression_[position_ + 1];
          if (last == '[' || last == '\\' || last < 0x20 || last > 0x7e || last < c)
          {
            return false;
          }

          for (int i = static_cast<unsigned char>(c); i <= static_cast<unsigned char>(last); i++)
          {
            characters.set(static_cast<size_t>(i));
          }
          position_ += 2;
        }
        else
        {
          characters.set(static_cast<unsigned char>(c));
        }
      }

      // Negation works on all 256 byte values, so "[^/]" also takes newlines and each byte of a
      // multi-byte character.
      if (negated)
      {
        characters.flip();
      }

      return true;
    }

    /** Reads "*", "+" or "?" after an atom; false on a quantifier of another form. */
    bool ParseQuantifier(bool& quantified, size_t& minimum, size_t& maximum)
    {
      quantified = false;
      minimum = 1;
      maximum = 1;

      if (AtEnd())
      {
        return true;
      }

      switch (Peek())
      {
        case '*':
          minimum = 0;
          maximum = SIZE_MAX;
          break;
        case '+':
          minimum = 1;
          maximum = SIZE_MAX;
          break;
        case '?':
          minimum = 0;
          maximum = 1;
          break;
        case '{':
          return false;
        default:
          return true;
      }

      quantified = true;
      position_++;

      // Lazy and possessive forms, and a quantifier of a quantifier
      return AtEnd() || (Peek() != '?' && Peek() != '+' && Peek() != '*' && Peek() != '{');
    }

    /** Nodes up to a "|" or ")" of the enclosing group, or to the end (top level, where a final "$" may stand). */
    bool ParseSequence(Sequence& sequence, bool topLevel)
    {
      for (;;)
      {
        // Inside a group, the end of the expression means that a ")" is missing.
        if (AtEnd())
        {
          return topLevel;
        }

        const char c = Peek();

        // The separator is left for the caller to read. At top level neither may appear, so "a|b"
        // is refused.
        if (c == '|' || c == ')')
        {
          return !topLevel;
        }
        else if (c == '$')
        {
          // Adds no node, since a match has to reach the end of the text anyway.
          position_++;
          return topLevel && AtEnd();
        }
        else if (c == '(')
        {
          position_++;
          if (!AtEnd() && Peek() == '?')
          {
            return false;
          }

          Node group;
          group.kind = Node::Kind_Group;
          // Numbered before its content is parsed: in "((a)b)" the outer group is 1 and the inner
          // 2. The limit keeps each number within the arrays of State.
          group.group = ++groups_;
          if (groups_ > MAX_GROUPS)
          {
            return false;
          }

          for (;;)
          {
            // A nested ParseSequence succeeds only in front of "|" or ")", so the character read
            // below is one of these two.
            group.alternatives.emplace_back();
            if (!ParseSequence(group.alternatives.back(), false) ||
                AtEnd())
            {
              return false;
            }

            const char separator = Peek();
            position_++;
            if (separator == ')')
            {
              break;
            }
          }

          if (!AtEnd() && (Peek() == '*' || Peek() == '+' || Peek() == '?' || Peek() == '{'))
          {
            return false;  // quantified groups
          }

          // Lets matching turn down an alternative by one comparison. "(|/.*)" gives -1 for the
          // empty alternative and 47, the code of "/", for the other. A literal node holds at
          // least one character, so literal[0] exists.
          for (const Sequence& alternative : group.alternatives)
          {
            group.firstBytes.push_back(!alternative.empty() && alternative[0].kind == Node::Kind_Literal ?
                                       static_cast<unsigned char>(alternative[0].literal[0]) : -1);
          }

          sequence.push_back(std::move(group));
          continue;
        }

        // One character or class
        std::bitset<256> characters;
        char literal = 0;
        bool isClass = false;

        if (c == '[')
        {
          position_++;
          if (!ParseClass(characters))
          {
            return false;
          }
          isClass = true;
        }
        else if (c == '.')
        {
          position_++;
          characters.set();
          isClass = true;
        }
        else if (c == '\\')
        {
          // strchr also finds the terminating NUL of ESCAPABLE, so a NUL byte has to be refused
          // explicitly.
          if (position_ + 1 >= expression_.size() ||
              expression_[position_ + 1] == '\0' ||
              strchr(ESCAPABLE, expression_[position_ + 1]) == nullptr)
          {
            return false;
          }
          literal = expression_[position_ + 1];
          position_ += 2;
        }
        else if (IsPlainLiteral(c))
        {
          literal = c;
          position_++;
        }
        else
        {
          return false;  // "^" inside, dangling quantifiers, "]", "}", control and non-ASCII bytes
        }

        bool quantified;
        size_t minimum, maximum;
        if (!ParseQuantifier(quantified, minimum, maximum))
        {
          return false;
        }

        // Unquantified characters join the literal before them; a quantified one needs its own
        // node, as the quantifier binds to it alone. "ab+c" becomes literal "a", a class of "b"
        // with minimum 1, and literal "c".
        if (!isClass && !quantified)
        {
          if (sequence.empty() || sequence.back().kind != Node::Kind_Literal)
          {
            Node node;
            node.kind = Node::Kind_Literal;
            sequence.push_back(std::move(node));
          }
          sequence.back().literal.push_back(literal);
        }
        else
        {
          Node node;
          node.kind = Node::Kind_Class;
          if (!isClass)
          {
            characters.set(static_cast<unsigned char>(literal));
          }
          for (size_t i = 0; i < 256; i++)
          {
            node.characters[i] = characters[i];
          }
          node.minimum = minimum;
          node.maximum = maximum;
          sequence.push_back(std::move(node));
        }
      }
    }

  public:
    explicit Parser(const std::string& expression) :
      expression_(expression),
      position_(0),
      groups_(0)
    {
    }

    bool Parse(Sequence& sequence, size_t& groups)
    {
      // A leading "^" adds nothing to a whole-string match and is skipped.
      if (!expression_.empty() && expression_[0] == '^')
      {
        position_ = 1;
      }

      if (!ParseSequence(sequence, true) ||
          !AtEnd())
      {
        return false;
      }

      groups = groups_;
      return true;
    }
  };


  // The mutable side of one match, over text it does not own. The arrays are indexed by group
  // number, and slot 0 belongs to no group. steps keeps growing across abandoned branches, so it
  // bounds the whole search and not one path.
  struct SimpleRegexMatcher::State
  {
    const char* text;
    size_t size;
    size_t steps = 0;
    bool aborted = false;
    size_t first[MAX_GROUPS + 1];
    size_t second[MAX_GROUPS + 1];
    bool matched[MAX_GROUPS + 1];
  };


  // Needs position <= state.size, or the subtraction wraps. The result may be below the run's
  // minimum, which the callers check.
  size_t SimpleRegexMatcher::LongestRun(const Node& run, size_t position, const State& state)
  {
    const size_t available = state.size - position;
    const size_t limit = (run.maximum < available ? run.maximum : available);

    size_t length = 0;
    while (length < limit &&
           run.characters[static_cast<unsigned char>(state.text[position + length])])
    {
      length++;
    }

    return length;
  }


  /** What follows the end of a group: close it, then go on after it in the enclosing sequence. */
  struct SimpleRegexMatcher::Continuation
  {
    const Sequence* sequence;
    size_t index;          // the node after the group
    size_t group;
    size_t start;          // where the group began
    // The chain lives in the stack frames of the calls that opened the groups and is valid only
    // while they run; null marks the top level.
    const Continuation* next;
  };


  // Matches the nodes from index on, then all that next still holds, so true means that the whole
  // text has matched and not just this sequence. position never passes state.size. On false, the
  // captures are again as they were on entry.
  bool SimpleRegexMatcher::MatchSequence(const Sequence& sequence, size_t index, size_t position,
                                         const Continuation* next, State& state)
  {
    // Literals and single characters advance in this loop; runs and groups try their choices
    // through recursion, in the order of Perl's backtracking
    for (;;)
    {
      if (index == sequence.size())
      {
        if (next == nullptr)
        {
          return position == state.size;
        }

        const size_t group = next->group;
        const size_t oldFirst = state.first[group];
        const size_t oldSecond = state.second[group];
        const bool oldMatched = state.matched[group];

        // Set before the rest is tried, because a success returns straight up without recording
        // anything on the way.
        state.first[group] = next->start;
        state.second[group] = position;
        state.matched[group] = true;

        if (MatchSequence(*next->sequence, next->index, position, next->next, state))
        {
          return true;
        }

        state.first[group] = oldFirst;
        state.second[group] = oldSecond;
        state.matched[group] = oldMatched;
        return false;
      }

      const Node& node = sequence[index];

      if (node.kind == Node::Kind_Literal)
      {
        const size_t length = node.literal.size();
        // The length test guards the reads after it; comparing the first byte alone turns down
        // many mismatches without a call of memcmp.
        if (state.size - position < length ||
            state.text[position] != node.literal[0] ||
            memcmp(state.text + position, node.literal.data(), length) != 0)
        {
          return false;
        }

        index++;
        position += length;
        continue;
      }

      if (node.kind == Node::Kind_Class &&
          node.minimum == 1 &&
          node.maximum == 1)
      {
        if (position == state.size ||
            !node.characters[static_cast<unsigned char>(state.text[position])])
        {
          return false;
        }

        index++;
        position++;
        continue;
      }

      if (node.kind == Node::Kind_Class)
      {
        const size_t run = LongestRun(node, position, state);

        if (run < node.minimum)
        {
          return false;
        }

        // A run that ends the whole expression must reach the end of the text
        if (index + 1 == sequence.size() && next == nullptr)
        {
          // The longest run decides, since a shorter one would leave even more text unmatched.
          return position + run == state.size;
        }

        // Before a literal, only the lengths after which that literal begins can succeed
        const Node* following = (index + 1 < sequence.size() ? &sequence[index + 1] : nullptr);
        const bool literalFollows = (following != nullptr && following->kind == Node::Kind_Literal);
        const char needed = (literalFollows ? following->literal[0] : 0);

        // Longest first, as the quantifiers are greedy. "a*ab" on "aaab" starts with a run of 3,
        // where the next byte is "b" and not the needed "a"; length 2 is followed by "ab" and
        // matches. The exit at the minimum sits inside the loop because an unsigned length would
        // wrap below 0.
        for (size_t length = run; ; length--)
        {
          if (!literalFollows ||
              (position + length < state.size && state.text[position + length] == needed))
          {
            // Lengths passed over by the test above cost no step.
            if (++state.steps > MAX_STEPS)
            {
              state.aborted = true;
              return false;
            }

            if (MatchSequence(sequence, index + 1, position + length, next, state))
            {
              return true;
            }

            // After an abort, false does not mean a mismatch, so shorter lengths are not tried.
            if (state.aborted)
            {
              return false;
            }
          }

          if (length == node.minimum)
          {
            return false;
          }
        }
      }

      // A group: its alternatives in order, each followed by the rest of the expression. An empty
      // alternative, a literal one and the one run of a group are tried here, without going through
      // the alternative's own sequence
      const Continuation after = { &sequence, index + 1, node.group, position, next };
      // At the end of the text, -2 differs from every byte value, so alternatives that need a byte
      // are skipped while those marked -1 are still tried.
      const int nextByte = (position < state.size ? static_cast<unsigned char>(state.text[position]) : -2);

      for (size_t i = 0; i < node.alternatives.size(); i++)
      {
        if (node.firstBytes[i] >= 0 &&
            node.firstBytes[i] != nextByte)
        {
          continue;  // its first literal cannot match here
        }

        if (++state.steps > MAX_STEPS)
        {
          state.aborted = true;
          return false;
        }

        const Sequence& alternative = node.alternatives[i];
        bool matched;

        // Captures an empty range, which counts as matched, unlike a group that was never reached.
        if (alternative.empty())
        {
          matched = MatchCaptured(node.group, position, position, sequence, index + 1, next, state);
        }
        else if (alternative.size() == 1 &&
                 alternative[0].kind == Node::Kind_Literal)
        {
          const std::string& literal = alternative[0].literal;
          matched = (state.size - position >= literal.size() &&
                     memcmp(state.text + position, literal.data(), literal.size()) == 0 &&
                     MatchCaptured(node.group, position, position + literal.size(), sequence, index + 1, next, state));
        }
        else if (alternative.size() == 1 &&
                 alternative[0].kind == Node::Kind_Class &&
                 node.alternatives.size() == 1)
        {
          // Returned as it is, since the group has no other alternative to fall back on.
          return MatchCapturedRun(node.group, alternative[0], position, sequence, index + 1, next, state);
        }
        else
        {
          // The alternative runs as a sequence of its own; at its end, after closes the group and
          // resumes behind it.
          matched = MatchSequence(alternative, 0, position, &after, state);
        }

        if (matched)
        {
          return true;
        }

        if (state.aborted)
        {
          return false;
        }
      }

      return false;
    }
  }


  // Undoing the capture matters when another branch wins later. For "(a|(b)c|bd)" on "bd", the
  // second alternative sets group 2 to [0, 1) and fails at "c"; group 2 must be unmatched again
  // when "bd" succeeds.
  bool SimpleRegexMatcher::MatchCaptured(size_t group, size_t first, size_t second,
                                         const Sequence& sequence, size_t index,
                                         const Continuation* next, State& state)
  {
    const size_t oldFirst = state.first[group];
    const size_t oldSecond = state.second[group];
    const bool oldMatched = state.matched[group];

    state.first[group] = first;
    state.second[group] = second;
    state.matched[group] = true;

    if (MatchSequence(sequence, index, second, next, state))
    {
      return true;
    }

    state.first[group] = oldFirst;
    state.second[group] = oldSecond;
    state.matched[group] = oldMatched;
    return false;
  }


  // For "(.*)/x" on "a/b/x" the longest run is 5. Lengths 5 and 4 are passed over because no "/"
  // follows them; length 3 captures "a/b" and goes on to match "/x".
  bool SimpleRegexMatcher::MatchCapturedRun(size_t group, const Node& run, size_t position,
                                            const Sequence& sequence, size_t index,
                                            const Continuation* next, State& state)
  {
    // As a run of the sequence itself, the group's capture set for each length tried
    const size_t longest = LongestRun(run, position, state);

    if (longest < run.minimum)
    {
      return false;
    }

    // With nothing after the group, only a run up to the end of the text can match.
    if (index == sequence.size() && next == nullptr)
    {
      return (position + longest == state.size &&
              MatchCaptured(group, position, state.size, sequence, index, next, state));
    }

    // When the group is the last node of its sequence, what comes next lies in the continuation
    // and is not looked up, so no length is passed over.
    const Node* following = (index < sequence.size() ? &sequence[index] : nullptr);
    const bool literalFollows = (following != nullptr && following->kind == Node::Kind_Literal);
    const char needed = (literalFollows ? following->literal[0] : 0);

    for (size_t length = longest; ; length--)
    {
      if (!literalFollows ||
          (position + length < state.size && state.text[position + length] == needed))
      {
        // Draws on the same budget as MatchSequence.
        if (++state.steps > MAX_STEPS)
        {
          state.aborted = true;
          return false;
        }

        if (MatchCaptured(group, position, position + length, sequence, index, next, state))
        {
          return true;
        }

        if (state.aborted)
        {
          return false;
        }
      }

      if (length == run.minimum)
      {
        return false;
      }
    }
  }


  SimpleRegexMatcher::SimpleRegexMatcher() :
    usable_(false),
    groups_(0)
  {
  }


  // Parses into locals and swaps only on success, so an expression outside the subset leaves an
  // empty tree and no groups instead of raising.
  SimpleRegexMatcher::SimpleRegexMatcher(const std::string& expression) :
    usable_(false),
    groups_(0)
  {
    Sequence sequence;
    size_t groups = 0;
    Parser parser(expression);
    if (parser.Parse(sequence, groups))
    {
      sequence_.swap(sequence);
      groups_ = groups;
      usable_ = true;
    }
  }


  SimpleRegexMatcher::Result SimpleRegexMatcher::Run(State& state, const std::string& text) const
  {
    if (!usable_)
    {
      return Result_Unknown;
    }

    state.text = text.data();
    state.size = text.size();
    // State leaves these arrays uninitialised, and a capture saves the old values before it sets
    // new ones. groups_ is the highest number in the tree, so nothing beyond it is read.
    for (size_t i = 0; i <= groups_; i++)
    {
      state.matched[i] = false;
      state.first[i] = 0;
      state.second[i] = 0;
    }

    if (MatchSequence(sequence_, 0, 0, nullptr, state))
    {
      return Result_Match;
    }

    // A search that ran out of steps has not shown that there is no match.
    return state.aborted ? Result_Unknown : Result_NoMatch;
  }


  SimpleRegexMatcher::Result SimpleRegexMatcher::Match(const std::string& text) const
  {
    State state;
    return Run(state, text);
  }


  SimpleRegexMatcher::Result SimpleRegexMatcher::Match(const std::string& text, boost::smatch& match) const
  {
    State state;
    const Result result = Run(state, text);

    if (result == Result_Match)
    {
      // As the matcher of Boost.Regex fills its results
      const std::string::const_iterator begin = text.begin();
      const std::string::const_iterator end = text.end();
      // match receives iterators into text, so text must outlive it.
      match.set_size(1 + groups_, begin, end);
      match.set_base(begin);
      // This form of set_first also resets the groups, so it has to precede the loop that fills
      // them.
      match.set_first(begin);

      for (size_t group = 1; group <= groups_; group++)
      {
        // A group that took no part, such as the second one of "(a|(b))" on "a", stays unmatched.
        if (state.matched[group])
        {
          match.set_first(begin + static_cast<std::ptrdiff_t>(state.first[group]), group);
          match.set_second(begin + static_cast<std::ptrdiff_t>(state.second[group]), group, true);
        }
      }

      // Ends the whole match at the end of the text, which leaves the suffix empty.
      match.set_second(end);
    }

    return result;
  }
}
