/*
 * Splits a token at its two dots and decodes the first two parts into JSON objects; of the third,
 * the signature, only the characters are checked. The order of the guards matters: HasShape
 * ensures that both dots exist before Parse computes offsets from them, and IsBase64Url runs
 * before cjose decodes.
 */
#include "CompactJws.h"

#include "ProviderDocuments.h"

#include <cjose/base64.h>
#include <cjose/util.h>

namespace VantiroPlugins
{
  namespace
  {
    bool IsBase64UrlCharacter(char c)
    {
      return ((c >= 'A' && c <= 'Z') ||
              (c >= 'a' && c <= 'z') ||
              (c >= '0' && c <= '9') ||
              c == '-' || c == '_');
    }
  }


  bool CompactJws::HasShape(const std::string& token)
  {
    size_t dots = 0;
    for (char c : token)
    {
      if (c == '.')
      {
        dots++;
      }
      else if (!IsBase64UrlCharacter(c))
      {
        return false;
      }
    }

    return dots == 2;
  }


  bool CompactJws::IsBase64Url(const char* text, size_t size)
  {
    // Four characters carry three bytes. Two or three left over still give one or two bytes, but a
    // single one holds just 6 bits: size 6 passes, size 5 does not.
    if (size == 0 ||
        size % 4 == 1)
    {
      return false;
    }

    for (size_t i = 0; i < size; i++)
    {
      if (!IsBase64UrlCharacter(text[i]))
      {
        return false;
      }
    }

    return true;
  }


  bool CompactJws::DecodeBase64Url(std::string& target, const char* text, size_t size)
  {
    uint8_t* output = nullptr;
    size_t length = 0;
    cjose_err error;

    if (!IsBase64Url(text, size) ||
        !cjose_base64url_decode(text, size, &output, &length, &error))
    {
      return false;
    }

    target.assign(reinterpret_cast<const char*>(output), length);
    // cjose allocated the buffer, so its own deallocator must free it.
    cjose_get_dealloc()(output);
    return true;
  }


  bool CompactJws::Parse(CompactJws& target, const std::string& token)
  {
    if (!HasShape(token))
    {
      return false;
    }

    const size_t first = token.find('.');
    const size_t second = token.find('.', first + 1);

    std::string header, payload;
    // For "aaaa.bbbb.cc" the dots are at 4 and 9, so the payload starts at 5 and has 9 - 4 - 1 = 4
    // characters.
    return (DecodeBase64Url(header, token.data(), first) &&
            DecodeBase64Url(payload, token.data() + first + 1, second - first - 1) &&
            ProviderDocuments::ParseObject(target.header, header.data(), header.size()) &&
            ProviderDocuments::ParseObject(target.payload, payload.data(), payload.size()));
  }
}
