/**
 * The escaping of control characters in text that becomes a log line (the
 * plug-in's log and the dev host's console): "\n", "\r" and "\t", "\xHH" for
 * the other bytes 0x00-0x1f and 0x7f, "\u0080" to "\u009f" for the UTF-8
 * forms of the C1 controls (NEL, CSI, ...). Everything else, backslashes and
 * other UTF-8 included, is kept as is, so text taken from a request or an
 * answer can neither start a line of its own nor steer the terminal that
 * shows it. Written in this header only, so that the dev host, which does
 * not link the plug-in, uses the same function; pure, any thread.
 */
#pragma once

#include <string>

namespace Vantiro
{
  class ControlCharacters
  {
  private:
    static bool IsC0OrDelete(unsigned char c)
    {
      return c < 0x20 || c == 0x7f;
    }

    // The UTF-8 form of U+0080 to U+009F is 0xc2 followed by 0x80 to 0x9f.
    static bool IsC1At(const std::string& text, size_t i)
    {
      return (static_cast<unsigned char>(text[i]) == 0xc2 &&
              i + 1 < text.size() &&
              static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(text[i + 1]) <= 0x9f);
    }

  public:
    static bool NeedsEscape(const std::string& text)
    {
      // Every line goes through here: a pass without branches over all the bytes (which the
      // compiler vectorises) finds the lines that may hold a control character, then the bytes
      // are looked at one by one only for those (0xc2 also begins many characters that are not C1).
      const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
      const size_t size = text.size();

      unsigned char suspect = 0;
      for (size_t i = 0; i < size; i++)
      {
        suspect |= static_cast<unsigned char>((bytes[i] < 0x20) | (bytes[i] == 0x7f) | (bytes[i] == 0xc2));
      }

      if (suspect == 0)
      {
        return false;
      }

      for (size_t i = 0; i < size; i++)
      {
        if (IsC0OrDelete(bytes[i]) ||
            IsC1At(text, i))
        {
          return true;
        }
      }
      return false;
    }

    static std::string Escape(const std::string& text)
    {
      // Log lines of every decision go through here: no copy when nothing is to be escaped.
      if (!NeedsEscape(text))
      {
        return text;
      }

      static const char HEX[] = "0123456789abcdef";

      std::string escaped;
      escaped.reserve(text.size() + 16);

      for (size_t i = 0; i < text.size(); i++)
      {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n')
        {
          escaped += "\\n";
        }
        else if (c == '\r')
        {
          escaped += "\\r";
        }
        else if (c == '\t')
        {
          escaped += "\\t";
        }
        else if (IsC0OrDelete(c))
        {
          escaped += "\\x";
          escaped += HEX[c >> 4];
          escaped += HEX[c & 0x0f];
        }
        else if (IsC1At(text, i))
        {
          const unsigned char code = static_cast<unsigned char>(text[i + 1]);
          escaped += "\\u00";
          escaped += HEX[code >> 4];
          escaped += HEX[code & 0x0f];
          i++;
        }
        else
        {
          escaped += static_cast<char>(c);
        }
      }

      return escaped;
    }
  };
}
