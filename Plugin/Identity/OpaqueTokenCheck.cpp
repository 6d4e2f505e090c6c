#include "OpaqueTokenCheck.h"

#include "JwsVerifier.h"

namespace VantiroPlugins
{
  OpaqueTokenCheck::Answer OpaqueTokenCheck::Introspect(Json::Value& claims, std::string& failedCheck,
                                                            const std::string& token, int64_t now)
  {
    std::string url;
    if (!keys_.GetIntrospectionUrl(url))
    {
      failedCheck = "introspection (no endpoint)";
      return Answer_Failed;
    }

    const std::string form = "token=" + ProviderDocuments::EncodeFormValue(token) + "&token_type_hint=access_token";

    std::string failure;
    if (!documents_.Post(claims, failure, url, form, settings_.clientId, settings_.clientSecret))
    {
      failedCheck = "introspection (" + failure + ")";
      return Answer_Failed;
    }

    if (claims["active"] != Json::Value(true))
    {
      return Answer_Inactive;
    }

    // The issuer is optional in an answer (checked when given); the audience is required, or a
    // token issued for any other service of the provider would do
    Json::Value checked = claims;
    if (!checked.isMember("iss"))
    {
      checked["iss"] = settings_.issuer;
    }

    if (!JwsVerifier::CheckClaims(failedCheck, checked, settings_, now, false))
    {
      return Answer_Refused;
    }

    return Answer_Active;
  }
}
