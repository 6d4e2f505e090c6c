/**
 * The token carriers of a set as short texts, "header:name" or "get:name", in
 * the order of the set, so that a test compares them with one vector.
 */
#pragma once

#include "Plugin/Request/Token.h"

#include <set>
#include <string>
#include <vector>

namespace VantiroTests
{
  inline std::vector<std::string> TokenNames(const std::set<VantiroPlugins::Token>& tokens)
  {
    std::vector<std::string> names;
    for (const VantiroPlugins::Token& token : tokens)
    {
      names.push_back(std::string(token.GetType() == VantiroPlugins::TokenType_HttpHeader ? "header:" : "get:") +
                      token.GetKey());
    }
    return names;
  }
}
