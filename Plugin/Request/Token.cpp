#include "Token.h"

#include "HttpRequestView.h"
#include "../../Framework/VantiroException.h"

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


  namespace
  {
    /** The value of the token in the request, in place; null when absent. */
    const char* FindToken(const Token& token,
                          const HttpRequestView& request)
    {
      switch (token.GetType())
      {
        case TokenType_HttpHeader:
          return request.FindHeader(token.GetKey());

        case TokenType_GetArgument:
          return request.FindGetArgument(token.GetKey());

        default:
          throw Vantiro::VantiroException(Vantiro::ErrorCode_ParameterOutOfRange);
      }
    }
  }


  bool LookupToken(std::string& value,
                   const Token& token,
                   const HttpRequestView& request)
  {
    const char* found = FindToken(token, request);
    if (found == nullptr)
    {
      return false;
    }

    value = found;
    return true;
  }


  namespace
  {
    /** The tokens of the request written over result from its entry first on (the strings of the
     *  entries there are reused); the entries after the last token found go. */
    void WriteAuthTokens(std::vector<TokenAndValue>& result,
                         size_t first,
                         const std::set<Token>& tokens,
                         const HttpRequestView& request)
    {
      request.CheckArrays();

      size_t used = first;
      for (const Token& token : tokens)
      {
        if (const char* value = FindToken(token, request))
        {
          if (used < result.size())
          {
            result[used].token = token;
            result[used].value.assign(value);
          }
          else
          {
            result.emplace_back(token, std::string(value));
          }
          used++;
        }
      }

      result.erase(result.begin() + static_cast<std::ptrdiff_t>(used), result.end());
    }
  }


  void GetAuthTokens(std::vector<TokenAndValue>& result,
                     const std::set<Token>& tokens,
                     const HttpRequestView& request)
  {
    WriteAuthTokens(result, result.size(), tokens, request);
  }


  void ReplaceAuthTokens(std::vector<TokenAndValue>& result,
                         const std::set<Token>& tokens,
                         const HttpRequestView& request)
  {
    WriteAuthTokens(result, 0, tokens, request);
  }
}
