/**
 * The process-wide state of the plug-in. Everything here is written only by
 * PluginWiring: filled by Start() (from VantiroPluginInitialize), on one
 * thread, before the host calls any callback, and emptied by Reset() (from
 * VantiroPluginFinalize), after the host stops calling. The filter and the
 * routes read it from many threads without locks.
 */
#pragma once

#include "AccessLevel.h"
#include "IAuthorizationParser.h"
#include "IAuthorizationService.h"
#include "Token.h"
#include "../PluginWrapper/VantiroPluginInterface.h"

#include <boost/regex.hpp>

#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace VantiroPlugins
{
  class PermissionParser;
  class SharedLayer;

  /** One host route: a method and an expression matched against the whole path. */
  struct RoutePattern
  {
    VantiroPluginHttpMethod method;
    boost::regex pattern;
  };

  extern std::unique_ptr<IAuthorizationParser> authorizationParser_;
  extern std::unique_ptr<IAuthorizationService> authorizationService_;
  extern std::unique_ptr<PermissionParser> permissionParser_;
  extern std::set<std::string> uncheckedResources_;
  extern std::list<std::string> uncheckedFolders_;
  extern std::set<Token> tokens_;
  extern std::set<AccessLevel> uncheckedLevels_;
  extern bool resourceTokensEnabled_;
  extern bool userTokensEnabled_;

  // Routes that act on resources named in the request body, refused to users without the label "*"
  extern std::vector<RoutePattern> bodyAddressedRoutes_;

  // Routes that list resources of every label without naming them, refused to the same users
  extern std::vector<RoutePattern> listingRoutes_;

  // Null unless the option "Redis" is given; stopped by VantiroPluginFinalize.
  extern std::shared_ptr<SharedLayer> sharedLayer_;
}
