/**
 * The carrier of a token (an HTTP header or a GET argument, by name), a
 * carrier with the value found in one request, and the extraction of every
 * configured token from a request. Values are opaque and never altered.
 */
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace VantiroPlugins
{
  enum TokenType
  {
    TokenType_HttpHeader = 0,
    TokenType_GetArgument = 1,
    TokenType_None = 2
  };

  class Token
  {
  private:
    TokenType type_;
    std::string key_;

  public:
    Token(TokenType type, const std::string& key);

    TokenType GetType() const { return type_; }
    const std::string& GetKey() const { return key_; }

    /** Type first (signed), then the keys byte by byte as unsigned bytes. */
    bool operator<(const Token& other) const;
  };

  struct TokenAndValue
  {
    Token token;
    std::string value;

    TokenAndValue(const Token& t, std::string v) : token(t), value(std::move(v)) {}
  };

  class HttpRequestView;

  /** Looks the token up in the request's headers (without case) or GET arguments (exactly),
   *  by its kind; a token of another kind raises ParameterOutOfRange. */
  bool LookupToken(std::string& value,
                   const Token& token,
                   const HttpRequestView& request);

  /** Appends one entry per token of `tokens` that the request carries, in the order of `tokens`.
   *  Headers match without case, GET arguments exactly; an empty key never matches;
   *  a token of another type raises ParameterOutOfRange, a missing array entry NullPointer. */
  void GetAuthTokens(std::vector<TokenAndValue>& result,
                     const std::set<Token>& tokens,
                     const HttpRequestView& request);

  /** The same, in place of what result holds, whose strings are reused (no allocation once they
   *  have grown to the values' lengths). */
  void ReplaceAuthTokens(std::vector<TokenAndValue>& result,
                         const std::set<Token>& tokens,
                         const HttpRequestView& request);
}
