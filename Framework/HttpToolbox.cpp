/*
 * Looks a name up in a table of arguments and returns a copy of its value or of the default.
 */
#include "HttpToolbox.h"

namespace Vantiro
{
  namespace HttpToolbox
  {
    std::string GetArgument(const Arguments& arguments, const std::string& name, const std::string& defaultValue)
    {
      Arguments::const_iterator found = arguments.find(name);

      if (found == arguments.end())
      {
        return defaultValue;
      }
      else
      {
        return found->second;
      }
    }
  }
}
