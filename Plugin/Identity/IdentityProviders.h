/**
 * The identity of a request established from the tokens of the configured
 * OpenID Connect providers, without a web service: a bearer token that is a
 * JWS naming a provider's issuer is verified with that provider's keys; an
 * opaque one is introspected by the providers that have an introspection
 * client, in their order. What verifies becomes a user profile (the claim
 * mapping), kept by a keyed hash of the token until the token's "exp" (an
 * introspected one at most the provider's cap), so that a warm request
 * verifies nothing; an opaque token that no introspection knows as active is
 * not asked about again for a few seconds. A token that fails a check is
 * refused, naming the check;
 * one that no provider claims (a JWS of another issuer, an opaque token
 * without introspection or that no provider knows as active) is left to the
 * web service when there is one.
 *
 * Shared between host threads: immutable after construction but for the key
 * caches and the verified tokens, which are safe for concurrent calls.
 */
#pragma once

#include "IdentitySettings.h"
#include "ProviderDocuments.h"
#include "VerifiedTokenCache.h"

#include "../Request/Token.h"
#include "../WebService/IAuthorizationService.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace VantiroPlugins
{
  class ProviderKeys;

  class IdentityProviders
  {
  public:
    typedef std::function<int64_t()> WallClock;   // seconds since the epoch

    enum Outcome
    {
      Outcome_Verified,        // profile is the user's
      Outcome_Refused,         // a check failed: failedCheck names it
      Outcome_NotRecognised    // no provider claims the token: failedCheck says why
    };

    struct Identification
    {
      Outcome outcome = Outcome_NotRecognised;
      VerifiedTokenCache::Profile profile;
      std::string failedCheck;
      std::string issuer;         // of the provider that verified or refused
      bool introspected = false;  // the profile came from an introspection
      bool cached = false;        // the profile was kept from before
    };

  private:
    struct Provider;

    const IdentitySettings settings_;
    const ProviderDocuments documents_;
    const WallClock clock_;
    std::vector<std::unique_ptr<Provider>> providers_;
    VerifiedTokenCache verified_;

    void IdentifyJws(Identification& result, const std::string& token, const VerifiedTokenCache::Key& key,
                     int64_t now);
    void IdentifyOpaque(Identification& result, const std::string& token, const VerifiedTokenCache::Key& key,
                        int64_t now);

  public:
    /** caBundle and timeoutSeconds are the web service's transport options. */
    IdentityProviders(const IdentitySettings& settings, const std::string& caBundle, uint32_t timeoutSeconds,
                      const WallClock& clock = WallClock());

    ~IdentityProviders();

    IdentityProviders(const IdentityProviders&) = delete;
    IdentityProviders& operator=(const IdentityProviders&) = delete;

    const IdentitySettings& GetSettings() const { return settings_; }

    /** Where the providers' tokens are carried. */
    const std::set<Token>& GetCarriers() const { return settings_.carriers; }

    /** The token in a carrier's value: after "Bearer " in the header "Authorization" (the scheme
     *  without case), that or the whole value in another header, the whole value of a GET
     *  argument; false when there is none. */
    static bool ExtractToken(std::string& token, const Token& carrier, const std::string& value);

    /** The identity that value, found in carrier, establishes. Never throws for what the token or
     *  a provider holds. */
    void Identify(Identification& result, const Token& carrier, const std::string& value);

    /** The same for a token that ExtractToken() gave. */
    void IdentifyToken(Identification& result, const std::string& token);

    /** The verified tokens kept. */
    size_t GetVerifiedCount() { return verified_.GetSize(); }
  };
}
