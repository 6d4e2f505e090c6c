#include "Token.h"

#include "AssociativeArray.h"
#include "../Framework/VantiroException.h"

#include <cctype>

namespace VantiroPlugins
{
  Token::Token(TokenType type, const std::string& key) :
    type_(type),
    key_(key)
  {
  }


  bool Token::operator<(const Token& other) const
  {
    if (type_ != other.type_)
    {
      return static_cast<int>(type_) < static_cast<int>(other.type_);
    }

    // std::string::compare goes through char_traits<char>, which compares as unsigned bytes.
    return key_.compare(other.key_) < 0;
  }


  bool LookupToken(std::string& value,
                   const Token& token,
                   const AssociativeArray& headers,
                   const AssociativeArray& getArguments)
  {
    switch (token.GetType())
    {
      case TokenType_HttpHeader:
        return headers.GetValue(value, token.GetKey());

      case TokenType_GetArgument:
        return getArguments.GetValue(value, token.GetKey());

      default:
        throw Vantiro::VantiroException(Vantiro::ErrorCode_ParameterOutOfRange);
    }
  }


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
        if (a == '\0' ||
            (caseSensitive ? a != b : std::tolower(a) != std::tolower(b)))
        {
          return false;
        }
      }

      return candidate[i] == '\0';
    }

    /** As AssociativeArray::GetValue over the arrays, without copying them: the last occurrence wins. */
    bool FindValue(std::string& value, const std::string& key, bool caseSensitive,
                   uint32_t size, const char* const* keys, const char* const* values)
    {
      if (key.empty())
      {
        return false;
      }

      for (uint32_t i = size; i-- > 0; )
      {
        if (IsSameKey(keys[i], key, caseSensitive))
        {
          value = values[i];
          return true;
        }
      }

      return false;
    }
  }


  void GetAuthTokens(std::vector<TokenAndValue>& result,
                     const std::set<Token>& tokens,
                     uint32_t headersCount,
                     const char* const* headersKeys,
                     const char* const* headersValues,
                     uint32_t getArgumentsCount,
                     const char* const* getArgumentsKeys,
                     const char* const* getArgumentsValues)
  {
    // The arrays are read in place: this runs for every request
    CheckArray(headersCount, headersKeys, headersValues);
    CheckArray(getArgumentsCount, getArgumentsKeys, getArgumentsValues);

    for (const Token& token : tokens)
    {
      std::string value;
      bool found;
      switch (token.GetType())
      {
        case TokenType_HttpHeader:
          found = FindValue(value, token.GetKey(), false, headersCount, headersKeys, headersValues);
          break;
        case TokenType_GetArgument:
          found = FindValue(value, token.GetKey(), true, getArgumentsCount, getArgumentsKeys, getArgumentsValues);
          break;
        default:
          throw Vantiro::VantiroException(Vantiro::ErrorCode_ParameterOutOfRange);
      }

      if (found)
      {
        result.push_back(TokenAndValue(token, value));
      }
    }
  }
}
