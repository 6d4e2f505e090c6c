/*
 * Answers REST requests from a DicomStore without going through a network. Handle() drops the
 * query string, splits the path into segments and picks a handler by their number and first word:
 * system information, tools, a whole level, or one resource with its labels. The handlers call the
 * store and wrap what it returns with the Make...Answer() helpers, so refusals are ordinary
 * answers with a JSON body rather than exceptions. The object holds only a reference to the store,
 * which must outlive it, and the two callbacks.
 */
#include "BuiltinRestApi.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cctype>
#include <memory>
#include <stdexcept>

namespace HostStandIn
{
  namespace
  {
    // Replaces each "%" followed by two hexadecimal digits with that byte: in "a%20b" the "%" at
    // index 1 takes "20", appends a space and moves on to "b". An incomplete or malformed sequence
    // is copied unchanged, and "+" stays "+".
    std::string UrlDecode(const std::string& text)
    {
      std::string result;
      for (size_t i = 0; i < text.size(); i++)
      {
        // The casts matter because isxdigit() is undefined for negative values, which a plain char
        // can hold for bytes above 127.
        if (text[i] == '%' && i + 2 < text.size() &&
            isxdigit(static_cast<unsigned char>(text[i + 1])) && isxdigit(static_cast<unsigned char>(text[i + 2])))
        {
          result += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
          i += 2;
        }
        else
        {
          result += text[i];
        }
      }
      return result;
    }

    // Empty segments are kept, so a trailing slash counts: "/a/b" gives "a" and "b", "/a/" gives
    // "a" and "". A path without a leading "/" gives no segment, which Handle() answers as an
    // unknown resource.
    std::vector<std::string> SplitPath(const std::string& path)
    {
      std::vector<std::string> segments;
      if (path.empty() || path[0] != '/')
      {
        return segments;
      }
      size_t start = 1;
      for (;;)
      {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
        {
          segments.push_back(path.substr(start));
          break;
        }
        segments.push_back(path.substr(start, slash - start));
        start = slash + 1;
      }
      return segments;
    }

    std::string WriteJson(const Json::Value& value)
    {
      Json::StreamWriterBuilder builder;
      builder["indentation"] = "   ";
      return Json::writeString(builder, value);
    }

    // The parser's own message is dropped; callers learn only whether the text could be parsed.
    bool ParseJson(Json::Value& target, const std::string& text)
    {
      Json::CharReaderBuilder builder;
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      std::string errors;
      return reader->parse(text.data(), text.data() + text.size(), &target, &errors);
    }

    std::string Trim(const std::string& text)
    {
      const char* spaces = " \t\r\n";
      size_t first = text.find_first_not_of(spaces);
      if (first == std::string::npos)
      {
        return std::string();
      }
      size_t last = text.find_last_not_of(spaces);
      return text.substr(first, last - first + 1);
    }

    // The plug-in error code and the HTTP status are separate fields: NotAllowed() and
    // UnknownResource() share one code and differ only in the status, 405 or 404. The status is
    // repeated in the body.
    BuiltinAnswer MakeError(VantiroPluginErrorCode code, int status, const std::string& message)
    {
      BuiltinAnswer answer;
      answer.code = code;
      answer.status = status;
      Json::Value body(Json::objectValue);
      body["HttpStatus"] = status;
      body["Message"] = message;
      answer.body = WriteJson(body);
      return answer;
    }

    // Code, status and MIME type keep the defaults of BuiltinAnswer.
    BuiltinAnswer MakeJsonAnswer(const Json::Value& value)
    {
      BuiltinAnswer answer;
      answer.body = WriteJson(value);
      return answer;
    }

    BuiltinAnswer MakeEmptyAnswer()
    {
      BuiltinAnswer answer;
      answer.mimeType = "text/plain";
      return answer;
    }

    Json::Value ToJsonArray(const std::vector<std::string>& items)
    {
      // Starting from an array value makes an empty list come out as [] instead of null.
      Json::Value result(Json::arrayValue);
      for (const std::string& item : items)
      {
        result.append(item);
      }
      return result;
    }

