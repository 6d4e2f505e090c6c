/*
 * Helpers for text, JSON and versions that keep nothing between calls: each works on its arguments
 * and locals alone. JSON goes through a jsoncpp reader or writer built anew for each call. A JSON
 * syntax error is logged and returned as false, while a version that cannot be read raises an
 * exception.
 */
#include "Toolbox.h"

#include "Logging.h"
#include "VantiroException.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cctype>
#include <cstdio>
#include <memory>

namespace Vantiro
{
  namespace Toolbox
  {
    void ToUpperCase(std::string& text)
    {
      for (char& c : text)
      {
        // toupper is defined only for EOF and the values of unsigned char, so a negative char,
        // such as a UTF-8 byte, must be converted first.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
    }


    void ToLowerCase(std::string& text)
    {
      for (char& c : text)
      {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
    }


    void ToLowerCase(std::string& result, const std::string& source)
    {
      result = source;
      ToLowerCase(result);
    }


    std::string StripSpaces(const std::string& text)
    {
      size_t first = 0;
      while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first])))
      {
        first++;
      }

      size_t last = text.size();
      // Stopping at first keeps a text of spaces only from being counted back too far: for two
      // spaces, first and last are both 2 and the result is empty.
      while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1])))
      {
        last--;
      }

      return text.substr(first, last - first);
    }


    bool StartsWith(const std::string& text, const std::string& prefix)
    {
      return (text.size() >= prefix.size() &&
              text.compare(0, prefix.size(), prefix) == 0);
    }


    void TokenizeString(std::vector<std::string>& result, const std::string& text, char separator)
    {
      result.clear();

      size_t start = 0;
      for (;;)
      {
        const size_t end = text.find(separator, start);
        if (end == std::string::npos)
        {
          // After a trailing separator start equals text.size(), still a valid position: "a,"
          // gives "a" and then "".
          result.emplace_back(text, start);
          return;
        }

        result.emplace_back(text, start, end - start);
        start = end + 1;
      }
    }


    void SplitString(std::set<std::string>& result, const std::string& text, char separator)
    {
      // The pieces of TokenizeString, but for an empty last one; read in place
      result.clear();

      size_t start = 0;
      for (;;)
      {
        const size_t end = text.find(separator, start);
        if (end == std::string::npos)
        {
          // For "a,,b," the set gets "a", "" and "b": the empty piece in the middle is kept, the
          // one after the last comma is not.
          if (start < text.size())
          {
            result.emplace(text, start);
          }
          return;
        }

        result.emplace(text, start, end - start);
        start = end + 1;
      }
    }


    void JoinStrings(std::string& result, const std::set<std::string>& source, const char* separator)
    {
      result.clear();

      // A flag rather than a test for an empty result, because "" sorts first in the set: "" and
      // "a" joined with "," must give ",a".
      bool first = true;
      for (const std::string& item : source)
      {
        if (!first && separator != nullptr)
        {
          result += separator;
        }

        result += item;
        first = false;
      }
    }


    std::string JoinUri(const std::string& base, const std::string& uri)
    {
      // back() and front() are undefined on an empty string, so this case has to leave first.
      if (base.empty() || uri.empty())
      {
        return base + uri;
      }

      const bool baseSlash = (base.back() == '/');
      const bool uriSlash = (uri.front() == '/');

      if (baseSlash && uriSlash)
      {
        return base + uri.substr(1);
      }
      else if (baseSlash || uriSlash)
      {
        return base + uri;
      }
      else
      {
        return base + "/" + uri;
      }
    }


    bool ReadJson(Json::Value& target, const void* buffer, size_t size)
    {
      Json::CharReaderBuilder builder;
      builder.settings_["collectComments"] = true;
      const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());

      // An empty input may come with a null buffer; the literal gives the parser a valid range of
      // length zero.
      const char* begin = (size == 0 ? "" : reinterpret_cast<const char*>(buffer));
      std::string errors;

      if (reader->parse(begin, begin + size, &target, &errors))
      {
        return true;
      }
      else
      {
        LOG(ERROR) << "Cannot parse JSON: " << errors;
        return false;
      }
    }


    bool ReadJson(Json::Value& target, const std::string& source)
    {
      return ReadJson(target, source.data(), source.size());
    }


    void WriteFastJson(std::string& target, const Json::Value& source)
    {
      Json::StreamWriterBuilder builder;
      builder.settings_["indentation"] = "";

      // Comments collected by ReadJson would end up on the single line and
      // swallow the rest of the document when read back.
      builder.settings_["commentStyle"] = "None";
      target = Json::writeString(builder, source);
    }


    bool IsVersionAbove(const char* version, unsigned int major, unsigned int minor, unsigned int revision)
    {
      if (version == nullptr)
      {
        throw VantiroException(ErrorCode_NullPointer);
      }

      if (std::string(version) == "mainline")
      {
        return true;
      }

      // Each field reads at most four characters, so no number can overflow an int; text after the
      // third is ignored, as in "1.12.3-beta".
      int a = 0;
      int b = 0;
      int c = 0;

      // Three numbers, else two (revision 0), else one (minor and revision 0).
      const int count = sscanf(version, "%4d.%4d.%4d", &a, &b, &c);
      if (count < 1)
      {
        throw VantiroException(ErrorCode_ParameterOutOfRange,
                               std::string("Not a valid version: ") + version, true);
      }

      if (count < 2)
      {
        b = 0;
      }

      if (count < 3)
      {
        c = 0;
      }

      // %d accepts a sign, so "1.-2" gets here; cast to unsigned, -2 would become a huge number
      // and count as newer.
      if (a < 0 || b < 0 || c < 0)
      {
        throw VantiroException(ErrorCode_ParameterOutOfRange,
                               std::string("Not a valid version: ") + version, true);
      }

      const unsigned int ua = static_cast<unsigned int>(a);
      const unsigned int ub = static_cast<unsigned int>(b);
      const unsigned int uc = static_cast<unsigned int>(c);

      // The first part that differs decides: 1.12.3 is above 1.9.7 since 12 > 9, whatever the
      // revisions. With major and minor equal, >= lets the same version pass.
      if (ua != major)
      {
        return ua > major;
      }
      else if (ub != minor)
      {
        return ub > minor;
      }
      else
      {
        return uc >= revision;
      }
    }
  }
}
