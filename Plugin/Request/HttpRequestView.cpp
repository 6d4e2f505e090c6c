#include "HttpRequestView.h"

#include "../../Framework/VantiroException.h"

#include <cctype>

namespace VantiroPlugins
{
  namespace
  {
    void CheckArray(uint32_t size, const char* const* keys, const char* const* values)
    {
      if (size != 0 && (keys == nullptr || values == nullptr))
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_NullPointer);
      }

      for (uint32_t i = 0; i < size; i++)
      {
        if (keys[i] == nullptr || values[i] == nullptr)
        {
          throw Vantiro::VantiroException(Vantiro::ErrorCode_NullPointer);
        }
      }
    }


    bool IsSameKey(const char* candidate, const std::string& key, bool caseSensitive)
    {
      size_t i = 0;
      for (; i < key.size(); i++)
      {
        const unsigned char a = static_cast<unsigned char>(candidate[i]);
        const unsigned char b = static_cast<unsigned char>(key[i]);
        // Equal bytes need no case folding (the usual case for a header name)
        if (a == '\0' ||
            (a != b && (caseSensitive || std::tolower(a) != std::tolower(b))))
        {
          return false;
        }
      }

      return candidate[i] == '\0';
    }


    const char* FindValue(const std::string& key, bool caseSensitive,
                          uint32_t size, const char* const* keys, const char* const* values)
    {
      if (key.empty() || keys == nullptr || values == nullptr)
      {
        return nullptr;
      }

      for (uint32_t i = size; i-- > 0; )
      {
        if (keys[i] != nullptr &&
            values[i] != nullptr &&
            IsSameKey(keys[i], key, caseSensitive))
        {
          return values[i];
        }
      }

      return nullptr;
    }
  }


  HttpRequestView::HttpRequestView(uint32_t headersCount,
                                   const char* const* headersKeys,
                                   const char* const* headersValues,
                                   uint32_t getArgumentsCount,
                                   const char* const* getArgumentsKeys,
                                   const char* const* getArgumentsValues) :
    headersCount_(headersCount),
    headersKeys_(headersKeys),
    headersValues_(headersValues),
    getArgumentsCount_(getArgumentsCount),
    getArgumentsKeys_(getArgumentsKeys),
    getArgumentsValues_(getArgumentsValues)
  {
  }


  HttpRequestView::HttpRequestView(const VantiroPluginHttpRequest& request) :
    HttpRequestView(request.headersCount, request.headersKeys, request.headersValues,
                    request.getCount, request.getKeys, request.getValues)
  {
  }


  void HttpRequestView::CheckArrays() const
  {
    CheckArray(headersCount_, headersKeys_, headersValues_);
    CheckArray(getArgumentsCount_, getArgumentsKeys_, getArgumentsValues_);
  }


  const char* HttpRequestView::FindHeader(const std::string& name) const
  {
    return FindValue(name, false, headersCount_, headersKeys_, headersValues_);
  }


  const char* HttpRequestView::FindGetArgument(const std::string& name) const
  {
    return FindValue(name, true, getArgumentsCount_, getArgumentsKeys_, getArgumentsValues_);
  }


  bool HttpRequestView::LookupHeader(std::string& value, const std::string& name) const
  {
    const char* found = FindHeader(name);
    if (found == nullptr)
    {
      return false;
    }
    value = found;
    return true;
  }


  bool HttpRequestView::LookupGetArgument(std::string& value, const std::string& name) const
  {
    const char* found = FindGetArgument(name);
    if (found == nullptr)
    {
      return false;
    }
    value = found;
    return true;
  }
}
