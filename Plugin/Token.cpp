/*
 * Orders tokens by type and then by key, so that a std::set<Token> holds each once, and collects
 * those that a request carries, by HTTP header or GET argument.
 */
#include "Token.h"

#include "HttpRequestView.h"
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
                   const HttpRequestView& request)
  {
    switch (token.GetType())
    {
      case TokenType_HttpHeader:
        return request.LookupHeader(value, token.GetKey());

      case TokenType_GetArgument:
        return request.LookupGetArgument(value, token.GetKey());

      default:
        // An unknown type raises, so that it cannot pass for a token that the request lacks.
        throw Vantiro::VantiroException(Vantiro::ErrorCode_ParameterOutOfRange);
    }
  }


  void GetAuthTokens(std::vector<TokenAndValue>& result,
                     const std::set<Token>& tokens,
                     const HttpRequestView& request)
  {
    // Runs once before the lookups, even for an empty set.
    request.CheckArrays();

    for (const Token& token : tokens)
    {
      std::string value;
      if (LookupToken(value, token, request))
      {
        // Appended in the order of the set; what result held before stays.
        result.emplace_back(token, std::move(value));
      }
    }
  }
}
