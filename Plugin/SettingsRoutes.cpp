/*
 * Serves the settings endpoints from the plugin's global state: one passes the roles to and from
 * the authorization web service, the other turns the parser's known permissions into a JSON array.
 * Each handler tests the global pointer it uses and answers 404 when it is null.
 */
#include "SettingsRoutes.h"

#include "PermissionParser.h"
#include "PluginState.h"
#include "RouteAnswers.h"
#include "../Framework/Logging.h"
#include "../Framework/VantiroException.h"
#include "../PluginWrapper/HostRestApi.h"

#include <json/value.h>

#include <set>
#include <string>

namespace VantiroPlugins
{
  // A PUT returns the service's own response, not the submitted roles. The payload is only checked
  // for being JSON; its structure is left to the service.
  void AuthSettingsRoles(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request)
  {
    if (authorizationService_.get() == nullptr)
    {
      AnswerHttpError(404, output);
      return;
    }

    if (request->method == VantiroPluginHttpMethod_Put)
    {
      // The limit is applied before parsing, and the bare return relies on AcceptBodySize having
      // sent the refusal.
      if (!AcceptBodySize(output, url, request, MAX_SETTINGS_BODY_SIZE))
      {
        return;
      }

      Json::Value roles;
      if (!ReadJson(roles, request->body, request->bodySize))
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat, "A JSON payload was expected", true);
      }

      Json::Value response;
      if (!authorizationService_->UpdateSettingsRoles(response, roles))
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_InternalError,
                                        "Could not update roles in the auth-service", true);
      }

      AnswerJson(response, output);
    }
    else if (request->method == VantiroPluginHttpMethod_Get)
    {
      Json::Value roles;
      // A failed read does not raise, unlike a failed PUT: the caller gets null and the log tells
      // why.
      if (!authorizationService_->GetSettingsRoles(roles))
      {
        LOG(WARNING) << "Could not retrieve roles from the auth-service.  "
                     << "The auth-service might not provide this feature or is not configured correctly.";
        roles = Json::nullValue;
      }

      AnswerJson(roles, output);
    }
    else
    {
      SendMethodNotAllowed(output, "GET,PUT");
    }
  }


  void GetPermissionList(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request)
  {
    // The method is tested before the parser, so a wrong method is refused as such even without a
    // parser; AuthSettingsRoles does it the other way round.
    if (request->method != VantiroPluginHttpMethod_Get)
    {
      SendMethodNotAllowed(output, "GET");
      return;
    }

    if (permissionParser_.get() == nullptr)
    {
      AnswerHttpError(404, output);
      return;
    }

    Json::Value permissions = Json::arrayValue;
    for (const std::string& permission : permissionParser_->GetKnownPermissions())
    {
      permissions.append(permission);
    }

    AnswerJson(permissions, output);
  }
}
