/*
 * Turns one decision record into the JSON line that DecisionLog appends to its file.
 * AppendJsonLine() writes the fields by hand in a fixed order, and its helpers append to the same
 * target string. Free text passes through JSON escaping or, for the request's arguments,
 * percent-encoding, while fixed names and the start identifier are copied as they are. GetWho()
 * and FormatTime() give two values of the line on their own through the same helpers, so they
 * agree with it. The functions share no changing state and only read the record.
 */
#include "DecisionRecord.h"

#include <cctype>
#include <charconv>
#include <ctime>

namespace VantiroPlugins
{
  // AppendJsonLine() copies these texts between quotes without escaping them, so a new one must
  // hold no quote, backslash or control character. A value without a case of its own reads "none".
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
      case DecisionReason_FilteredSearch:
        return "filtered_search";
      default:
        return "none";
    }
  }


  namespace
  {
    /** Who asked, as GetWho() says; false for null. */
    bool GetWhoText(const DecisionRecord& record, std::string_view& who)
    {
      // A named user wins even when the request also carried tokens. The view points into the
      // record or at a literal, so it must not outlive the record.
      if (record.hasUser)
      {
        who = record.user;
      }
      else if (!record.tokensLookedAt)
      {
        // Tokens that were never looked at prove nothing, so the answer is null and not
        // "anonymous". who is left untouched.
        return false;
      }
      else
      {
        who = (record.hasTokens ? "resource token" : "anonymous");
      }
      return true;
    }
  }


  Json::Value DecisionRecord::GetWho() const
  {
    std::string_view who;
    return GetWhoText(*this, who) ? Json::Value(std::string(who)) : Json::Value(Json::nullValue);
  }


  namespace
  {
    /** A byte that a JSON string holds as it is: printable ASCII but '"' and '\\'. */
    bool IsPlain(unsigned char c)
    {
      // Bytes from 0x80 up are not plain, which sends them to the UTF-8 check in AppendJsonBody().
      return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    }


    /** The length of the well-formed UTF-8 sequence at text[i] (no overlong form, no
     *  surrogate, at most U+10FFFF), 0 when there is none. */
    size_t GetUtf8Length(std::string_view text, size_t i)
    {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      size_t length = 0;
      unsigned int minimum = 0;
      unsigned int codePoint = 0;
      // The lead bytes 0xc0 and 0xc1 could only start overlong forms, those above 0xf4 only code
      // points past U+10FFFF, and 0x80 to 0xbf never start a sequence. All of them leave length at
      // 0.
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

      // Checked before the loop, so that a sequence cut off by the end of the text is refused and
      // text[i + k] stays inside the view.
      if (length == 0 ||
          i + length > text.size())
      {
        return 0;
      }

      for (size_t k = 1; k < length; k++)
      {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xc0) != 0x80)
        {
          return 0;
        }
        // Each continuation byte adds six bits: e2 82 ac starts with 0x2, becomes 0x82, then
        // 0x20ac, which is at least 0x800 and so valid with length 3.
        codePoint = (codePoint << 6) | (next & 0x3f);
      }

      // The lead byte alone does not rule these out: e0 80 80 gives 0 (overlong), ed a0 80 gives
      // 0xd800 (a surrogate) and f4 90 80 80 gives 0x110000 (too large).
      const bool valid = (codePoint >= minimum &&
                          codePoint <= 0x10ffff &&
                          !(codePoint >= 0xd800 && codePoint <= 0xdfff));
      return valid ? length : 0;
    }


    /** text inside a JSON string, without its quotes. Not jsoncpp's valueToQuotedString, which
     *  (1.9.5) writes "\xc3\xa9" as \u00e9, 0x7f as it is and "\xc3 " as one \u00e0 (the
     *  space taken into the broken sequence): the lines keep the bytes they always had. */
    void AppendJsonBody(std::string& target, std::string_view text)
    {
      static const char* const HEX = "0123456789abcdef";

      size_t i = 0;
      // Each turn copies a run of plain bytes in one go, then deals with the one byte or sequence
      // that stopped it. Every branch moves i forward, so the loop ends.
      while (i < text.size())
      {
        size_t end = i;
        while (end < text.size() &&
               IsPlain(static_cast<unsigned char>(text[end])))
        {
          end++;
        }
        target.append(text.data() + i, end - i);
        if (end == text.size())
        {
          return;
        }

        i = end;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\')
        {
          target += '\\';
          target += static_cast<char>(c);
          i++;
        }
        else if (c < 0x80)
        {
          // A control character or 0x7f
          target += "\\u00";
          target += HEX[c >> 4];
          target += HEX[c & 15];
          i++;
        }
        else if (const size_t length = GetUtf8Length(text, i))
        {
          target.append(text.data() + i, length);
          i += length;
        }
        else
        {
          target += "\\ufffd";   // for this byte; the next one starts again
          i++;
        }
      }
    }


    /** Percent-encoded: only bytes that a JSON string holds as they are. */
    void AppendUriEscaped(std::string& target, std::string_view text)
    {
      static const char* const HEX = "0123456789ABCDEF";
      for (const char character : text)
      {
        const unsigned char c = static_cast<unsigned char>(character);
        // '&', '=' and '%' are not in this list, so a raw '&' or '=' among the arguments is always
        // a separator: "a b&c" becomes a%20b%26c. The unsigned byte matters, as isalnum() is
        // undefined for negative values.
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


    const char* GetMethodName(VantiroPluginHttpMethod method)
    {
      switch (method)
      {
        case VantiroPluginHttpMethod_Get:
          return "GET";
        case VantiroPluginHttpMethod_Post:
          return "POST";
        case VantiroPluginHttpMethod_Put:
          return "PUT";
        case VantiroPluginHttpMethod_Delete:
          return "DELETE";
        default:
          return "?";
      }
    }
  }


  void DecisionRecord::AppendJsonString(std::string& target, std::string_view text)
  {
    target += '"';
    AppendJsonBody(target, text);
    target += '"';
  }


  namespace
  {
    /** value in decimal, at least width digits (zeros before it). */
    void AppendNumber(std::string& target, long long value, int width)
    {
      char digits[24];
      // A 64-bit value takes at most 20 characters with its sign, so the conversion fits and its
      // error code is not looked at.
      const std::to_chars_result result = std::to_chars(digits, digits + sizeof(digits), value);
      // width is a minimum: 7 with width 3 gets two zeros and gives 007, while a longer number is
      // written in full.
      for (int i = static_cast<int>(result.ptr - digits); i < width; i++)
      {
        target += '0';
      }
      target.append(digits, result.ptr);
    }
  }


  namespace
  {
    /** The time as FormatTime() makes it, appended. */
    void AppendTime(std::string& target, std::chrono::system_clock::time_point time)
    {
      const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
      std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
      int remainder = static_cast<int>(milliseconds % 1000);
      // Division rounds toward zero, so a time before 1970 leaves a negative remainder. For -1 ms,
      // 0 s and -1 become -1 s and 999, which is 23:59:59.999 of the day before.
      if (remainder < 0)
      {
        seconds -= 1;
        remainder += 1000;
      }

      std::tm utc;
      // gmtime_r() fills a local structure, so several threads can format times at once. When it
      // fails, nothing is appended and the "time" field is an empty string.
      if (gmtime_r(&seconds, &utc) == nullptr)
      {
        return;
      }

      // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 give 2024-01. The year is widened
      // before the addition so that it cannot overflow an int.
      AppendNumber(target, static_cast<long long>(utc.tm_year) + 1900, 4);
      target += '-';
      AppendNumber(target, utc.tm_mon + 1, 2);
      target += '-';
      AppendNumber(target, utc.tm_mday, 2);
      target += 'T';
      AppendNumber(target, utc.tm_hour, 2);
      target += ':';
      AppendNumber(target, utc.tm_min, 2);
      target += ':';
      AppendNumber(target, utc.tm_sec, 2);
      target += '.';
      AppendNumber(target, remainder, 3);
      target += 'Z';
    }
  }


  // DecisionLog uses this for its notices of dropped lines, whose times thus look like those of
  // the records.
  std::string DecisionRecord::FormatTime(std::chrono::system_clock::time_point time)
  {
    std::string text;
    AppendTime(text, time);
    return text;
  }


  namespace
  {
    /** ',"name":[...]' for a list that is not empty. */
    void AppendStrings(std::string& target, const char* name, const std::vector<std::string>& items)
    {
      if (items.empty())
      {
        return;
      }

      // The leading comma requires an earlier field in the same object. name is not escaped, so it
      // must be a plain literal.
      target += ",\"";
      target += name;
      target += "\":[";
      for (size_t i = 0; i < items.size(); i++)
      {
        if (i != 0)
        {
          target += ',';
        }
        DecisionRecord::AppendJsonString(target, items[i]);
      }
      target += ']';
    }
  }


  // Appends exactly one line to whatever target holds. Running out of memory can leave part of a
  // line there, which is why DecisionLog::WriteBatch() notes the size before the call and cuts the
  // text back to it.
  void DecisionRecord::AppendJsonLine(std::string& target, std::string_view startId) const
  {
    target += "{\"time\":\"";
    AppendTime(target, time);
    target += "\",\"request\":";
    target += std::to_string(number);
    if (!startId.empty())
    {
      target += ",\"start-id\":\"";
      // Not escaped: DecisionLog passes its hexadecimal digits, and another caller must pass text
      // just as plain.
      target.append(startId.data(), startId.size());
      target += '"';
    }
    target += isRoute ? ",\"kind\":\"route\"" : ",\"kind\":\"filter\"";
    target += ",\"method\":\"";
    target += GetMethodName(method);
    target += "\",\"uri\":\"";
    // Only the body is appended, since the arguments still have to go inside the same quotes:
    // level=Study and limit=10 add ?level=Study&limit=10 before the closing one.
    AppendJsonBody(target, uri);
    for (size_t i = 0; i < arguments.size(); i++)
    {
      target += (i == 0 ? '?' : '&');
      AppendUriEscaped(target, arguments[i].first);
      target += '=';
      AppendUriEscaped(target, arguments[i].second);
    }
    target += '"';

    target += ",\"client\":";
    if (client.empty())
    {
      target += "null";
    }
    else
    {
      AppendJsonString(target, client);
    }

    target += ",\"user\":";
    std::string_view who;
    if (GetWhoText(*this, who))
    {
      AppendJsonString(target, who);
    }
    else
    {
      target += "null";
    }

    target += ",\"resources\":[";
    for (size_t i = 0; i < resources.size(); i++)
    {
      const Resource& resource = resources[i];
      if (i != 0)
      {
        target += ',';
      }
      target += "{\"level\":";
      AppendJsonString(target, resource.level);
      // At the system level vantiroId is written as "uri", and the UID, which has no meaning
      // there, is left out.
      if (resource.level == "system")
      {
        target += ",\"uri\":";
        AppendJsonString(target, resource.vantiroId);
      }
      else
      {
        target += ",\"vantiro-id\":";
        AppendJsonString(target, resource.vantiroId);
        target += ",\"dicom-uid\":";
        AppendJsonString(target, resource.dicomUid);
      }
      target += '}';
    }

    target += "],\"decision\":";
    AppendJsonString(target, decision);
    target += ",\"reason\":\"";
    // routeReason counts only for a route without resources, and is copied unescaped. Otherwise a
    // route without a reason says "route", where a filter says "none".
    if (isRoute && resources.empty() && routeReason != nullptr)
    {
      target += routeReason;
    }
    else
    {
      target += (isRoute && reason == DecisionReason_None) ? "route" : DecisionReasonToString(reason);
    }
    target += '"';

    // The flag decides, not the texts: a rule with an empty pattern is still written, with "" in
    // its place.
    if (hasRule)
    {
      target += ",\"rule\":{\"pattern\":";
      AppendJsonString(target, rulePattern);
      target += ",\"permissions\":";
      AppendJsonString(target, rulePermissions);
      target += '}';
    }

    // Written even when empty, as [], like "resources"; the lists that go through AppendStrings()
    // are left out instead.
    target += ",\"steps\":[";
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
      target += ",\"error\":";
      AppendJsonString(target, error);
    }

    AppendStrings(target, "resource-tokens", resourceTokens);
    if (!createdToken.empty())
    {
      target += ",\"created-token\":";
      AppendJsonString(target, createdToken);
    }
    AppendStrings(target, "granted-labels", grantedLabels);
    AppendStrings(target, "matched-permissions", matchedPermissions);
    // Three cases stay distinct: no field when hasOrigin is false, null when the origin is empty,
    // else its text.
    if (hasOrigin)
    {
      target += ",\"origin\":";
      if (origin.empty())
      {
        target += "null";
      }
      else
      {
        AppendJsonString(target, origin);
      }
    }

    // The line end must come last, as DecisionLog takes text after the last one in the file for an
    // incomplete line and may cut it.
    target += "}\n";
  }
}
