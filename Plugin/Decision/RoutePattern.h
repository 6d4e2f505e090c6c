/**
 * One host route: a method and an expression matched against the whole path.
 * A plain value, read-only once built.
 */
#pragma once

#include "../../PluginWrapper/VantiroPluginInterface.h"

#include <boost/regex.hpp>

namespace VantiroPlugins
{
  struct RoutePattern
  {
    VantiroPluginHttpMethod method;
    boost::regex pattern;
  };
}
