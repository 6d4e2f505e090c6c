/**
 * The level of a resource that a request touches: the four host levels
 * numbered 0 to 3, plus the system level for requests that address the
 * server as a whole. Pure functions, any thread.
 */
#pragma once

#include <string>

namespace VantiroPlugins
{
  enum AccessLevel
  {
    AccessLevel_Patient = 0,
    AccessLevel_Study = 1,
    AccessLevel_Series = 2,
    AccessLevel_Instance = 3,
    AccessLevel_System = 4
  };

  /** "patient", "study", "series", "instance", "system"; other values raise ParameterOutOfRange. */
  std::string EnumerationToString(AccessLevel level);

  /** Lower-cases, then accepts singular and plural words (only "series" for series) and "system".
   *  Anything else raises ParameterOutOfRange "Invalid access level: " + lower-cased text (logged). */
  AccessLevel StringToAccessLevel(const std::string& text);
}
