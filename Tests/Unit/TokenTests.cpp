/*
 * Checks which tokens are found in a request's headers and GET arguments, and in what order. The
 * Request helper gathers pairs through chained calls, then lays them out as parallel pointer
 * arrays for an HttpRequestView, which GetAuthTokens and ReplaceAuthTokens read. Describe flattens
 * their result into one string, so that a single comparison covers carrier type, key, value and
 * order. That order comes from Token's operator<, which the first tests pin down.
 */
#include "Framework/VantiroException.h"
#include "Plugin/Request/HttpRequestView.h"
#include "Plugin/Request/Token.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace VantiroPlugins;

namespace
{
  // One request's headers and GET arguments, in the form the host passes them.
  class Request
  {
  private:
    std::vector<std::string> headerKeys_, headerValues_, getKeys_, getValues_;
    // Members rather than locals of View(), so that the arrays still exist when the view built on
    // them is read. They point into the strings above, which must not change meanwhile.
    std::vector<const char*> hk_, hv_, gk_, gv_;

    static void Pointers(std::vector<const char*>& target, const std::vector<std::string>& source)
    {
      // One Request can be viewed more than once, as by Replace and then Extract; without the
      // clear its pairs would be doubled.
      target.clear();
      for (const std::string& s : source)
      {
        target.push_back(s.c_str());
      }
    }

  public:
    Request& Header(const std::string& key, const std::string& value)
    {
      headerKeys_.push_back(key);
      headerValues_.push_back(value);
      return *this;
    }

    Request& Get(const std::string& key, const std::string& value)
    {
      getKeys_.push_back(key);
      getValues_.push_back(value);
      return *this;
    }

    std::vector<TokenAndValue> Extract(const std::set<Token>& tokens)
    {
      std::vector<TokenAndValue> result;
      GetAuthTokens(result, tokens, View());
      return result;
    }

    /** ReplaceAuthTokens over what target holds. */
    void Replace(std::vector<TokenAndValue>& target, const std::set<Token>& tokens)
    {
      ReplaceAuthTokens(target, tokens, View());
    }

  private:
    HttpRequestView View()
    {
      // Rebuilding at each call picks up pairs added since, and keeps a copied Request from
      // pointing into the strings of its source.
      Pointers(hk_, headerKeys_);
      Pointers(hv_, headerValues_);
      Pointers(gk_, getKeys_);
      Pointers(gv_, getValues_);
      return HttpRequestView(static_cast<uint32_t>(hk_.size()), hk_.data(), hv_.data(),
                             static_cast<uint32_t>(gk_.size()), gk_.data(), gv_.data());
    }
  };

  std::string Describe(const std::vector<TokenAndValue>& tokens)
  {
    std::string s;
    for (const TokenAndValue& t : tokens)
    {
      // Any type other than a header prints as "G:".
      s += (t.token.GetType() == TokenType_HttpHeader ? "H:" : "G:") + t.token.GetKey() + "=" + t.value + ";";
    }
    return s;
  }

  const Token authorizationHeader(TokenType_HttpHeader, "Authorization");
  const Token tokenHeader(TokenType_HttpHeader, "token");
  const Token tokenArgument(TokenType_GetArgument, "token");
}


TEST(TokenTest, Ordering)
{
  // Every header token precedes every GET-argument token.
  EXPECT_TRUE(Token(TokenType_HttpHeader, "zzz") < Token(TokenType_GetArgument, "a"));
  // The reverse must be false as well: std::set needs a strict ordering.
  EXPECT_FALSE(Token(TokenType_GetArgument, "a") < Token(TokenType_HttpHeader, "zzz"));

  // Upper-case letters sort first; a prefix sorts before the longer key.
  EXPECT_TRUE(authorizationHeader < tokenHeader);
  EXPECT_TRUE(Token(TokenType_HttpHeader, "tok") < tokenHeader);
  EXPECT_FALSE(tokenHeader < Token(TokenType_HttpHeader, "tok"));

  // Bytes compare unsigned: a UTF-8 lead byte sorts after ASCII.
  EXPECT_TRUE(Token(TokenType_HttpHeader, "z") < Token(TokenType_HttpHeader, "\xc3\xa9"));

  // If equal tokens were less than each other, a set could not recognise duplicates.
  EXPECT_FALSE(tokenHeader < Token(TokenType_HttpHeader, "token"));
}

TEST(TokenTest, SetHoldsEachCarrierOnce)
{
  const std::set<Token> tokens = { tokenArgument, tokenHeader, authorizationHeader, tokenHeader,
                                   Token(TokenType_HttpHeader, "authorization") };
  // Five go in: the second tokenHeader is dropped, while "authorization" stays because keys
  // compare by case here.
  ASSERT_EQ(4u, tokens.size());

  std::vector<std::string> keys;
  for (const Token& t : tokens)
  {
    keys.push_back(t.GetKey());
  }
  EXPECT_EQ(std::vector<std::string>({ "Authorization", "authorization", "token", "token" }), keys);
  EXPECT_EQ(TokenType_GetArgument, tokens.rbegin()->GetType());
}

