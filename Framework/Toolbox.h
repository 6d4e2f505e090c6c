/**
 * Small stateless text, URI, JSON and version helpers of the framework.
 * Pure functions (or writing only to their output argument): any thread may
 * call them at any time. Failures are VantiroException.
 */
#pragma once

#include <json/value.h>

#include <set>
#include <string>
#include <vector>

namespace Vantiro
{
  namespace Toolbox
  {
    void ToUpperCase(std::string& text);
    void ToLowerCase(std::string& text);
    void ToLowerCase(std::string& result, const std::string& source);

    std::string StripSpaces(const std::string& text);

    bool StartsWith(const std::string& text, const std::string& prefix);

    /** Every piece between separators, empty ones included; the last piece is always added. */
    void TokenizeString(std::vector<std::string>& result, const std::string& text, char separator);

    /** Same pieces into a set, but an empty last piece is not added; "" gives nothing. */
    void SplitString(std::set<std::string>& result, const std::string& text, char separator);

    /** Elements in ascending order with separator between them. */
    void JoinStrings(std::string& result, const std::set<std::string>& source, const char* separator);

    /** Exactly one "/" at the join; plain concatenation when either side is empty. */
    std::string JoinUri(const std::string& base, const std::string& uri);

    /** Parses with comments collected; logs "Cannot parse JSON: ..." at ERROR and returns false on failure. */
    bool ReadJson(Json::Value& target, const std::string& source);
    bool ReadJson(Json::Value& target, const void* buffer, size_t size);

    /** Compact JSON (no indentation, one line). */
    void WriteFastJson(std::string& target, const Json::Value& source);

    /** True for "mainline" or a version at least major.minor.revision; null raises NullPointer. */
    bool IsVersionAbove(const char* version, unsigned int major, unsigned int minor, unsigned int revision);
  }
}
