/*
 * Takes a token value from a DELETE body, has the shared layer revoke it and turns the result into
 * an HTTP answer. The method and the body are checked before the running Authorizer is asked for,
 * so a malformed request raises the same error whether or not a shared layer exists.
 */
#include "SharedLayerRoutes.h"

#include "../Decision/Authorizer.h"
#include "../Boundary/RouteAnswers.h"
#include "../SharedLayer/SharedLayer.h"
#include "../../Framework/VantiroException.h"
#include "../../PluginWrapper/HostRestApi.h"

#include <json/value.h>

namespace VantiroPlugins
{
  void RevokeCachedToken(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request)
  {
    if (request->method != VantiroPluginHttpMethod_Delete)
    {
      SendMethodNotAllowed(output, "DELETE");
      return;
    }

    Json::Value body;
    // The order of these tests matters: isObject() must pass before body["TokenValue"], which
    // raises on an array or a string. A missing member reads as null, fails isString() and ends in
    // the same error as an empty token.
    if (!ReadJson(body, request->body, request->bodySize) ||
        !body.isObject() ||
        !body["TokenValue"].isString() ||
        body["TokenValue"].asString().empty())
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat,
                                      "A JSON payload with a non-empty \"TokenValue\" was expected", true);
    }

    SharedLayer* sharedLayer = Authorizer::GetRunningOrThrow().GetSharedLayer();
    if (sharedLayer == nullptr)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadSequenceOfCalls);
    }

    switch (sharedLayer->RevokeToken(body["TokenValue"].asString()))
    {
      case SharedLayer::Revocation_Shared:
      {
        Json::Value answer = Json::objectValue;
        answer["Revoked"] = true;
        AnswerJson(answer, output);
        break;
      }

      case SharedLayer::Revocation_Unsubscribed:
        SendHttpStatus(output, 503, "This server is not subscribed to the revocations on Redis (see its log), "
                       "so the other servers could not be told: only this server has dropped the token's cached answers\n");
        break;

      // Any further result is reported as a Redis outage, so a new enumerator needs its own case
      // to be told apart.
      default:
        SendHttpStatus(output, 503, "Redis is out: only this server has dropped the token's cached answers\n");
        break;
    }
  }
}
