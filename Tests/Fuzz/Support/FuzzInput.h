/**
 * Reads a fuzz input as short text lines, so that seeds can be written and
 * reviewed by hand, while any byte string is still a valid input.
 *
 * Each line is a one-character tag, an optional blank, a name, and after the
 * first "=" a value (the whole rest of the line is available too). In names and values, "\n", "\r", "\t" and "\\" stand for
 * a line feed, a carriage return, a tab and a backslash. A line "---" ends the
 * lines: what follows it, unchanged, is the body. Empty lines are skipped.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace VantiroFuzz
{
  struct FuzzLine
  {
    char tag = 0;
    std::string text;   // everything after the tag (and its blank), unescaped
    std::string name;
    std::string value;
    bool hasValue = false;
  };

  class FuzzInput
  {
  private:
    std::vector<FuzzLine> lines_;
    std::string body_;
    bool hasBody_ = false;

  public:
    FuzzInput(const uint8_t* data, size_t size);

    const std::vector<FuzzLine>& GetLines() const { return lines_; }
    const std::string& GetBody() const { return body_; }
    bool HasBody() const { return hasBody_; }

    static std::string Unescape(const std::string& text);
  };

  /** Name/value pairs as the host hands them to the plug-in: two arrays of C strings. */
  class CStringPairs
  {
  private:
    std::vector<std::string> names_;
    std::vector<std::string> values_;
    std::vector<const char*> namePointers_;
    std::vector<const char*> valuePointers_;

  public:
    void Add(const std::string& name, const std::string& value);

    uint32_t GetCount() const { return static_cast<uint32_t>(names_.size()); }
    const char* const* GetNames();
    const char* const* GetValues();
  };
}
