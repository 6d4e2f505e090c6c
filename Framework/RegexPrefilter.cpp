/*
 * Reads an expression from left to right, collecting the texts a whole match can begin with, then
 * tests candidates against them by plain byte comparison. The constructor gives up at once on a
 * top-level alternative; otherwise each literal lengthens all the prefixes and each group
 * multiplies them by its alternatives, until something it cannot read stops it. Stopping early
 * costs only precision, since shorter prefixes let more texts through. For example,
 * "^/(patients|studies)/([^/]+)$" gives "/patients/" and "/studies/", not exact.
 */
#include "RegexPrefilter.h"

#include <algorithm>
#include <cstring>

namespace Vantiro
{
  namespace
  {
    const size_t MAX_PREFIXES = 64;

    bool IsQuantifier(char c)
    {
      return c == '*' || c == '+' || c == '?' || c == '{';
    }

    /** One character that stands for itself at position i: a printable character that is not an
     *  operator, or an operator escaped with "\". Escapes of letters, digits and of "<", ">", "`",
     *  "'" (word and buffer boundaries) are operators. */
    bool ReadLiteral(char& literal, size_t& length, const std::string& expression, size_t i)
    {
      static const char* const OPERATORS = ".[]{}()\\*+?|^$";
      static const char* const ESCAPABLE = "./-_:,;=&%#@!~\"[](){}*+?|^$\\";

      if (i >= expression.size())
      {
        return false;
      }

      const char c = expression[i];
      if (c == '\\')
      {
        // The test for a zero byte is needed because strchr also finds the terminator of its
        // string, so "\" followed by a zero byte would pass for an escaped literal.
        if (i + 1 < expression.size() &&
            expression[i + 1] != '\0' &&
            strchr(ESCAPABLE, expression[i + 1]) != nullptr)
        {
          literal = expression[i + 1];
          length = 2;
          return true;
        }
        return false;
      }
      else if (c >= 0x20 && c <= 0x7e && strchr(OPERATORS, c) == nullptr)
      {
        literal = c;
        length = 1;
        return true;
      }
      else
      {
        return false;
      }
    }

    /** Whether the expression may hold an alternative at its top level (then no prefix holds for all its
     *  matches), or a construct that hides where its groups end. */
    bool MayHaveTopLevelAlternative(const std::string& expression)
    {
      int depth = 0;
      for (size_t i = 0; i < expression.size(); i++)
      {
        const char c = expression[i];
        if (c == '\\')
        {
          if (i + 1 < expression.size() && expression[i + 1] == 'Q')
          {
            return true;  // quoted text up to \E
          }
          // Skips the escaped character, so that "\(" opens no group and "\|" is no alternative.
          i++;
        }
        else if (c == '[')
        {
          size_t j = i + 1;
          if (j < expression.size() && expression[j] == '^')
          {
            j++;
          }
          // A "]" that comes first, or right after "^", belongs to the class and does not close
          // it: the class "[]|]" ends at its second "]".
          if (j < expression.size() && expression[j] == ']')
          {
            j++;
          }
          while (j < expression.size() && expression[j] != ']')
          {
            if (expression[j] == '[' || expression[j] == '\\')
            {
              return true;  // named classes, escapes: not worth reading here
            }
            j++;
          }
          if (j >= expression.size())
          {
            return true;
          }
          i = j;
        }
        else if (c == '(')
        {
          if (i + 1 < expression.size() && expression[i + 1] == '?' &&
              !(i + 2 < expression.size() && expression[i + 2] == ':'))
          {
            return true;  // flags, comments, look-arounds
          }
          depth++;
        }
        else if (c == ')')
        {
          depth--;
        }
        else if (c == '|' && depth <= 0)
        {
          // Inside a group the depth is at least 1 and the "|" is left to the constructor. A depth
          // below zero, after an unbalanced ")", is treated as top level too.
          return true;
        }
      }

      return false;
    }
  }


  RegexPrefilter::RegexPrefilter() :
    prefixes_(1),
    exact_(false)
  {
  }


