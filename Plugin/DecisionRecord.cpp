/*
 * Holds one access decision as a record and converts it between three shapes: the members
 * themselves, a flat form (a fixed header, then tagged items) and one line of JSON.
 * WriteFlatItems() and ReadFlat() are the two halves of the flat form and must agree on the tags
 * and on the order of the texts within an item. The writing functions take an output pointer,
 * check no room and return the position after what they wrote, so the caller must first reserve
 * what GetFlatItemsSize() or GetJsonLineBound() gives. Whoever adds a field or an item has to
 * change the writer, the reader, Clear() and the matching size function together.
 */
#include "DecisionRecord.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace VantiroPlugins
{
  // These words end up in the JSON line as they stand and are written there without escaping, so
  // they must stay free of quotes, backslashes and control characters.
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
      // Covers DecisionReason_None and also a value outside the list, which can occur because
      // ReadFlat() casts a plain integer to the enumeration.
      default:
        return "none";
    }
  }


  // Stores text and suffix joined as one entry. The texts sit end to end in buffer_ and ends_
  // keeps where each one stops: after Append("ab") and Append("c", "d"), buffer_ is "abcd" and
  // ends_ is {2, 4}.
  void DecisionRecord::TextList::Append(std::string_view text, std::string_view suffix)
  {
    buffer_.append(text.data(), text.size());
    buffer_.append(suffix.data(), suffix.size());
    ends_.push_back(buffer_.size());
  }


  // An entry begins where the one before it ends, so with ends_ {2, 4} index 1 gives the 2 bytes
  // from offset 2. The index is not checked, and the view points into buffer_, so a later Append()
  // may leave it dangling.
  std::string_view DecisionRecord::TextList::operator[](size_t index) const
  {
    const size_t begin = (index == 0 ? 0 : ends_[index - 1]);
    return std::string_view(buffer_.data() + begin, ends_[index] - begin);
  }


  // Hands out the next slot, reusing an element left from earlier use when there is one, so that
  // its strings keep their memory. Such a slot still holds its old texts: the caller must set
  // every field. The reference is good only until the next Add(), which may move the items.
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
    // Goes over items_ rather than the first size_ entries, because slots that are not in use now
    // still hold memory.
    for (const Resource& item : items_)
    {
      capacity += item.level.capacity() + item.vantiroId.capacity() + item.dicomUid.capacity();
    }
    return capacity;
  }


  // Puts every field back to its start value so that one record can be filled again and again;
  // strings are emptied rather than replaced, which normally keeps their memory for the next use.
  void DecisionRecord::Clear()
  {
    time = std::chrono::system_clock::time_point();
    number = 0;
    sameNumberAs = 0;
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
    // Points to an empty literal rather than null; the record does not own this text, it only
    // keeps the address.
    decision = "";
    error.clear();
  }


  // Memory reserved by the texts and lists, not the bytes in use: it does not shrink when the
  // record is cleared, and it leaves out the size of the record object itself.
  size_t DecisionRecord::GetCapacity() const
  {
    return uri.capacity() + arguments.GetCapacity() + client.capacity() + user.capacity() +
      resources.GetCapacity() + rulePattern.capacity() + rulePermissions.capacity() +
      steps.GetCapacity() + error.capacity();
  }


  // The order of the tests matters: a known user wins over a token, and "anonymous" is said only
  // when the tokens were really looked at; before that the answer is null, meaning not known.
  // WriteJsonLine() makes the same choice for its "user" member, so the two must change together.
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
          // Bytes from 0x7f up are left out too, so that PutJsonBody() escapes 0x7f and checks the
          // UTF-8 sequences.
          table[c] = (c >= 0x20 && c < 0x7f && c != '"' && c != '\\');
        }
      }

      bool operator[](unsigned char c) const
      {
        return table[c];
      }
    };

    const PlainBytes IS_PLAIN;

    // The longest that one byte of a text becomes in a JSON string ("\u00XX"), or percent-encoded
    const size_t JSON_EXPANSION = 6;
    const size_t URI_EXPANSION = 3;

    // Bytes of a line besides its texts: member names, punctuation, numbers, the time
    const size_t FIXED_BYTES = 512;
    // A resource needs 44 bytes at most besides its texts: the comma, the braces, three member
    // names and three pairs of quotes.
    const size_t BYTES_PER_RESOURCE = 64;
    // A step takes two quotes and a comma, an argument's name or value one separator, so 4 covers
    // either.
    const size_t BYTES_PER_ITEM = 4;


    /** Whether one of the 8 bytes of word needs more than a copy: below 0x20, '"', '\\',
     *  0x7f or above (the usual bit tricks: a byte below n sets its high bit in word - n * ONES). */
    bool HasSpecialByte(uint64_t word)
    {
      const uint64_t ONES = 0x0101010101010101ull;
      const uint64_t HIGH = 0x8080808080808080ull;
      // The XOR turns a byte equal to the one sought into 0, and (x - 1) & ~x has its high bit set
      // for x = 0: a '"' gives 0x22 ^ 0x22 = 0, then 0xff & 0xff = 0xff.
      const uint64_t quote = word ^ (ONES * '"');
      const uint64_t backslash = word ^ (ONES * '\\');
      const uint64_t deleteByte = word ^ (ONES * 0x7f);
      // A borrow can only start at a byte that is a true hit, so it may mark a wrong byte above
      // that one but never changes the answer for the whole word. The result therefore tells that
      // there is such a byte, not which one. The bare word in the OR catches bytes of 0x80 and
      // above.
      return ((word | ((word - ONES * 0x20) & ~word) |
               ((quote - ONES) & ~quote) |
               ((backslash - ONES) & ~backslash) |
               ((deleteByte - ONES) & ~deleteByte)) & HIGH) != 0;
    }


    char* PutBytes(char* out, const char* data, size_t size)
    {
      if (size != 0)  // an empty text may have no storage at all
      {
        std::memcpy(out, data, size);
      }
      return out + size;
    }


    /** A literal, written without measuring it. */
    template <size_t N>
    char* Put(char* out, const char (&text)[N])
    {
      // N counts the closing zero of the literal, which must not get into the line.
      return PutBytes(out, text, N - 1);
    }


    char* PutText(char* out, const char* text)
    {
      return PutBytes(out, text, std::strlen(text));
    }


    /** text inside a JSON string: at most JSON_EXPANSION bytes per byte. */
    char* PutJsonBody(char* out, std::string_view text)
    {
      static const char* const HEX = "0123456789abcdef";

      const size_t size = text.size();
      size_t i = 0;
      while (i < size)
      {
        // The run of bytes that go as they are, copied at once, looked at 8 at a time first
        size_t end = i;
        // Stops at the first word with a special byte, or when fewer than 8 bytes are left; the
        // byte loop below then finds the exact end of the run.
        while (end + 8 <= size)
        {
          uint64_t word;
          // Copied rather than read through a cast pointer, because the text may start at any
          // address.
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
          out = PutBytes(out, text.data() + i, end - i);
          i = end;
          continue;
        }

        const unsigned char c = static_cast<unsigned char>(text[i]);

        if (c < 0x80)
        {
          if (c == '"' || c == '\\')
          {
            *out++ = '\\';
            *out++ = static_cast<char>(c);
          }
          else
          {
            // A control character or 0x7f (the plain bytes went with the run)
            out = Put(out, "\\u00");
            *out++ = HEX[c >> 4];
            *out++ = HEX[c & 15];
          }
          i++;
          continue;
        }

        // A multi-byte sequence: copied when it is well-formed UTF-8 (no overlong form,
        // no surrogate, at most U+10FFFF), else one U+FFFD for its first byte
        size_t length = 0;
        unsigned int minimum = 0;
        unsigned int codePoint = 0;
        // 0xc0 and 0xc1 could only begin overlong forms and bytes above 0xf4 only code points past
        // U+10FFFF. These, and a stray continuation byte (0x80 to 0xbf), leave length at 0, which
        // makes the sequence invalid.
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

        // The length is checked before the loop reads on, so a sequence cut off by the end of the
        // text is never read past it.
        bool valid = (length != 0 && i + length <= size);
        for (size_t k = 1; valid && k < length; k++)
        {
          const unsigned char next = static_cast<unsigned char>(text[i + k]);
          if ((next & 0xc0) != 0x80)
          {
            valid = false;
          }
          // Each further byte adds 6 bits: for C3 A9 the start is 0x03, and (0x03 << 6) | 0x29
          // gives 0xe9, which is at least 0x80 and so accepted.
          codePoint = (codePoint << 6) | (next & 0x3f);
        }

        // The minimum turns away overlong forms that the first byte alone does not show: E0 80 80
        // decodes to 0, below 0x800.
        if (valid &&
            codePoint >= minimum &&
            codePoint <= 0x10ffff &&
            !(codePoint >= 0xd800 && codePoint <= 0xdfff))
        {
          out = PutBytes(out, text.data() + i, length);
          i += length;
        }
        else
        {
          out = Put(out, "\\ufffd");
          i++;
        }
      }

      return out;
    }


    // Needs room for 2 quotes and JSON_EXPANSION bytes per byte of text.
    char* PutJsonString(char* out, std::string_view text)
    {
      *out++ = '"';
      out = PutJsonBody(out, text);
      *out++ = '"';
      return out;
    }


    /** Percent-encoded: only bytes that a JSON string holds as they are, at most URI_EXPANSION per byte. */
    char* PutUriEscaped(char* out, std::string_view text)
    {
      static const char* const HEX = "0123456789ABCDEF";
      for (const char character : text)
      {
        // The cast comes first because isalnum() is undefined for negative values, which a plain
        // char may have.
        const unsigned char c = static_cast<unsigned char>(character);
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':' || c == ',')
        {
          *out++ = static_cast<char>(c);
        }
        else
        {
          *out++ = '%';
          *out++ = HEX[c >> 4];
          *out++ = HEX[c & 15];
        }
      }

      return out;
    }


    /** UTC with milliseconds (at most 32 bytes). */
    char* PutTime(char* out, std::chrono::system_clock::time_point time)
    {
      const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
      std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
      long remainder = static_cast<long>(milliseconds % 1000);
      // Division rounds towards zero, so a time before 1970 needs a correction: -1 ms gives second
      // 0 and remainder -1, which becomes second -1 and 999, that is 23:59:59.999 of the day
      // before the epoch.
      if (remainder < 0)
      {
        seconds -= 1;
        remainder += 1000;
      }

      // The calendar conversion is made once per second and thread
      thread_local std::time_t cachedSecond = 0;
      thread_local char cachedPrefix[48] = "";
      thread_local size_t cachedLength = 0;

      // A length of 0 marks a cache not yet filled; cachedSecond alone could not tell, since 0 is
      // itself a valid second.
      if (cachedLength == 0 ||
          cachedSecond != seconds)
      {
        std::tm utc;
        if (gmtime_r(&seconds, &utc) == nullptr)
        {
          // Without a calendar date nothing is written, so the "time" member becomes an empty
          // string and the line stays valid JSON.
          return out;
        }

        const int length = std::snprintf(cachedPrefix, sizeof(cachedPrefix), "%04d-%02d-%02dT%02d:%02d:%02d.",
                                         utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                                         utc.tm_hour, utc.tm_min, utc.tm_sec);
        if (length <= 0 ||
            length >= 28)
        {
          return out;  // a year beyond four digits: not written
        }
        cachedLength = static_cast<size_t>(length);
        cachedSecond = seconds;
      }

      out = PutBytes(out, cachedPrefix, cachedLength);
      *out++ = static_cast<char>('0' + remainder / 100);
      *out++ = static_cast<char>('0' + remainder / 10 % 10);
      *out++ = static_cast<char>('0' + remainder % 10);
      *out++ = 'Z';
      return out;
    }
  }


  // Grows target to the worst case, writes in place and cuts it back to the real end. For a text
  // of 3 bytes that is 2 + 6 * 3 = 20 bytes for a start, and 5 remain when nothing needs escaping.
  void DecisionRecord::AppendJsonString(std::string& target, std::string_view text)
  {
    const size_t size = target.size();
    target.resize(size + 2 + JSON_EXPANSION * text.size());
    char* end = PutJsonString(&target[size], text);
    target.resize(end - target.data());
  }


  // An upper limit for what WriteJsonLine() writes, not the exact size. The texts of decision and
  // reason are not measured here: they have to fit in FIXED_BYTES along with the member names.
  size_t DecisionRecord::GetJsonLineBound() const
  {
    size_t texts = uri.size() + client.size() + user.size() + rulePattern.size() + rulePermissions.size() +
      error.size() + steps.GetTextSize();
    for (size_t i = 0; i < resources.size(); i++)
    {
      texts += resources[i].level.size() + resources[i].vantiroId.size() + resources[i].dicomUid.size();
    }

    // Arguments count with the smaller factor because they go through PutUriEscaped(), whose
    // output needs no JSON escaping on top.
    return FIXED_BYTES + JSON_EXPANSION * texts + URI_EXPANSION * arguments.GetTextSize() +
      BYTES_PER_ITEM * (arguments.size() + steps.size()) + BYTES_PER_RESOURCE * resources.size();
  }


  // Writes the whole line with its line feed and no closing zero, and returns its end. The caller
  // must have room for GetJsonLineBound() bytes. Members that do not apply, "rule" and "error",
  // are left out, while the others are present in every line.
  char* DecisionRecord::WriteJsonLine(char* out) const
  {
    static const char* const METHODS[] = { "?", "GET", "POST", "PUT", "DELETE" };

    out = Put(out, "{\"time\":\"");
    out = PutTime(out, time);
    out = Put(out, "\",\"request\":");
    // to_chars() adds no closing zero; 24 bytes are enough for a 64-bit number, which has 20
    // digits at most.
    out = std::to_chars(out, out + 24, number).ptr;
    if (isRoute)
    {
      out = Put(out, ",\"kind\":\"route\"");
    }
    else
    {
      out = Put(out, ",\"kind\":\"filter\"");
    }
    out = Put(out, ",\"method\":\"");
    // The range check comes before the table is indexed, since ReadFlat() takes the method from a
    // plain integer; anything outside 1 to 4 is written as "?".
    out = PutText(out, (method >= 1 && method <= 4) ? METHODS[method] : METHODS[0]);
    out = Put(out, "\",\"uri\":\"");
    out = PutJsonBody(out, uri);
    // Names and values alternate in the list: {"a", "1", "b", "2"} gives ?a=1&b=2. The test on i +
    // 1 leaves out a last name that has no value.
    for (size_t i = 0; i + 1 < arguments.size(); i += 2)
    {
      *out++ = (i == 0 ? '?' : '&');
      out = PutUriEscaped(out, arguments[i]);
      *out++ = '=';
      out = PutUriEscaped(out, arguments[i + 1]);
    }
    *out++ = '"';

    out = Put(out, ",\"client\":");
    if (client.empty())
    {
      out = Put(out, "null");
    }
    else
    {
      out = PutJsonString(out, client);
    }

    out = Put(out, ",\"user\":");
    if (hasUser)
    {
      out = PutJsonString(out, user);
    }
    else if (!tokensLookedAt)
    {
      out = Put(out, "null");
    }
    else if (hasTokens)
    {
      out = Put(out, "\"resource token\"");
    }
    else
    {
      out = Put(out, "\"anonymous\"");
    }

    out = Put(out, ",\"resources\":[");
    for (size_t i = 0; i < resources.size(); i++)
    {
      const Resource& resource = resources[i];
      if (i != 0)
      {
        *out++ = ',';
      }
      out = Put(out, "{\"level\":");
      out = PutJsonString(out, resource.level);
      // For this level vantiroId holds a URI, so it gets another member name and there is no DICOM
      // UID to write.
      if (resource.level == "system")
      {
        out = Put(out, ",\"uri\":");
        out = PutJsonString(out, resource.vantiroId);
      }
      else
      {
        out = Put(out, ",\"vantiro-id\":");
        out = PutJsonString(out, resource.vantiroId);
        out = Put(out, ",\"dicom-uid\":");
        out = PutJsonString(out, resource.dicomUid);
      }
      *out++ = '}';
    }

    out = Put(out, "],\"decision\":");
    // A decision that was never set may be a null pointer and is written as an empty string.
    out = PutJsonString(out, decision == nullptr ? "" : decision);
    out = Put(out, ",\"reason\":\"");
    // A route record without a reason says "route" instead of "none"; a route that does have a
    // reason shows that one.
    out = PutText(out, (isRoute && reason == DecisionReason_None) ? "route" : DecisionReasonToString(reason));
    *out++ = '"';

    if (hasRule)
    {
      out = Put(out, ",\"rule\":{\"pattern\":");
      out = PutJsonString(out, rulePattern);
      out = Put(out, ",\"permissions\":");
      out = PutJsonString(out, rulePermissions);
      *out++ = '}';
    }

    out = Put(out, ",\"steps\":[");
    for (size_t i = 0; i < steps.size(); i++)
    {
      if (i != 0)
      {
        *out++ = ',';
      }
      out = PutJsonString(out, steps[i]);
    }
    *out++ = ']';

    if (!error.empty())
    {
      out = Put(out, ",\"error\":");
      out = PutJsonString(out, error);
    }

    return Put(out, "}\n");
  }


  // Writes a 4-byte length in the machine's own byte order, then the two parts as one text: "ab"
  // and "c" take 4 + 3 = 7 bytes. The reader cannot tell where the suffix began. The length goes
  // through memcpy because out may be at any alignment.
  char* DecisionRecord::PutFlatText(char* out, std::string_view text, std::string_view suffix)
  {
    const uint32_t size = static_cast<uint32_t>(text.size() + suffix.size());
    std::memcpy(out, &size, sizeof(size));
    out = PutBytes(out + sizeof(size), text.data(), text.size());
    return PutBytes(out, suffix.data(), suffix.size());
  }


  namespace
  {
    char* PutFlatItem(char* out, DecisionRecord::FlatTag tag, std::string_view text)
    {
      *out++ = static_cast<char>(tag);
      return DecisionRecord::PutFlatText(out, text);
    }

    // Returns the position after the text. The view points into the flat data itself, without a
    // copy, so it is valid only as long as that data; the length is taken as PutFlatText() wrote
    // it.
    const char* GetFlatText(const char* data, std::string_view& target)
    {
      uint32_t size;
      std::memcpy(&size, data, sizeof(size));
      target = std::string_view(data + sizeof(size), size);
      return data + sizeof(size) + size;
    }

    // Copies the text out, so the result outlives the flat data.
    const char* GetFlatText(const char* data, std::string& target)
    {
      std::string_view text;
      data = GetFlatText(data, text);
      target.assign(text.data(), text.size());
      return data;
    }

    // For items that carry an address instead of the text. It has a meaning only within the same
    // process, and what it points to must still exist, unchanged, when the item is read.
    template <typename T>
    const char* GetFlatAddress(const char* data, const T*& target)
    {
      std::memcpy(&target, data, sizeof(target));
      return data + sizeof(target);
    }
  }


  // The flags say nothing about a rule or an error: for those, the presence of their item is the
  // sign.
  DecisionRecord::FlatHeader DecisionRecord::GetFlatHeader() const
  {
    FlatHeader header;
    header.time = time.time_since_epoch().count();
    header.number = number;
    header.sameNumberAs = sameNumberAs;
    // Only the pointer goes into the header, so the text must live until the record is read back
    // and written out; a string literal does.
    header.decision = decision;
    header.method = static_cast<uint32_t>(method);
    header.reason = static_cast<uint32_t>(reason);
    header.flags = (isRoute ? FlatFlag_Route : 0) | (tokensLookedAt ? FlatFlag_TokensLookedAt : 0) |
      (hasTokens ? FlatFlag_HasTokens : 0) | (hasUser ? FlatFlag_HasUser : 0);
    header.unused = 0;
    return header;
  }


  // Must match WriteFlatItems() item by item. The header is not included.
  size_t DecisionRecord::GetFlatItemsSize() const
  {
    const size_t ITEM = 1 + sizeof(uint32_t);   // tag and length
    const size_t TEXT = sizeof(uint32_t);
    // The 3 items are the uri, the client and the user, which are written even when empty. A pair
    // of arguments is one item with two texts, 5 + 4 = 9 bytes besides the texts, hence the
    // halving: 4 arguments give 4 * 9 / 2 = 18.
    size_t size = 3 * ITEM + uri.size() + client.size() + user.size() +
      arguments.size() * (ITEM + TEXT) / 2 + arguments.GetTextSize() +
      steps.size() * ITEM + steps.GetTextSize();
    if (hasRule)
    {
      size += ITEM + TEXT + rulePattern.size() + rulePermissions.size();
    }
    if (!error.empty())
    {
      size += ITEM + error.size();
    }
    for (size_t i = 0; i < resources.size(); i++)
    {
      size += ITEM + 2 * TEXT + resources[i].level.size() + resources[i].vantiroId.size() + resources[i].dicomUid.size();
    }
    return size;
  }


  // Copies each text in full rather than using the items that hold addresses, so the flat form
  // does not depend on this record's strings afterwards.
  char* DecisionRecord::WriteFlatItems(char* out) const
  {
    out = PutFlatItem(out, FlatTag_Uri, uri);
    for (size_t i = 0; i + 1 < arguments.size(); i += 2)
    {
      // One tag is followed by two texts; the second has a length of its own but no tag, and the
      // reader expects exactly that.
      out = PutFlatItem(out, FlatTag_Argument, arguments[i]);
      out = PutFlatText(out, arguments[i + 1]);
    }
    out = PutFlatItem(out, FlatTag_Client, client);
    out = PutFlatItem(out, FlatTag_User, user);
    for (size_t i = 0; i < resources.size(); i++)
    {
      out = PutFlatItem(out, FlatTag_Resource, resources[i].level);
      out = PutFlatText(out, resources[i].vantiroId);
      out = PutFlatText(out, resources[i].dicomUid);
    }
    if (hasRule)
    {
      out = PutFlatItem(out, FlatTag_Rule, rulePattern);
      out = PutFlatText(out, rulePermissions);
    }
    for (size_t i = 0; i < steps.size(); i++)
    {
      out = PutFlatItem(out, FlatTag_Step, steps[i]);
    }
    if (!error.empty())
    {
      out = PutFlatItem(out, FlatTag_Error, error);
    }
    return out;
  }


  // Replaces all that the record held. size covers the header and the items, so it must be at
  // least sizeof(FlatHeader). Items are applied in the order in which they come: a repeated uri,
  // client, user, rule or error overwrites the earlier one, while arguments, resources and steps
  // add up.
  void DecisionRecord::ReadFlat(const char* data, size_t size)
  {
    const char* const end = data + size;

    FlatHeader header;
    // Copied out because the flat data need not be aligned for the header.
    std::memcpy(&header, data, sizeof(header));
    data += sizeof(header);

    Clear();
    time = std::chrono::system_clock::time_point(std::chrono::system_clock::duration(header.time));
    number = header.number;
    sameNumberAs = header.sameNumberAs;
    decision = header.decision;
    method = static_cast<VantiroPluginHttpMethod>(header.method);
    reason = static_cast<DecisionReason>(header.reason);
    isRoute = (header.flags & FlatFlag_Route) != 0;
    tokensLookedAt = (header.flags & FlatFlag_TokensLookedAt) != 0;
    hasTokens = (header.flags & FlatFlag_HasTokens) != 0;
    hasUser = (header.flags & FlatFlag_HasUser) != 0;

    std::string_view first;
    std::string_view second;
    while (data < end)
    {
      const FlatTag tag = static_cast<FlatTag>(*data++);
      switch (tag)
      {
        case FlatTag_Uri:
          data = GetFlatText(data, uri);
          break;
        case FlatTag_Argument:
          data = GetFlatText(data, first);
          data = GetFlatText(data, second);
          arguments.push_back(first);
          arguments.push_back(second);
          break;
        case FlatTag_Client:
          data = GetFlatText(data, client);
          break;
        case FlatTag_User:
          data = GetFlatText(data, user);
          break;
        // Drops the resources read so far; those that follow in the data start a new list.
        case FlatTag_ClearResources:
          resources.clear();
          break;
        case FlatTag_Resource:
        {
          // Add() may return a slot with old texts, so all three fields are assigned here.
          Resource& resource = resources.Add();
          data = GetFlatText(data, resource.level);
          data = GetFlatText(data, resource.vantiroId);
          data = GetFlatText(data, resource.dicomUid);
          break;
        }
        case FlatTag_Rule:
          hasRule = true;
          data = GetFlatText(data, rulePattern);
          data = GetFlatText(data, rulePermissions);
          break;
        case FlatTag_Step:
          data = GetFlatText(data, first);
          steps.push_back(first);
          break;
        case FlatTag_Error:
          data = GetFlatText(data, error);
          break;
        // The short form of a rule: two addresses of strings, with no lengths. The strings are
        // copied into the record now, and the record does not refer to them later.
        case FlatTag_RuleTexts:
        {
          const std::string* pattern;
          const std::string* permissions;
          data = GetFlatAddress(data, pattern);
          data = GetFlatAddress(data, permissions);
          hasRule = true;
          rulePattern.assign(*pattern);
          rulePermissions.assign(*permissions);
          break;
        }
        case FlatTag_StepWithSuffix:
        {
          const char* suffix;
          data = GetFlatAddress(data, suffix);
          data = GetFlatText(data, first);
          // The suffix is a zero-terminated string known by its address; it is joined to the text
          // here, so the JSON line shows one step.
          steps.Append(first, suffix);
          break;
        }
        case FlatTag_LevelResource:
        {
          // The level takes a single byte in place of its name. The step through unsigned char
          // keeps a value of 0x80 or more from turning negative.
          const AccessLevel level = static_cast<AccessLevel>(static_cast<unsigned char>(*data++));
          Resource& resource = resources.Add();
          resource.level = EnumerationToString(level);
          data = GetFlatText(data, resource.vantiroId);
          if (level == AccessLevel_System)
          {
            // This level has no second text in the data. Reading one would take the bytes of the
            // next item for a length, and the old UID of a reused slot has to go.
            resource.dicomUid.clear();
          }
          else
          {
            data = GetFlatText(data, resource.dicomUid);
          }
          break;
        }
        // An item does not carry its total size, so an unknown tag cannot be stepped over; what
        // was read before it stays in the record.
        default:
          return;  // not written by this version: the rest cannot be read
      }
    }
  }


  void DecisionRecord::AppendJsonLine(std::string& target) const
  {
    const size_t size = target.size();
    target.resize(size + GetJsonLineBound());
    // The address is taken after the resize, which may have moved the string's storage. Earlier
    // lines in target stay as they were.
    char* end = WriteJsonLine(&target[size]);
    target.resize(end - target.data());
  }


  std::string DecisionRecord::FormatTime(std::chrono::system_clock::time_point time)
  {
    std::string text;
    AppendTime(text, time);
    return text;
  }


  void DecisionRecord::AppendTime(std::string& target, std::chrono::system_clock::time_point time)
  {
    char text[48];
    const char* end = PutTime(text, time);
    // Takes the length from the pointer because PutTime() writes no closing zero; when the date
    // cannot be worked out, nothing is appended.
    target.append(text, end - text);
  }
}