TEST(GetAuthTokensTest, NoConfiguredTokensGiveNothing)
{
  EXPECT_TRUE(Request().Header("token", "a").Get("token", "b").Extract({}).empty());
}

TEST(GetAuthTokensTest, FollowsTheOrderOfTheTokenSet)
{
  const std::set<Token> tokens = { authorizationHeader, tokenHeader, tokenArgument };

  // The argument was added first but comes last, as in the set; the absent Authorization header
  // leaves no entry.
  EXPECT_EQ("H:token=h;G:token=g;",
            Describe(Request().Get("token", "g").Header("token", "h").Extract(tokens)));

  // The result carries the configured spelling, "Authorization", not the request's
  // "authorization".
  EXPECT_EQ("H:Authorization=a;H:token=h;G:token=g;",
            Describe(Request().Get("token", "g").Header("token", "h").Header("authorization", "a").Extract(tokens)));
}

TEST(GetAuthTokensTest, HeadersIgnoreCaseArgumentsDoNot)
{
  EXPECT_EQ("H:token=h;", Describe(Request().Header("TOKEN", "h").Extract({ tokenHeader })));
  EXPECT_EQ("", Describe(Request().Get("TOKEN", "g").Extract({ tokenArgument })));
  EXPECT_EQ("", Describe(Request().Header("token", "h").Extract({ tokenArgument })));
}

TEST(GetAuthTokensTest, CarriersDifferingInCaseBothMatchOneHeader)
{
  // The set keeps both spellings, yet header matching ignores case, so the one header is reported
  // twice.
  const std::set<Token> tokens = { authorizationHeader, Token(TokenType_HttpHeader, "authorization") };
  EXPECT_EQ("H:Authorization=x;H:authorization=x;",
            Describe(Request().Header("AUTHORIZATION", "x").Extract(tokens)));
}

TEST(GetAuthTokensTest, ValuesArePassedOnUnchanged)
{
  // The scheme word, the double space and the trailing space all stay in the value.
  EXPECT_EQ("H:Authorization=Bearer  abc ;",
            Describe(Request().Header("Authorization", "Bearer  abc ").Extract({ authorizationHeader })));
  // A header with an empty value still counts as present and gives an entry.
  EXPECT_EQ("H:token=;", Describe(Request().Header("token", "").Extract({ tokenHeader })));
  // A repeated argument gives one entry, with the last value.
  EXPECT_EQ("G:token=2;", Describe(Request().Get("token", "1").Get("token", "2").Extract({ tokenArgument })));
}

TEST(GetAuthTokensTest, EmptyKeyNeverMatches)
{
  // The request has empty keys too, so an exact match exists and must still be passed over.
  const std::set<Token> tokens = { Token(TokenType_HttpHeader, ""), Token(TokenType_GetArgument, "") };
  EXPECT_TRUE(Request().Header("", "h").Get("", "g").Extract(tokens).empty());
}

TEST(GetAuthTokensTest, OtherTypesAreRefused)
{
  try
  {
    // The request is empty, so the refusal depends on the configured type and not on a match.
    Request().Extract({ Token(TokenType_None, "token") });
    ADD_FAILURE();
  }
  catch (Vantiro::VantiroException& e)
  {
    EXPECT_EQ(Vantiro::ErrorCode_ParameterOutOfRange, e.GetErrorCode());
  }
}

TEST(GetAuthTokensTest, ReplacingGivesWhatExtractingGivesWhateverTheVectorHeld)
{
  const std::set<Token> tokens = { authorizationHeader, tokenHeader, tokenArgument };

  // One vector through requests with more, fewer and other tokens, as a thread's decisions reuse it
  Request requests[] = {
    Request().Header("token", "a-long-value-that-needs-its-own-memory").Get("token", "g"),
    Request().Header("authorization", "x").Header("token", "h").Get("token", "g"),
    Request().Get("token", "only"),
    Request(),
    Request().Header("TOKEN", "upper").Get("TOKEN", "ignored"),
  };

  std::vector<TokenAndValue> reused;
  for (Request& request : requests)
  {
    // The vector holds 2, 3, 1, 0 and 1 entries in turn, so it grows, shrinks, empties and
    // refills. An entry or value left from an earlier request would differ from Extract, which
    // starts with a new vector.
    request.Replace(reused, tokens);
    EXPECT_EQ(Describe(request.Extract(tokens)), Describe(reused));
  }
}
