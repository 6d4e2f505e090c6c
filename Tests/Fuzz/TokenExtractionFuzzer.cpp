/**
 * Token extraction from arbitrary headers and GET arguments, against an
 * arbitrary set of configured tokens. Besides the sanitizers, each result is
 * compared with a plain restatement of the rules: headers match without
 * letter case, GET arguments exactly, the last occurrence of a name wins, an
 * empty key never matches, and the order is that of the configured set.
 *
 * Lines: "h KEY" / "g KEY" / "x KEY" configure a header, GET-argument or
 * invalid-kind token; "H NAME=VALUE" / "G NAME=VALUE" are the request's.
 */

#include "Support/FuzzInput.h"

#include "Framework/VantiroException.h"
#include "Plugin/Request/HttpRequestView.h"
#include "Plugin/Request/Token.h"

#include <cctype>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

using namespace VantiroPlugins;

namespace
{
  std::string Lower(std::string text)
  {
    for (char& c : text)
    {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
  }


  bool FindLast(std::string& value, const std::vector<std::pair<std::string, std::string> >& pairs,
                const std::string& key, bool caseSensitive)
  {
    bool found = false;
    for (const auto& pair : pairs)
    {
      if (caseSensitive ? pair.first == key : Lower(pair.first) == Lower(key))
      {
        value = pair.second;
        found = true;
      }
    }
    return found;
  }


  void Check(bool condition)
  {
    if (!condition)
    {
      abort();
    }
  }
}


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  VantiroFuzz::FuzzInput input(data, size);

  std::set<Token> tokens;
  bool hasInvalidKind = false;
  VantiroFuzz::CStringPairs headers, getArguments;
  std::vector<std::pair<std::string, std::string> > plainHeaders, plainGetArguments;

  for (const VantiroFuzz::FuzzLine& line : input.GetLines())
  {
    switch (line.tag)
    {
      case 'h': tokens.insert(Token(TokenType_HttpHeader, line.name)); break;
      case 'g': tokens.insert(Token(TokenType_GetArgument, line.name)); break;
      case 'x': tokens.insert(Token(TokenType_None, line.name)); hasInvalidKind = true; break;

      case 'H':
        headers.Add(line.name, line.value);
        plainHeaders.emplace_back(line.name.c_str(), line.value.c_str());
        break;

      case 'G':
        getArguments.Add(line.name, line.value);
        plainGetArguments.emplace_back(line.name.c_str(), line.value.c_str());
        break;

      default:
        break;
    }
  }

  std::vector<TokenAndValue> result;
  try
  {
    GetAuthTokens(result, tokens,
                  HttpRequestView(headers.GetCount(), headers.GetNames(), headers.GetValues(),
                                  getArguments.GetCount(), getArguments.GetNames(), getArguments.GetValues()));
  }
  catch (const Vantiro::VantiroException& e)
  {
    // Only a token of another kind may make the extraction fail.
    Check(hasInvalidKind && e.GetErrorCode() == Vantiro::ErrorCode_ParameterOutOfRange);
    return 0;
  }

  Check(!hasInvalidKind);

  std::vector<TokenAndValue> expected;
  for (const Token& token : tokens)
  {
    std::string value;
    if (!token.GetKey().empty() &&
        FindLast(value, token.GetType() == TokenType_HttpHeader ? plainHeaders : plainGetArguments,
                 token.GetKey(), token.GetType() == TokenType_GetArgument))
    {
      expected.push_back(TokenAndValue(token, value));
    }
  }

  Check(result.size() == expected.size());
  for (size_t i = 0; i < result.size(); i++)
  {
    Check(result[i].token.GetType() == expected[i].token.GetType());
    Check(result[i].token.GetKey() == expected[i].token.GetKey());
    Check(result[i].value == expected[i].value);
  }

  return 0;
}
