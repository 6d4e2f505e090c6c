#include "AccessLevel.h"

#include "../../Framework/Toolbox.h"
#include "../../Framework/VantiroException.h"

namespace VantiroPlugins
{
  std::string EnumerationToString(AccessLevel level)
  {
    switch (level)
    {
      case AccessLevel_Patient:
        return "patient";

      case AccessLevel_Study:
        return "study";

      case AccessLevel_Series:
        return "series";

      case AccessLevel_Instance:
        return "instance";

      case AccessLevel_System:
        return "system";

      default:
        throw Vantiro::VantiroException(Vantiro::ErrorCode_ParameterOutOfRange);
    }
  }


  AccessLevel StringToAccessLevel(const std::string& text)
  {
    std::string lower;
    Vantiro::Toolbox::ToLowerCase(lower, text);

    if (lower == "patient" || lower == "patients")
    {
      return AccessLevel_Patient;
    }
    else if (lower == "study" || lower == "studies")
    {
      return AccessLevel_Study;
    }
    else if (lower == "series")
    {
      return AccessLevel_Series;
    }
    else if (lower == "instance" || lower == "instances")
    {
      return AccessLevel_Instance;
    }
    else if (lower == "system")
    {
      return AccessLevel_System;
    }
    else
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_ParameterOutOfRange,
                                      "Invalid access level: " + lower, true);
    }
  }
}
