/*
 * Judges the shape of paths, identifiers and URLs by plain character scans. The two path-segment
 * checks share one template and differ only in the character test they pass to it. The dot-segment
 * search cuts a path at its separators and hands the pieces to a helper, while the cleartext check
 * first isolates a URL's host and then compares it with the loopback forms. Only the slash
 * collapsing produces new text; the rest answer yes or no, matching escapes as written instead of
 * decoding the text.
 */
#include "InputChecks.h"

#include "Toolbox.h"

#include <algorithm>
#include <cstring>

namespace Vantiro
{
  namespace
  {
    /** Not empty, not a dot segment, and every character allowed. */
    template <typename Allowed>
    bool IsSegmentOf(const std::string& text, Allowed allowed)
    {
      // The dot names need their own test because a character test may allow ".", as the
      // unreserved one does; ".." would then pass character by character.
      if (text.empty() ||
          text == "." ||
          text == "..")
      {
        return false;
      }

      for (char c : text)
      {
        if (!allowed(c))
        {
          return false;
        }
      }

      return true;
    }


    // Requires position to be below uri.size(). On success, length is the number of characters to
    // step over: 1 for a plain separator, 3 for an escaped one; otherwise it is left alone.
    bool StartsWithSeparator(const std::string& uri, size_t position, size_t& length)
    {
      if (uri[position] == '/' || uri[position] == '\\')
      {
        length = 1;
        return true;
      }
      else if (uri[position] == '%' &&
               position + 2 < uri.size() &&
               ((uri[position + 1] == '2' && (uri[position + 2] == 'f' || uri[position + 2] == 'F')) ||
                (uri[position + 1] == '5' && (uri[position + 2] == 'c' || uri[position + 2] == 'C'))))
      {
        length = 3;
        return true;
      }
      else
      {
        return false;
      }
    }


    /** Whether uri[begin, end) is a dot segment; read in place, since every request's path goes through here. */
    bool IsDotSegment(const std::string& uri, size_t begin, size_t end)
    {
      // Counts the dots of a segment made only of "." and "%2e" (any case)
      size_t dots = 0;
      size_t i = begin;
      while (i < end)
      {
        if (uri[i] == '.')
        {
          i += 1;
        }
        else if (uri[i] == '%' &&
                 i + 2 < end &&
                 uri[i + 1] == '2' &&
                 (uri[i + 2] == 'e' || uri[i + 2] == 'E'))
        {
          i += 3;
        }
        else
        {
          return false;
        }

        dots++;
        if (dots > 2)
        {
          return false;
        }
      }

      // An empty segment counts 0 dots and is refused, while "%2e." counts 2 and matches.
      return dots == 1 || dots == 2;
    }


    // Takes a copy because the text is lowered in place. IPv6 must come in brackets and in one of
    // the two listed spellings; other spellings count as not loopback.
    bool IsLoopbackHost(std::string host)
    {
      Toolbox::ToLowerCase(host);
      if (host == "localhost" ||
          host == "[::1]" ||
          host == "[0:0:0:0:0:0:0:1]")
      {
        return true;
      }

      // 127.0.0.0/8 in dotted decimal: four numbers of at most three digits
      if (host.compare(0, 4, "127.") != 0)
      {
        return false;
      }

      unsigned int parts = 2;  // "127" and the number being read
      unsigned int digits = 0;
      for (size_t i = 4; i < host.size(); i++)
      {
        if (host[i] == '.')
        {
          if (digits == 0)
          {
            return false;
          }
          parts++;
          digits = 0;
        }
        else if (host[i] >= '0' && host[i] <= '9' && digits < 3)
        {
          digits++;
        }
        else
        {
          return false;
        }
      }

      return (parts == 4 && digits > 0);
    }
  }


  // The uri must not point into target, which is overwritten while uri is still being read.
  // "/a//b///c" gives "/a/b/c".
  bool InputChecks::CollapseEmptySegments(std::string& target, const char* uri)
  {
    const char* doubled = strstr(uri, "//");
    if (doubled == nullptr)
    {
      return false;
    }

    target.assign(uri, doubled - uri);
    for (const char* c = doubled; *c != '\0'; c++)
    {
      // The empty test protects back() when uri itself begins with "//".
      if (*c != '/' || target.empty() || target.back() != '/')
      {
        target.push_back(*c);
      }
    }

    return true;
  }


  bool InputChecks::HasDotSegment(const std::string& uri)
  {
    // Every request's path comes here: one without a dot and without an escape has no dot segment
    if (memchr(uri.data(), '.', uri.size()) == nullptr &&
        memchr(uri.data(), '%', uri.size()) == nullptr)
    {
      return false;
    }

    // In "/a/%2e%2E%2fb", the separator found at 9 closes the segment [3, 9), which counts as two
    // dots.
    size_t start = 0;
    size_t i = 0;
    while (i < uri.size())
    {
      size_t length = 0;
      if (StartsWithSeparator(uri, i, length))
      {
        if (IsDotSegment(uri, start, i))
        {
          return true;
        }
        i += length;
        start = i;
      }
      else
      {
        i += 1;
      }
    }

    // The last segment has no separator after it, so the loop never tests it.
    return IsDotSegment(uri, start, uri.size());
  }


  bool InputChecks::IsHostIdentifier(const std::string& id)
  {
    if (id.empty())
    {
      return false;
    }

    for (char c : id)
    {
      if (!((c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == '-'))
      {
        return false;
      }
    }

    return true;
  }


  bool InputChecks::IsSafePathSegment(const std::string& segment)
  {
    return IsSegmentOf(segment, [](char c) {
      // Where char is signed, bytes from 0x80 up are negative and would fall under the 0x20 bound;
      // the cast lets them pass.
      const unsigned char u = static_cast<unsigned char>(c);
      return !(u <= 0x20 || u == 0x7f ||
               c == '/' || c == '\\' || c == '?' || c == '#' || c == '%');
    });
  }


  bool InputChecks::IsUnreservedPathSegment(const std::string& text)
  {
    return IsSegmentOf(text, [](char c) {
      return ((c >= 'a' && c <= 'z') ||
              (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '~');
    });
  }


  bool InputChecks::HasLineBreak(const std::string& text)
  {
    return text.find_first_of("\r\n") != std::string::npos;
  }


  bool InputChecks::IsHttpUrl(const std::string& url)
  {
    return (url.compare(0, 7, "http://") == 0 ||
            IsHttpsUrl(url));
  }


  bool InputChecks::IsHttpsUrl(const std::string& url)
  {
    return url.compare(0, 8, "https://") == 0;
  }


  bool InputChecks::IsCleartextToAnotherMachine(const std::string& url)
  {
    std::string scheme = url.substr(0, 7);
    Toolbox::ToLowerCase(scheme);
    if (scheme != "http://")
    {
      return false;
    }

    const size_t start = 7;
    // Cutting the authority first keeps an "@" or ":" in the path or query from being taken for
    // part of it.
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    std::string authority = url.substr(start, end - start);

    const size_t at = authority.rfind('@');
    if (at != std::string::npos)
    {
      authority = authority.substr(at + 1);
    }

    std::string host;
    if (!authority.empty() && authority[0] == '[')
    {
      // An IPv6 address contains colons, so it ends at its bracket, not at the port's colon:
      // "[::1]:80" gives "[::1]". Without a closing bracket the whole text is kept, matches no
      // loopback form and yields true.
      const size_t closing = authority.find(']');
      host = (closing == std::string::npos ? authority : authority.substr(0, closing + 1));
    }
    else
    {
      host = authority.substr(0, authority.find(':'));
    }

    return !IsLoopbackHost(host);
  }
}
