/*
 * JSON text and host calls meet here: requests go out through a MemoryBuffer, which owns the
 * host's answer, and the body is then parsed into the caller's value. Reading goes through
 * ParseJson and writing through WriteJson, with callers choosing only comment handling or
 * indentation. The two answer functions call the host directly and need the global context to be
 * set, since GetGlobalContext raises without one.
 */
#include "HostRestApi.h"

#include "MemoryBuffer.h"
#include "PluginContext.h"
#include "../Framework/VantiroException.h"

#include <json/reader.h>
#include <json/writer.h>

#include <limits>
#include <memory>

namespace VantiroPlugins
{
  namespace
  {
    bool ParseJson(Json::Value& target, const void* data, size_t size, bool collectComments)
    {
      static const char empty = '\0';
      // Null data or size 0 gives an empty range at a valid address, so the parser gets no null
      // pointer. It finds no value there, and the call logs an error and returns false.
      const char* begin = (data == nullptr || size == 0) ? &empty : reinterpret_cast<const char*>(data);
      const char* end = begin + ((data == nullptr) ? 0 : size);

      Json::CharReaderBuilder builder;
      builder.settings_["collectComments"] = collectComments;

      const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());

      std::string errors;
      if (reader->parse(begin, end, &target, &errors))
      {
        return true;
      }
      else
      {
        LogError("Cannot parse JSON: " + errors);
        return false;
      }
    }


    void WriteJson(std::string& target, const Json::Value& source, const char* indentation)
    {
      Json::StreamWriterBuilder builder;
      builder.settings_["indentation"] = indentation;

      if (indentation[0] == '\0')
      {
        // On a single line, a comment collected by ReadJson (a request body
        // forwarded to the host) would swallow the rest of the document.
        builder.settings_["commentStyle"] = "None";
      }

      target = Json::writeString(builder, source);
    }


    // The host's size field holds 32 bits. A plain cast would wrap, announcing 4294967300 bytes as
    // 4, so a text that does not fit raises NotEnoughMemory instead.
    uint32_t ToHostSize(size_t size)
    {
      if (size > std::numeric_limits<uint32_t>::max())
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_NotEnoughMemory);
      }
      return static_cast<uint32_t>(size);
    }


    // Returns true even for an empty body, so the result of the REST functions tells only whether
    // the host found the URI. The test for emptiness comes first because ToJson raises
    // InternalError on an empty buffer; a body that is not JSON raises BadFileFormat.
    bool ToJsonIfNotEmpty(Json::Value& json, const MemoryBuffer& buffer)
    {
      if (buffer.GetData() != nullptr &&
          buffer.GetSize() != 0)
      {
        buffer.ToJson(json);
      }
      return true;
    }
  }


  bool ReadJson(Json::Value& target, const void* data, size_t size)
  {
    return ParseJson(target, data, size, true);
  }


  bool ReadJson(Json::Value& target, const std::string& text)
  {
    return ParseJson(target, text.data(), text.size(), true);
  }


  bool ReadJsonWithoutComments(Json::Value& target, const std::string& text)
  {
    return ParseJson(target, text.data(), text.size(), false);
  }


  void WriteFastJson(std::string& target, const Json::Value& source)
  {
    WriteJson(target, source, "");
  }


  void WriteStyledJson(std::string& target, const Json::Value& source)
  {
    WriteJson(target, source, "   ");
  }


  bool RestApiGet(Json::Value& json, const std::string& uri, IRestCallObserver* observer)
  {
    MemoryBuffer buffer(observer);
    return (buffer.RestApiGet(uri) &&
            ToJsonIfNotEmpty(json, buffer));
  }


  bool RestApiPost(Json::Value& json, const std::string& uri, const void* body, size_t bodySize,
                   IRestCallObserver* observer)
  {
    MemoryBuffer buffer(observer);
    return (buffer.RestApiPost(uri, body, bodySize) &&
            ToJsonIfNotEmpty(json, buffer));
  }


  bool RestApiPost(Json::Value& json, const std::string& uri, const Json::Value& body,
                   IRestCallObserver* observer)
  {
    // The body is written on one line, and text must live until the host call returns because only
    // its address is passed on.
    std::string text;
    WriteFastJson(text, body);
    return RestApiPost(json, uri, text.c_str(), text.size(), observer);
  }


  void AnswerJson(const Json::Value& value, VantiroPluginRestOutput* output)
  {
    // params points into text, so text has to outlive InvokeService.
    std::string text;
    WriteStyledJson(text, value);

    VantiroPluginContext* context = GetGlobalContext();

    VantiroPluginAnswerBuffer params;
    params.output = output;
    params.answer = text.c_str();
    params.answerSize = ToHostSize(text.size());
    params.mimeType = "application/json";

    context->InvokeService(context, HostService_AnswerBuffer, &params);
  }


  void AnswerHttpError(uint16_t httpStatus, VantiroPluginRestOutput* output)
  {
    VantiroPluginContext* context = GetGlobalContext();

    VantiroPluginSendHttpStatusCode params;
    params.output = output;
    params.status = httpStatus;

    context->InvokeService(context, HostService_SendHttpStatusCode, &params);
  }
}