    // The elements come out in the set's ascending order.
    Json::Value ToJsonArray(const std::set<std::string>& items)
    {
      return ToJsonArray(std::vector<std::string>(items.begin(), items.end()));
    }

    BuiltinAnswer NotAllowed()
    {
      return MakeError(VantiroPluginErrorCode_UnknownResource, 405, "Method not allowed");
    }

    BuiltinAnswer UnknownResource()
    {
      return MakeError(VantiroPluginErrorCode_UnknownResource, 404, "Unknown resource");
    }

    // The argument may come in the parsed list or still be in the URI, so both are searched. Its
    // value is not looked at: "expand=false" counts as well.
    bool HasExpandArgument(const std::string& uri, const Pairs& getArguments)
    {
      for (const auto& argument : getArguments)
      {
        if (argument.first == "expand")
        {
          return true;
        }
      }

      const size_t question = uri.find('?');
      if (question == std::string::npos)
      {
        return false;
      }
      // The added "&" at both ends let one search match whole names only: "a=1&expand" becomes
      // "&a=1&expand&" and matches, while "&expanded&" does not.
      const std::string query = "&" + uri.substr(question + 1) + "&";
      return query.find("&expand&") != std::string::npos || query.find("&expand=") != std::string::npos;
    }
  }


  BuiltinRestApi::BuiltinRestApi(DicomStore& store, VersionSource version, DeletionListener onDeleted) :
    store_(store),
    version_(std::move(version)),
    onDeleted_(std::move(onDeleted))
  {
  }


  BuiltinAnswer BuiltinRestApi::Handle(VantiroPluginHttpMethod method, const std::string& uri,
                                       const std::string& body, const Pairs& getArguments) const
  {
    // Without a "?", find() returns npos and substr() keeps the whole URI.
    const std::vector<std::string> segments = SplitPath(uri.substr(0, uri.find('?')));

    if (segments.size() == 1 && segments[0] == "system")
    {
      if (method != VantiroPluginHttpMethod_Get)
      {
        return NotAllowed();
      }
      Json::Value system(Json::objectValue);
      system["Name"] = "Vantiro";
      // An empty version callback is allowed and reports "mainline".
      system["Version"] = version_ ? version_() : std::string("mainline");
      return MakeJsonAnswer(system);
    }

    // This test must come before the level lookup, which would otherwise take "tools" for a level
    // word.
    if (segments.size() == 2 && segments[0] == "tools")
    {
      return HandleTools(method, segments[1], body);
    }

    Level level;
    if (segments.empty() || !DicomStore::ParseLevelWord(level, segments[0]))
    {
      return UnknownResource();
    }

    if (segments.size() == 1)
    {
      return HandleLevel(method, level, uri, getArguments);
    }

    return HandleResource(method, level, segments);
  }


  BuiltinAnswer BuiltinRestApi::HandleTools(VantiroPluginHttpMethod method, const std::string& tool,
                                            const std::string& body) const
  {
    if (tool == "labels")
    {
      if (method != VantiroPluginHttpMethod_Get)
      {
        return NotAllowed();
      }
      return MakeJsonAnswer(ToJsonArray(store_.GetAllLabels()));
    }

    if (tool == "lookup")
    {
      if (method != VantiroPluginHttpMethod_Post)
      {
        return NotAllowed();
      }
      // The array is indexed by the Level value, so its order must follow that enumeration.
      static const char* const types[4] = { "Patient", "Study", "Series", "Instance" };
      // The body is the bare identifier, not JSON; trimming lets it end with a line break.
      const std::string uid = Trim(body);
      Json::Value result(Json::arrayValue);
      // All four levels are searched, so one identifier can yield several items, patients first.
      for (int level = Level_Patient; level <= Level_Instance; level++)
      {
        for (const std::string& id : store_.LookupUid(static_cast<Level>(level), uid))
        {
          Json::Value item(Json::objectValue);
          item["ID"] = id;
          item["Path"] = std::string("/") + DicomStore::GetLevelWord(static_cast<Level>(level)) + "/" + id;
          item["Type"] = types[level];
          result.append(item);
        }
      }
      return MakeJsonAnswer(result);
    }

    if (tool == "find")
    {
      if (method != VantiroPluginHttpMethod_Post)
      {
        return NotAllowed();
      }
      Json::Value query;
      if (!ParseJson(query, body))
      {
        return MakeError(VantiroPluginErrorCode_BadRequest, 400, "The query is not valid JSON");
      }
      // ParseJson() checks the syntax only. A query that Find() refuses with invalid_argument
      // becomes a 400 answer carrying its message; other exceptions pass through to the caller.
      try
      {
        return MakeJsonAnswer(store_.Find(query));
      }
      catch (const std::invalid_argument& e)
      {
        return MakeError(VantiroPluginErrorCode_BadRequest, 400, e.what());
      }
    }

    return UnknownResource();
  }


