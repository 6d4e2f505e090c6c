/*
 * Turns a byte buffer into tagged lines plus an optional body, and keeps name/value pairs as
 * arrays of C strings. The constructor cuts at raw line feeds and at the first "=" before it
 * unescapes the pieces, so an escape cannot create a line or a separator. CStringPairs owns copies
 * and builds its pointer arrays on request.
 */
#include "FuzzInput.h"

namespace VantiroFuzz
{
  // Works in one pass, so an escaped backslash followed by "n" gives a backslash and an "n".
  // Unknown escapes and a final lone backslash are kept as they are.
  std::string FuzzInput::Unescape(const std::string& text)
  {
    std::string result;
    result.reserve(text.size());

    for (size_t i = 0; i < text.size(); i++)
    {
      if (text[i] == '\\' && i + 1 < text.size())
      {
        switch (text[i + 1])
        {
          case 'n':  result.push_back('\n'); i++; continue;
          case 'r':  result.push_back('\r'); i++; continue;
          case 't':  result.push_back('\t'); i++; continue;
          case '\\': result.push_back('\\'); i++; continue;
          default:   break;
        }
      }

      result.push_back(text[i]);
    }

    return result;
  }


  FuzzInput::FuzzInput(const uint8_t* data, size_t size)
  {
    const std::string text(reinterpret_cast<const char*>(data), size);

    size_t start = 0;
    while (start < text.size())
    {
      size_t end = text.find('\n', start);
      if (end == std::string::npos)
      {
        end = text.size();
      }

      std::string line = text.substr(start, end - start);
      // Without a final line feed this is size() + 1, where substr() would throw; hence the test
      // before the body is taken.
      start = end + 1;

      if (line == "---")
      {
        if (start < text.size())
        {
          body_ = text.substr(start);
        }
        hasBody_ = true;
        break;
      }

      if (line.empty())
      {
        continue;
      }

      FuzzLine parsed;
      parsed.tag = line[0];

      size_t from = 1;
      if (from < line.size() && line[from] == ' ')
      {
        from++;
      }

      parsed.text = Unescape(line.substr(from));

      const size_t equal = line.find('=', from);
      if (equal == std::string::npos)
      {
        parsed.name = Unescape(line.substr(from));
      }
      else
      {
        // "h a=b=c" gives the name "a" and the value "b=c".
        parsed.name = Unescape(line.substr(from, equal - from));
        parsed.value = Unescape(line.substr(equal + 1));
        parsed.hasValue = true;
      }

      lines_.push_back(parsed);
    }
  }


  void CStringPairs::Add(const std::string& name, const std::string& value)
  {
    // The host hands out C strings: an embedded NUL ends the text.
    names_.push_back(std::string(name.c_str()));
    values_.push_back(std::string(value.c_str()));
  }


  const char* const* CStringPairs::GetNames()
  {
    // Rebuilt on each call, because Add() can reallocate the strings; the pointers hold until the
    // next Add() or GetNames().
    namePointers_.clear();
    for (const std::string& name : names_)
    {
      namePointers_.push_back(name.c_str());
    }
    return namePointers_.empty() ? nullptr : namePointers_.data();
  }


  const char* const* CStringPairs::GetValues()
  {
    valuePointers_.clear();
    for (const std::string& value : values_)
    {
      valuePointers_.push_back(value.c_str());
    }
    return valuePointers_.empty() ? nullptr : valuePointers_.data();
  }
}
