/*
 * Relays role settings between HTTP callers and the authorization web service, and lists the
 * permission names known to the running parser. Both handlers look up the running Authorizer on
 * each call instead of keeping a pointer, and answer 404 when it, or the part of it they need, is
 * absent.
 */
#include "SettingsRoutes.h"

#include "../Decision/PermissionParser.h"
#include "../Decision/Authorizer.h"
#include "../Boundary/RouteAnswers.h"
#include "../../Framework/Logging.h"
#include "../../Framework/VantiroException.h"
#include "../../PluginWrapper/HostRestApi.h"

#include <json/value.h>

#include <set>
#include <string>

namespace VantiroPlugins
{
  // The service is looked up before the method is tested, so without one even an unsupported
  // method gets 404. The two methods treat a failing service differently: a failed write raises, a
  // failed read is logged and answered with JSON null.
  void AuthSettingsRoles(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request)
  {
    const Authorizer* authorizer = Authorizer::GetRunning();
    IAuthorizationService* service = (authorizer == nullptr ? nullptr : authorizer->GetAuthorizationService());
    if (service == nullptr)
    {
      AnswerHttpError(404, output);
      return;
    }

    if (request->method == VantiroPluginHttpMethod_Put)
    {
      // Comes before ReadJson so that a refused body is not parsed. Nothing is sent here after a
      // false return, so this relies on AcceptBodySize having answered.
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
      if (!service->UpdateSettingsRoles(response, roles))
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_InternalError,
                                        "Could not update roles in the auth-service", true);
      }

      AnswerJson(response, output);
    }
    else if (request->method == VantiroPluginHttpMethod_Get)
    {
      Json::Value roles;
      if (!service->GetSettingsRoles(roles))
      {
        LOG(WARNING) << "Could not retrieve roles from the auth-service.  "
                     << "The auth-service might not provide this feature or is not configured correctly.";
        // Discards whatever a failed read may have left in roles.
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
    if (request->method != VantiroPluginHttpMethod_Get)
    {
      SendMethodNotAllowed(output, "GET");
      return;
    }

    const Authorizer* authorizer = Authorizer::GetRunning();
    const PermissionParser* permissionParser = (authorizer == nullptr ? nullptr : authorizer->GetPermissionParser());
    if (permissionParser == nullptr)
    {
      AnswerHttpError(404, output);
      return;
    }

    // Starting from an array makes an empty set answer [] rather than null.
    Json::Value permissions = Json::arrayValue;
    for (const std::string& permission : permissionParser->GetKnownPermissions())
    {
      permissions.append(permission);
    }

    AnswerJson(permissions, output);
  }
}
