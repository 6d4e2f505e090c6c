/*
 * Gives the shared state its single definition, with null pointers, empty containers and false
 * flags as the starting point; the wiring reads a null authorizationParser_ as the sign that the
 * parsers are still to be built.
 */
#include "PluginState.h"

#include "PermissionParser.h"  // complete type for the owning pointer's destructor
#include "SharedLayer.h"

namespace VantiroPlugins
{
  std::unique_ptr<IAuthorizationParser> authorizationParser_;
  std::unique_ptr<IAuthorizationService> authorizationService_;
  std::unique_ptr<PermissionParser> permissionParser_;
  std::set<std::string> uncheckedResources_;
  std::list<std::string> uncheckedFolders_;
  std::set<Token> tokens_;
  std::set<AccessLevel> uncheckedLevels_;
  bool resourceTokensEnabled_ = false;
  bool userTokensEnabled_ = false;
  std::vector<RoutePattern> bodyAddressedRoutes_;
  std::vector<RoutePattern> listingRoutes_;

  std::shared_ptr<SharedLayer> sharedLayer_;
}
