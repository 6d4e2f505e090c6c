/*
 * Lets HTTP callers create and decode tokens through the authorization web service, and read the
 * profile behind their own request. Creation and profile first go through DecisionWriter::Written
 * with a Decision of their own, separate from the call's; decoding goes straight to the service.
 * Bad input raises, while a service that reports failure becomes a 502 that is also noted in the
 * call.
 */
#include "TokenRoutes.h"

#include "../Decision/Authorizer.h"
#include "../Boundary/DecisionWriter.h"
#include "../Boundary/RouteAnswers.h"
#include "../../Framework/InputChecks.h"
#include "../../Framework/VantiroException.h"
#include "../../PluginWrapper/HostRestApi.h"

#include <json/value.h>

#include <list>
#include <string>

namespace VantiroPlugins
{
  namespace
  {
    const char* const JSON_PAYLOAD_EXPECTED = "A JSON payload was expected";

    // Raises instead of returning null when no Authorizer runs or it has no service, so callers
    // use the reference unchecked. It is looked up on each use, not stored.
    IAuthorizationService& GetService()
    {
      return Authorizer::GetRunningOrThrow().GetAuthorizationServiceOrThrow();
    }

    void ReadBody(Json::Value& body, const VantiroPluginHttpRequest* request)
    {
      if (!ReadJson(body, request->body, request->bodySize))
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat, JSON_PAYLOAD_EXPECTED, true);
      }
    }

    // An absent member and a JSON null both give "", so callers cannot tell them from an empty
    // string. Numbers and booleans are converted to text; an array or an object raises.
    std::string GetOptionalString(const Json::Value& object, const char* member)
    {
      if (object.isMember(member))
      {
        return object[member].asString();
      }
      else
      {
        return "";
      }
    }

    /**
     * The token type ends up as the last segment of the web service's URL, so
     * it must be one plain path segment: no separator, query, fragment, escape
     * or dot segment can then redirect the request elsewhere on the service.
     */
    void CheckTokenType(const std::string& tokenType)
    {
      const bool valid = Vantiro::InputChecks::IsUnreservedPathSegment(tokenType);

      if (!valid)
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_BadRequest,
                                        "Invalid token type: '" + tokenType + "'", true);
      }
    }

    // Fills target, which goes to the web service, and the list in decision from the same items in
    // the same order. Both must stay in step, or the decision would cover other resources than the
    // token does. Without "Resources" both are left as they were.
    void ReadResources(std::list<IAuthorizationService::VantiroResource>& target, Decision& decision,
                       const Json::Value& body)
    {
      if (!body.isMember("Resources"))
      {
        return;
      }

      const Json::Value& resources = body["Resources"];
      if (!resources.isArray())
      {
        Json::throwLogicError("\"Resources\" must be an array");
      }

      for (Json::Value::ArrayIndex i = 0; i < resources.size(); i++)
      {
        const Json::Value& item = resources[i];

        IAuthorizationService::VantiroResource resource;
        resource.dicomUid = GetOptionalString(item, "DicomUid");
        resource.vantiroId = GetOptionalString(item, "VantiroId");
        resource.url = GetOptionalString(item, "Url");
        // Unlike the members above, this one is read without a presence test: on a const value a
        // missing "Level" reads as null and gives "", and the item is still listed.
        resource.level = item["Level"].asString();
        target.push_back(resource);
        decision.AddListedResource(resource.level, resource.vantiroId, resource.dicomUid);
      }
    }

    /** 502 with the JSON error, and the same text as how the call ended. */
    void AnswerServiceFailure(VantiroPluginRestOutput* output, Decision& call, const std::string& message)
    {
      SendJsonError(output, 502, message);
      call.SetRouteOutcome("failed", message);
    }
  }


  // The steps run from cheap to costly: method, token type, body size, parsing, the decision, and
  // only then the web service. A refused caller therefore causes no token to be created.
  void CreateToken(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request,
                   Decision& call)
  {
    // Set before the first return, so that a refused method also carries the reason.
    call.routeReason = "token_creation";

    if (request->method != VantiroPluginHttpMethod_Put)
    {
      SendMethodNotAllowed(output, "PUT");
      return;
    }

    // The route's pattern has one group, the token type. Another count means a wrong registration,
    // not a bad request, hence the internal error.
    if (request->groupsCount != 1)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_InternalError);
    }

    const std::string tokenType(request->groups[0]);
    CheckTokenType(tokenType);

    if (!AcceptBodySize(output, url, request, MAX_TOKEN_BODY_SIZE))
    {
      return;
    }

    Json::Value body;
    ReadBody(body, request);

    const std::string id = GetOptionalString(body, "ID");

    // The web service is not told who asks: a link is only created for what the caller may see
    const Authorizer& authorizer = Authorizer::GetRunningOrThrow();
    const HttpRequestView view(*request);
    std::list<IAuthorizationService::VantiroResource> resources;
    Decision decision;
    // ReadResources must run before DecideTokenCreation, which judges what it has listed. The
    // lambda fills resources by reference, and the same list is later sent to the service, so
    // nothing may be added to it after this point.
    if (!DecisionWriter::Written(authorizer, call, decision, view, [&]() {
          ReadResources(resources, decision, body);
          return authorizer.DecideTokenCreation(decision, resources, view); }))
    {
      SendJsonError(output, 403, "Auth plugin: the user is not allowed to create a token for the resource " +
                    decision.refusedResource);
      return;
    }

    const std::string expirationDate = GetOptionalString(body, "ExpirationDate");

    // Zero is what the service receives when the member is absent, just as a missing
    // "ExpirationDate" is passed on as "". A negative number or a text makes asUInt64() raise.
    uint64_t validityDuration = 0;
    if (body.isMember("ValidityDuration"))
    {
      validityDuration = body["ValidityDuration"].asUInt64();
    }

    IAuthorizationService::CreatedToken token;
    if (GetService().CreateToken(token, tokenType, id, resources, expirationDate, validityDuration))
    {
      // The call receives only a fingerprint; the token itself goes into the answer to the caller.
      call.createdTokenFingerprint = authorizer.GetTokenFingerprint(token.token);

      Json::Value answer;
      answer["Token"] = token.token;

      if (token.url.empty())
      {
        // "Url" is present in the answer even when the service gave none, so clients can test it
        // for null.
        answer["Url"] = Json::nullValue;
      }
      else
      {
        answer["Url"] = token.url;
      }

      AnswerJson(answer, output);
    }
    else
    {
      AnswerServiceFailure(output, call, "The authorization web service failed to create the token");
    }
  }


  void DecodeToken(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request,
                   Decision& call)
  {
    call.routeReason = "token_decoding";

    if (request->method != VantiroPluginHttpMethod_Post)
    {
      SendMethodNotAllowed(output, "POST");
      return;
    }

    if (!AcceptBodySize(output, url, request, MAX_TOKEN_BODY_SIZE))
    {
      return;
    }

    Json::Value body;
    ReadBody(body, request);

    // A missing key or value is not refused here: it reaches the service as an empty string.
    const std::string tokenKey = GetOptionalString(body, "TokenKey");
    const std::string tokenValue = GetOptionalString(body, "TokenValue");

    IAuthorizationService::DecodedToken decoded;
    if (GetService().DecodeToken(decoded, tokenKey, tokenValue))
    {
      // The null turns into an object at the first member assigned, and empty results are left
      // out. With only tokenType "x" the answer is {"TokenType": "x"}; with all three empty it
      // stays null.
      Json::Value answer = Json::nullValue;

      if (!decoded.redirectUrl.empty())
      {
        answer["RedirectUrl"] = decoded.redirectUrl;
      }

      if (!decoded.errorCode.empty())
      {
        answer["ErrorCode"] = decoded.errorCode;
      }

      if (!decoded.tokenType.empty())
      {
        answer["TokenType"] = decoded.tokenType;
      }

      AnswerJson(answer, output);
    }
    else
    {
      AnswerServiceFailure(output, call, "The authorization web service failed to decode the token");
    }
  }


  void GetUserProfile(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request,
                      Decision& call)
  {
    call.routeReason = "user_profile";

    if (request->method != VantiroPluginHttpMethod_Get)
    {
      SendMethodNotAllowed(output, "GET");
      return;
    }

    const Authorizer& authorizer = Authorizer::GetRunningOrThrow();
    const HttpRequestView view(*request);
    IAuthorizationService::UserProfile profile;
    Decision decision;
    if (DecisionWriter::Written(authorizer, call, decision, view, [&]() {
          return authorizer.GetUserProfile(decision, profile, view); }))
    {
      Json::Value answer;
      answer["name"] = profile.name;

      // Set explicitly so that a profile without permissions answers []. "authorized-labels" has
      // no such start: it appears only once a label is appended, so a profile without labels lacks
      // the member.
      answer["permissions"] = Json::arrayValue;
      for (const std::string& permission : profile.permissions)
      {
        answer["permissions"].append(permission);
      }

      for (const std::string& label : profile.authorizedLabels)
      {
        answer["authorized-labels"].append(label);
      }

      AnswerJson(answer, output);
    }
    else
    {
      // No token, or none that the web service knows: the host answers 401.
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadCredentials);
    }
  }
}
