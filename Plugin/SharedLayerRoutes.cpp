/*
 * Handles the DELETE request that revokes a token's cached answers: it checks the method and the
 * JSON body, hands the token to the shared layer, and lets the status tell whether Redis took
 * part.
 */
#include "SharedLayerRoutes.h"

#include "Authorizer.h"
#include "RouteAnswers.h"
#include "SharedLayer.h"
#include "../Framework/VantiroException.h"
#include "../PluginWrapper/HostRestApi.h"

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
    // isObject() must come first, because jsoncpp's lookup by name fails on an array or a number;
    // an absent member reads as null and isString() refuses it.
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

    // False becomes a 503, so that the caller does not take a revocation local to this server for
    // a complete one.
    if (sharedLayer->RevokeToken(body["TokenValue"].asString()))
    {
      Json::Value answer = Json::objectValue;
      answer["Revoked"] = true;
      AnswerJson(answer, output);
    }
    else
    {
      SendHttpStatus(output, 503, "Redis is out: only this server has dropped the token's cached answers\n");
    }
  }
}
