#include "InputChecks.h"

namespace Vantiro
{
  namespace
  {
    /** Not empty, not a dot segment, and every character allowed. */
    template <typename Allowed>
    bool IsSegmentOf(const std::string& text, Allowed allowed)
    {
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


    bool IsDotSegment(const std::string& segment)
    {
      // Counts the dots of a segment made only of "." and "%2e" (any case)
      size_t dots = 0;
      size_t i = 0;
      while (i < segment.size())
      {
        if (segment[i] == '.')
        {
          i += 1;
        }
        else if (segment[i] == '%' &&
                 i + 2 < segment.size() &&
                 segment[i + 1] == '2' &&
                 (segment[i + 2] == 'e' || segment[i + 2] == 'E'))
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

      return dots == 1 || dots == 2;
    }
  }


  bool InputChecks::HasDotSegment(const std::string& uri)
  {
    size_t start = 0;
    size_t i = 0;
    while (i < uri.size())
    {
      size_t length = 0;
      if (StartsWithSeparator(uri, i, length))
      {
        if (IsDotSegment(uri.substr(start, i - start)))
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

    return IsDotSegment(uri.substr(start));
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
}
