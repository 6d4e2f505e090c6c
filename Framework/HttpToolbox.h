/**
 * Lookup in a table of HTTP arguments. Stateless.
 */
#pragma once

#include <map>
#include <string>

namespace Vantiro
{
  namespace HttpToolbox
  {
    typedef std::map<std::string, std::string> Arguments;

    /** The value under name (exact, case-sensitive), or defaultValue. */
    std::string GetArgument(const Arguments& arguments, const std::string& name, const std::string& defaultValue);
  }
}
