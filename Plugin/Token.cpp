#include "Token.h"

#include "AssociativeArray.h"
#include "../Framework/VantiroException.h"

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


  void GetAuthTokens(std::vector<TokenAndValue>& result,
                     const std::set<Token>& tokens,
                     uint32_t headersCount,
                     const char* const* headersKeys,
                     const char* const* headersValues,
                     uint32_t getArgumentsCount,
                     const char* const* getArgumentsKeys,
                     const char* const* getArgumentsValues)
  {
    const AssociativeArray headers(headersCount, headersKeys, headersValues, false);
    const AssociativeArray getArguments(getArgumentsCount, getArgumentsKeys, getArgumentsValues, true);

    for (const Token& token : tokens)
    {
      std::string value;
      if (LookupToken(value, token, headers, getArguments))
      {
        result.push_back(TokenAndValue(token, value));
      }
    }
  }
}
