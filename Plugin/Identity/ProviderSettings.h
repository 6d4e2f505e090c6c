/**
 * The options of one OpenID Connect provider, named by its issuer: the
 * audience that its tokens must hold, the signature algorithms accepted, the
 * leeway on the times, how often its keys are refreshed, its introspection
 * client, and how its claims become a user profile (the name claims, the
 * role -> permissions and group -> labels tables).
 *
 * A plain value, read once at start-up and read-only afterwards.
 */
#pragma once

#include <json/value.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace VantiroPlugins
{
  class ProviderSettings
  {
  public:
    std::string issuer;       // compared byte for byte with "iss"
    std::string audience;     // one of "aud"
    std::set<std::string> algorithms;   // never "none", never an HMAC algorithm

    unsigned int leewaySeconds = 60;
    unsigned int keysRefreshSeconds = 3600;        // when the provider's answer names no max-age
    unsigned int unknownKeyRefreshSeconds = 60;    // the least time between two early refreshes

    // Introspection of opaque tokens: on with a client identifier
    bool hasIntrospection = false;
    std::string introspectionUrl;   // "": the metadata's "introspection_endpoint"
    std::string clientId;
    std::string clientSecret;
    unsigned int introspectionCacheSeconds = 300;   // an answer is kept until its exp, at most this long

    // Claims -> profile
    std::vector<std::string> nameClaims;            // the first that holds a text names the user
    std::string permissionsClaim;                   // a path of members, "." between them; "" for none
    std::map<std::string, std::set<std::string>> rolePermissions;
    std::string labelsClaim;
    std::map<std::string, std::set<std::string>> groupLabels;   // "*" stands for every label
    std::string labelPrefix;                        // a claim value "<prefix>X" gives the label X; "": none

    /** The algorithms accepted when the option names none. */
    static const std::set<std::string>& GetDefaultAlgorithms();

    /** Whether alg may ever be configured: an asymmetric JWS algorithm that cjose verifies. */
    static bool IsSupportedAlgorithm(const std::string& alg);

    /** Reads one member of "Providers" (path names it in the errors); raises BadFileFormat
     *  for a missing issuer or audience, an unknown or forbidden algorithm, a malformed table. */
    static ProviderSettings Read(const Json::Value& provider, const std::string& path);

    /** The option names that Read() knows, sorted. */
    static const std::vector<std::string>& GetKnownOptions();
  };
}
