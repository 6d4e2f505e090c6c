#include "DecisionRecord.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace VantiroPlugins
{
  const char* DecisionReasonToString(DecisionReason reason)
  {
    switch (reason)
    {
      case DecisionReason_DotSegment:
        return "dot_segment";
      case DecisionReason_UncheckedPath:
        return "unchecked_path";
      case DecisionReason_ConflictingArgument:
        return "conflicting_argument";
      case DecisionReason_InconsistentHierarchy:
        return "inconsistent_hierarchy";
      case DecisionReason_NoRule:
        return "no_rule";
      case DecisionReason_AnonymousPermission:
        return "anonymous_permission";
      case DecisionReason_UserPermission:
        return "user_permission";
      case DecisionReason_Labels:
        return "labels";
      case DecisionReason_ListOfResources:
        return "list_of_resources";
      case DecisionReason_BodyAddressedRoute:
        return "body_addressed_route";
      case DecisionReason_ResourceTokens:
        return "resource_tokens";
      case DecisionReason_UnparsedUri:
        return "unparsed_uri";
      case DecisionReason_Error:
        return "error";
      default:
        return "none";
    }
  }


  void DecisionRecord::TextList::Append(std::string_view text, std::string_view suffix)
  {
    buffer_.append(text.data(), text.size());
    buffer_.append(suffix.data(), suffix.size());
    ends_.push_back(buffer_.size());
  }


  std::string_view DecisionRecord::TextList::operator[](size_t index) const
  {
    const size_t begin = (index == 0 ? 0 : ends_[index - 1]);
    return std::string_view(buffer_.data() + begin, ends_[index] - begin);
  }


  DecisionRecord::Resource& DecisionRecord::ResourceList::Add()
  {
    if (size_ == items_.size())
    {
      items_.emplace_back();
    }

    return items_[size_++];
  }


  size_t DecisionRecord::ResourceList::GetCapacity() const
  {
    size_t capacity = items_.capacity() * sizeof(Resource);
    for (const Resource& item : items_)
    {
      capacity += item.level.capacity() + item.vantiroId.capacity() + item.dicomUid.capacity();
    }
    return capacity;
  }


  void DecisionRecord::Clear()
  {
    time = std::chrono::system_clock::time_point();
    number = 0;
    isRoute = false;
    method = VantiroPluginHttpMethod_Get;
    uri.clear();
    arguments.clear();
    client.clear();
    tokensLookedAt = false;
    hasTokens = false;
    hasUser = false;
    user.clear();
    resources.clear();
    hasRule = false;
    rulePattern.clear();
    rulePermissions.clear();
    steps.clear();
    reason = DecisionReason_None;
    decision = "";
    error.clear();
  }


  size_t DecisionRecord::GetCapacity() const
  {
    return uri.capacity() + arguments.GetCapacity() + client.capacity() + user.capacity() +
      resources.GetCapacity() + rulePattern.capacity() + rulePermissions.capacity() +
      steps.GetCapacity() + error.capacity();
  }


  Json::Value DecisionRecord::GetWho() const
  {
    if (hasUser)
    {
      return user;
    }
    else if (!tokensLookedAt)
    {
      return Json::nullValue;
    }
    else if (hasTokens)
    {
      return "resource token";
    }
    else
    {
      return "anonymous";
    }
  }


  namespace
  {
    // The bytes that a JSON string holds as they are: printable ASCII but '"' and '\\'
    struct PlainBytes
    {
      bool table[256];

      PlainBytes()
      {
        for (int c = 0; c < 256; c++)
        {
          table[c] = (c >= 0x20 && c < 0x7f && c != '"' && c != '\\');
        }
      }

      bool operator[](unsigned char c) const
      {
        return table[c];
      }
    };

    const PlainBytes IS_PLAIN;


    /** Whether one of the 8 bytes of word needs more than a copy: below 0x20, '"', '\\',
     *  0x7f or above (the usual bit tricks: a byte below n sets its high bit in word - n * ONES). */
    bool HasSpecialByte(uint64_t word)
    {
      const uint64_t ONES = 0x0101010101010101ull;
      const uint64_t HIGH = 0x8080808080808080ull;
      const uint64_t quote = word ^ (ONES * '"');
      const uint64_t backslash = word ^ (ONES * '\\');
      const uint64_t deleteByte = word ^ (ONES * 0x7f);
      return ((word | ((word - ONES * 0x20) & ~word) |
               ((quote - ONES) & ~quote) |
               ((backslash - ONES) & ~backslash) |
               ((deleteByte - ONES) & ~deleteByte)) & HIGH) != 0;
    }


    void AppendJsonStringBody(std::string& target, std::string_view text)
    {
      static const char* const HEX = "0123456789abcdef";

      const size_t size = text.size();
      size_t i = 0;
      while (i < size)
      {
        // The run of bytes that go as they are, appended at once, looked at 8 at a time first
        size_t end = i;
        while (end + 8 <= size)
        {
          uint64_t word;
          std::memcpy(&word, text.data() + end, sizeof(word));
          if (HasSpecialByte(word))
          {
            break;
          }
          end += 8;
        }

        while (end < size &&
               IS_PLAIN[static_cast<unsigned char>(text[end])])
        {
          end++;
        }

        if (end > i)
        {
          target.append(text.data() + i, end - i);
          i = end;
          continue;
        }

        const unsigned char c = static_cast<unsigned char>(text[i]);

        if (c < 0x80)
        {
          if (c == '"' || c == '\\')
          {
            target += '\\';
            target += static_cast<char>(c);
          }
          else if (c < 0x20 || c == 0x7f)
          {
            target += "\\u00";
            target += HEX[c >> 4];
            target += HEX[c & 15];
          }
          else
          {
            target += static_cast<char>(c);
          }
          i++;
          continue;
        }

        // A multi-byte sequence: copied when it is well-formed UTF-8 (no overlong form,
        // no surrogate, at most U+10FFFF), else one U+FFFD for its first byte
        size_t length = 0;
        unsigned int minimum = 0;
        unsigned int codePoint = 0;
        if (c >= 0xc2 && c <= 0xdf)
        {
          length = 2;
          minimum = 0x80;
          codePoint = c & 0x1f;
        }
        else if (c >= 0xe0 && c <= 0xef)
        {
          length = 3;
          minimum = 0x800;
          codePoint = c & 0x0f;
        }
        else if (c >= 0xf0 && c <= 0xf4)
        {
          length = 4;
          minimum = 0x10000;
          codePoint = c & 0x07;
        }

        bool valid = (length != 0 && i + length <= size);
        for (size_t k = 1; valid && k < length; k++)
        {
          const unsigned char next = static_cast<unsigned char>(text[i + k]);
          if ((next & 0xc0) != 0x80)
          {
            valid = false;
          }
          codePoint = (codePoint << 6) | (next & 0x3f);
        }

        if (valid &&
            codePoint >= minimum &&
            codePoint <= 0x10ffff &&
            !(codePoint >= 0xd800 && codePoint <= 0xdfff))
        {
          target.append(text.data() + i, length);
          i += length;
        }
        else
        {
          target += "\\ufffd";
          i++;
        }
      }
    }


    /** Percent-encoded: the result holds only bytes that a JSON string holds as they are. */
    void AppendUriEscaped(std::string& target, std::string_view text)
    {
      static const char* const HEX = "0123456789ABCDEF";
      for (const char character : text)
      {
        const unsigned char c = static_cast<unsigned char>(character);
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':' || c == ',')
        {
          target += static_cast<char>(c);
        }
        else
        {
          target += '%';
          target += HEX[c >> 4];
          target += HEX[c & 15];
        }
      }
    }
  }


  namespace
  {
    /** A literal, appended without measuring it. */
    template <size_t N>
    void Put(std::string& target, const char (&text)[N])
    {
      target.append(text, N - 1);
    }
  }


  void DecisionRecord::AppendJsonString(std::string& target, std::string_view text)
  {
    target += '"';
    AppendJsonStringBody(target, text);
    target += '"';
  }


  void DecisionRecord::AppendJsonLine(std::string& target) const
  {
    static const char* const METHODS[] = { "?", "GET", "POST", "PUT", "DELETE" };

    char number[24];
    const std::to_chars_result printed = std::to_chars(number, number + sizeof(number), this->number);

    Put(target, "{\"time\":\"");
    AppendTime(target, time);
    Put(target, "\",\"request\":");
    target.append(number, printed.ptr - number);
    if (isRoute)
    {
      Put(target, ",\"kind\":\"route\"");
    }
    else
    {
      Put(target, ",\"kind\":\"filter\"");
    }
    Put(target, ",\"method\":\"");
    target += (method >= 1 && method <= 4) ? METHODS[method] : METHODS[0];
    Put(target, "\",\"uri\":\"");
    AppendJsonStringBody(target, uri);
    for (size_t i = 0; i + 1 < arguments.size(); i += 2)
    {
      target += (i == 0 ? '?' : '&');
      AppendUriEscaped(target, arguments[i]);
      target += '=';
      AppendUriEscaped(target, arguments[i + 1]);
    }
    target += '"';

    Put(target, ",\"client\":");
    if (client.empty())
    {
      Put(target, "null");
    }
    else
    {
      AppendJsonString(target, client);
    }

    Put(target, ",\"user\":");
    if (hasUser)
    {
      AppendJsonString(target, user);
    }
    else if (!tokensLookedAt)
    {
      Put(target, "null");
    }
    else
    {
      if (hasTokens)
      {
        Put(target, "\"resource token\"");
      }
      else
      {
        Put(target, "\"anonymous\"");
      }
    }

    Put(target, ",\"resources\":[");
    for (size_t i = 0; i < resources.size(); i++)
    {
      const Resource& resource = resources[i];
      if (i == 0)
      {
        Put(target, "{\"level\":");
      }
      else
      {
        Put(target, ",{\"level\":");
      }
      AppendJsonString(target, resource.level);
      if (resource.level == "system")
      {
        Put(target, ",\"uri\":");
        AppendJsonString(target, resource.vantiroId);
      }
      else
      {
        Put(target, ",\"vantiro-id\":");
        AppendJsonString(target, resource.vantiroId);
        Put(target, ",\"dicom-uid\":");
        AppendJsonString(target, resource.dicomUid);
      }
      target += '}';
    }

    Put(target, "],\"decision\":");
    AppendJsonString(target, decision == nullptr ? "" : decision);
    Put(target, ",\"reason\":\"");
    target += (isRoute && reason == DecisionReason_None) ? "route" : DecisionReasonToString(reason);
    target += '"';

    if (hasRule)
    {
      Put(target, ",\"rule\":{\"pattern\":");
      AppendJsonString(target, rulePattern);
      Put(target, ",\"permissions\":");
      AppendJsonString(target, rulePermissions);
      target += '}';
    }

    Put(target, ",\"steps\":[");
    for (size_t i = 0; i < steps.size(); i++)
    {
      if (i != 0)
      {
        target += ',';
      }
      AppendJsonString(target, steps[i]);
    }
    target += ']';

    if (!error.empty())
    {
      Put(target, ",\"error\":");
      AppendJsonString(target, error);
    }

    Put(target, "}\n");
  }


  std::string DecisionRecord::FormatTime(std::chrono::system_clock::time_point time)
  {
    std::string text;
    AppendTime(text, time);
    return text;
  }


  void DecisionRecord::AppendTime(std::string& target, std::chrono::system_clock::time_point time)
  {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    long remainder = static_cast<long>(milliseconds % 1000);
    if (remainder < 0)
    {
      seconds -= 1;
      remainder += 1000;
    }

    // The calendar conversion is made once per second and thread
    thread_local std::time_t cachedSecond = 0;
    thread_local char cachedPrefix[48] = "";

    if (cachedPrefix[0] == '\0' ||
        cachedSecond != seconds)
    {
      std::tm utc;
      if (gmtime_r(&seconds, &utc) == nullptr)
      {
        return;
      }

      std::snprintf(cachedPrefix, sizeof(cachedPrefix), "%04d-%02d-%02dT%02d:%02d:%02d.",
                    utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
      cachedSecond = seconds;
    }

    const char fraction[] = {
      static_cast<char>('0' + remainder / 100),
      static_cast<char>('0' + remainder / 10 % 10),
      static_cast<char>('0' + remainder % 10),
      'Z'
    };
    target += cachedPrefix;
    target.append(fraction, sizeof(fraction));
  }
}
