/*
 * Compares the credentials of an "Authorization" header with one expected "username:password"
 * string. IsAccepted checks the scheme, decodes the rest with DecodeBase64 and gives the result to
 * ConstantTimeEquals; a failure at any step refuses the request.
 */
#include "BasicAuthChecker.h"

#include <cctype>

namespace VantiroSamples
{
  namespace
  {
    bool ConstantTimeEquals(const std::string& a, const std::string& b)
    {
      // Unequal lengths already set a bit that the loop cannot clear. The loop has no early exit,
      // so its duration does not tell where the first difference lies.
      unsigned char difference = (a.size() == b.size() ? 0 : 1);
      const size_t size = (a.size() < b.size() ? a.size() : b.size());
      for (size_t i = 0; i < size; i++)
      {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
      }
      return difference == 0;
    }

    int DecodeDigit(char c)
    {
      if (c >= 'A' && c <= 'Z') return c - 'A';
      if (c >= 'a' && c <= 'z') return c - 'a' + 26;
      if (c >= '0' && c <= '9') return c - '0' + 52;
      if (c == '+') return 62;
      if (c == '/') return 63;
      return -1;
    }
  }


  BasicAuthChecker::BasicAuthChecker(const std::string& username, const std::string& password) :
    enabled_(true),
    expected_(username + ":" + password)
  {
  }


  bool BasicAuthChecker::DecodeBase64(std::string& target, const std::string& source)
  {
    target.clear();
    if (source.size() % 4 != 0)
    {
      return false;
    }
    for (size_t i = 0; i < source.size(); i += 4)
    {
      int digits[4];
      size_t padding = 0;
      for (size_t j = 0; j < 4; j++)
      {
        const char c = source[i + j];
        // Padding may fill only the last two places of the last group, and nothing but padding may
        // follow it: "QQ==" is valid, "QQ=A" is not.
        if (c == '=' && i + 4 == source.size() && j >= 2)
        {
          digits[j] = 0;
          padding++;
        }
        else if (padding > 0 || (digits[j] = DecodeDigit(c)) < 0)
        {
          return false;
        }
      }
      // Four digits of 6 bits make three bytes: "QWxh" is 16, 22, 49, 33, hence 0x416c61, "Alh"
      // read as bytes 0x41, 0x6c, 0x61. Each '=' drops one byte from the end.
      const unsigned int triple = (digits[0] << 18) | (digits[1] << 12) | (digits[2] << 6) | digits[3];
      target.push_back(static_cast<char>((triple >> 16) & 0xff));
      if (padding < 2)
      {
        target.push_back(static_cast<char>((triple >> 8) & 0xff));
      }
      if (padding < 1)
      {
        target.push_back(static_cast<char>(triple & 0xff));
      }
    }
    return true;
  }


  bool BasicAuthChecker::IsAccepted(const std::string& headerValue) const
  {
    if (!enabled_)
    {
      return true;
    }

    static const std::string scheme = "basic ";
    if (headerValue.size() <= scheme.size())
    {
      return false;
    }
    for (size_t i = 0; i < scheme.size(); i++)
    {
      if (std::tolower(static_cast<unsigned char>(headerValue[i])) != scheme[i])
      {
        return false;
      }
    }

    size_t start = scheme.size();
    while (start < headerValue.size() && headerValue[start] == ' ')
    {
      start++;
    }

    std::string decoded;
    // A failed decoding may leave some bytes in decoded, so it is compared only after success. An
    // empty remainder decodes to "", which never equals expected_ because that holds at least the
    // colon.
    return (DecodeBase64(decoded, headerValue.substr(start)) &&
            ConstantTimeEquals(decoded, expected_));
  }
}