  BuiltinAnswer BuiltinRestApi::HandleLevel(VantiroPluginHttpMethod method, Level level, const std::string& uri,
                                            const Pairs& getArguments) const
  {
    if (method != VantiroPluginHttpMethod_Get)
    {
      return NotAllowed();
    }

    if (!HasExpandArgument(uri, getArguments))
    {
      return MakeJsonAnswer(ToJsonArray(store_.List(level)));
    }

    Json::Value resources(Json::arrayValue);
    for (const std::string& id : store_.List(level))
    {
      Json::Value resource;
      // Another thread may remove a resource between List() and this call; it is then left out of
      // the answer.
      if (store_.GetResourceJson(resource, level, id))
      {
        resources.append(resource);
      }
    }
    return MakeJsonAnswer(resources);
  }


  BuiltinAnswer BuiltinRestApi::HandleResource(VantiroPluginHttpMethod method, Level level,
                                               const std::vector<std::string>& segments) const
  {
    // Handle() sends paths of one segment elsewhere, so segments[1] exists here. The identifier is
    // used as it stands in the path, without URL decoding.
    const std::string& id = segments[1];

    if (segments.size() == 2)
    {
      if (method == VantiroPluginHttpMethod_Get)
      {
        Json::Value resource;
        if (!store_.GetResourceJson(resource, level, id))
        {
          return UnknownResource();
        }
        return MakeJsonAnswer(resource);
      }
      if (method == VantiroPluginHttpMethod_Delete)
      {
        if (!store_.Remove(level, id))
        {
          return UnknownResource();
        }
        // The listener runs on the calling thread, before the answer is returned, and only after a
        // removal that succeeded.
        if (onDeleted_)
        {
          onDeleted_(level, id);
        }
        return MakeEmptyAnswer();
      }
      return NotAllowed();
    }

    if (segments[2] != "labels" || segments.size() > 4)
    {
      return UnknownResource();
    }

    // The resource is looked up before the method is checked, so an unknown identifier answers 404
    // even with a method that would give 405.
    DicomStore::Resource resource;
    if (!store_.Get(resource, level, id))
    {
      return UnknownResource();
    }

    if (segments.size() == 3)
    {
      if (method != VantiroPluginHttpMethod_Get)
      {
        return NotAllowed();
      }
      return MakeJsonAnswer(ToJsonArray(resource.labels));
    }

    // Decoding happens after the path was split, so a label may contain "/" written as "%2F".
    const std::string label = UrlDecode(segments[3]);
    if (label.empty())
    {
      return UnknownResource();
    }

    // GET is answered from the record fetched above, while PUT and DELETE go back to the store; a
    // false result there becomes a 404.
    switch (method)
    {
      case VantiroPluginHttpMethod_Get:
        return resource.labels.count(label) != 0 ? MakeEmptyAnswer() : UnknownResource();
      case VantiroPluginHttpMethod_Put:
        return store_.AddLabel(level, id, label) ? MakeEmptyAnswer() : UnknownResource();
      case VantiroPluginHttpMethod_Delete:
        return store_.RemoveLabel(level, id, label) ? MakeEmptyAnswer() : UnknownResource();
      default:
        return NotAllowed();
    }
  }
}
