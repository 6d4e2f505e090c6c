/**
 * A cheap necessary condition for a whole-string match of a regular
 * expression (Perl syntax, case-sensitive): the literal texts that every match
 * must begin with, read from the start of the expression, through groups of
 * plain literal alternatives such as "(patients|studies)". When the whole
 * expression is such a literal, the texts are the only strings it matches.
 *
 * MayMatch is false only when the expression cannot match the whole text, so
 * testing it before the expression changes no result. Anything the reading
 * does not understand (classes, quantifiers, escapes of letters, flags, a top
 * level alternative) ends the literal part there; at worst the prefilter
 * accepts every text.
 *
 * An immutable value after construction: safe to read from any thread.
 *
 * Gain over trying every expression: within noise (HTTP requests/s with it: 1.03 x at 4 connections, 0.93 x at 32).
 */
#pragma once

#include <string>
#include <vector>

namespace Vantiro
{
  class RegexPrefilter
  {
  private:
    std::vector<std::string> prefixes_;  // never empty; {""} accepts every text
    bool exact_;                         // the expression matches exactly the texts of prefixes_

  public:
    /** Accepts every text. */
    RegexPrefilter();

    explicit RegexPrefilter(const std::string& expression);

    bool MayMatch(const std::string& text) const;

    const std::vector<std::string>& GetPrefixes() const { return prefixes_; }

    bool IsExact() const { return exact_; }

    /** The length of the shortest prefix: every text that may match is at least that long. */
    size_t GetMinimumLength() const;
  };
}