  RegexPrefilter::RegexPrefilter(const std::string& expression) :
    prefixes_(1),
    exact_(false)
  {
    if (MayHaveTopLevelAlternative(expression))
    {
      // The single empty prefix stays, and every text passes it.
      return;
    }

    const size_t n = expression.size();
    size_t i = 0;

    for (;;)
    {
      if (i == n)
      {
        exact_ = true;
        break;
      }

      const char c = expression[i];
      if (c == '^')
      {
        // At the very start "^" adds no condition to a whole-string match and is skipped. Once a
        // text has been read it ends the literal part.
        if (prefixes_.size() == 1 && prefixes_[0].empty())
        {
          i++;
          continue;
        }
        break;
      }
      else if (c == '$')
      {
        // A whole-string match ends where a final "$" stands
        exact_ = (i + 1 == n);
        break;
      }
      else if (c == '(')
      {
        if (i + 1 < n && expression[i + 1] == '?')
        {
          break;
        }

        // The group is gathered apart from prefixes_ and counts as a whole or not at all: in
        // "/(ab|c.)" the "." discards both alternatives and the prefix stays "/".
        std::vector<std::string> alternatives(1);
        size_t j = i + 1;
        bool literal = true;
        while (j < n && expression[j] != ')')
        {
          if (expression[j] == '|')
          {
            // Starts from an empty text, so "(a|)" yields "a" and "".
            alternatives.emplace_back();
            j++;
            continue;
          }

          char character;
          size_t length;
          if (!ReadLiteral(character, length, expression, j) ||
              (j + length < n && IsQuantifier(expression[j + length])))
          {
            literal = false;
            break;
          }

          alternatives.back() += character;
          j += length;
        }

        // Also stops at a group that is never closed, or that a quantifier may drop or repeat. The
        // limit bounds what MayMatch has to scan: 8 prefixes times 8 alternatives make 64 and are
        // accepted, 8 times 9 make 72 and are not.
        if (!literal ||
            j >= n ||
            (j + 1 < n && IsQuantifier(expression[j + 1])) ||
            prefixes_.size() * alternatives.size() > MAX_PREFIXES)
        {
          break;
        }

        std::vector<std::string> expanded;
        for (const std::string& prefix : prefixes_)
        {
          for (const std::string& alternative : alternatives)
          {
            expanded.push_back(prefix + alternative);
          }
        }

        // Sorting comes first because std::unique removes only equal neighbours: "(|a)(|a)"
        // expands to "", "a", "a", "aa", of which three are kept.
        std::sort(expanded.begin(), expanded.end());
        expanded.erase(std::unique(expanded.begin(), expanded.end()), expanded.end());
        prefixes_.swap(expanded);
        i = j + 1;
      }
      else
      {
        char character;
        size_t length;
        // A quantifier acts on the character just before it, so that character must be left out as
        // well: "ab?" keeps only "a".
        if (!ReadLiteral(character, length, expression, i) ||
            (i + length < n && IsQuantifier(expression[i + length])))
        {
          break;
        }

        for (std::string& prefix : prefixes_)
        {
          prefix += character;
        }
        i += length;
      }
    }
  }


  bool RegexPrefilter::MayMatch(const std::string& text) const
  {
    // Every path of every request meets several of these: the last and the first byte of each
    // prefix are looked at before the others (most prefixes begin with the same "/")
    for (const std::string& prefix : prefixes_)
    {
      const size_t size = prefix.size();
      // Besides refusing texts that are too short, this keeps the byte comparisons below within
      // the text.
      if (size > text.size() ||
          (exact_ && size != text.size()))
      {
        continue;
      }

      // The empty prefix has to be tested first, as size - 1 would wrap around for it.
      if (size == 0 ||
          (prefix[size - 1] == text[size - 1] &&
           prefix[0] == text[0] &&
           memcmp(prefix.data(), text.data(), size) == 0))
      {
        return true;
      }
    }

    return false;
  }


  size_t RegexPrefilter::GetMinimumLength() const
  {
    // Reading the first element relies on prefixes_ never being empty. "(a|bcd)" gives 1.
    size_t shortest = prefixes_[0].size();
    for (const std::string& prefix : prefixes_)
    {
      shortest = std::min(shortest, prefix.size());
    }
    return shortest;
  }
}
