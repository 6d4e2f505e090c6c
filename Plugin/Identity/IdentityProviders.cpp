/*
 * Turns the value of a request's carrier into an identity. Identify extracts the token and hands
 * it to IdentifyToken, which checks its size, looks in the cache of earlier results and otherwise
 * chooses by shape between local verification and introspection. Both ways end in MapProfile and
 * store what they learn under the same key. The clock is read once per token, so all checks and
 * expiries of one call agree on the time.
 */
#include "IdentityProviders.h"

#include "ClaimMapping.h"
#include "CompactJws.h"
#include "JwsVerifier.h"
#include "ProviderKeys.h"
#include "OpaqueTokenCheck.h"

#include <chrono>
#include <strings.h>

namespace VantiroPlugins
{
  // The members are built in the order of their declaration, so keys must stay before verifier and
  // introspection, which are given it. settings refers to an element of the owner's settings_,
  // which must therefore outlive this object and stay in place.
  struct IdentityProviders::Provider
  {
    const ProviderSettings& settings;
    ProviderKeys keys;
    JwsVerifier verifier;
    OpaqueTokenCheck introspection;

    Provider(const ProviderSettings& s, const ProviderDocuments& documents) :
      settings(s),
      keys(s, documents),
      verifier(s, keys),
      introspection(s, documents, keys)
    {
    }
  };


  namespace
  {
    const char* const INACTIVE = "introspection (not active)";

    // How long a token that no introspection knows as active is answered so without asking again
    const int64_t INACTIVE_SECONDS = 10;


    int64_t GetWallClockSeconds()
    {
      return std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    }


    // The expiry in whole seconds, a fraction being dropped. An "exp" that is absent, not a
    // number, not positive or huge gives fallback; the upper bound also keeps the cast within the
    // range of int64_t.
    int64_t ReadExpiry(const Json::Value& claims, int64_t fallback)
    {
      const Json::Value& exp = claims["exp"];
      if (exp.isNumeric() &&
          exp.asDouble() > 0 &&
          exp.asDouble() < 1e15)
      {
        return static_cast<int64_t>(exp.asDouble());
      }
      return fallback;
    }


    /** Makes the user's profile of a provider's claims; refused, naming "name", when the mapping finds none. */
    bool MapProfile(IdentityProviders::Identification& result, const Json::Value& claims,
                    const ProviderSettings& settings)
    {
      const std::shared_ptr<IAuthorizationService::UserProfile> profile =
        std::make_shared<IAuthorizationService::UserProfile>();
      if (!ClaimMapping::MapClaims(*profile, claims, settings))
      {
        result.outcome = IdentityProviders::Outcome_Refused;
        result.failedCheck = "name";
        return false;
      }

      result.outcome = IdentityProviders::Outcome_Verified;
      result.profile = profile;
      return true;
    }
  }


  IdentityProviders::IdentityProviders(const IdentitySettings& settings, const std::string& caBundle,
                                       uint32_t timeoutSeconds, const WallClock& clock) :
    settings_(settings),
    documents_(caBundle, timeoutSeconds, settings.maximumDocumentSize),
    clock_(clock ? clock : WallClock(GetWallClockSeconds)),
    verified_(settings.verifiedTokensCacheSize)
  {
    // The loop variable must be a reference: each Provider keeps the address of its settings, and
    // a copy would be gone after the iteration. documents_ is declared before providers_, so it is
    // built earlier and destroyed later than its users.
    for (const ProviderSettings& provider : settings_.providers)
    {
      providers_.push_back(std::unique_ptr<Provider>(new Provider(provider, documents_)));
    }
  }


  // Defined here because deleting through unique_ptr needs the complete Provider, which the header
  // only declares.
  IdentityProviders::~IdentityProviders() = default;


  bool IdentityProviders::ExtractToken(std::string& token, const Token& carrier, const std::string& value)
  {
    token.clear();

    if (carrier.GetType() == TokenType_HttpHeader)
    {
      static const char BEARER[] = "Bearer ";
      const size_t length = sizeof(BEARER) - 1;

      if (value.size() > length &&
          strncasecmp(value.c_str(), BEARER, length) == 0)
      {
        size_t start = length;
        while (start < value.size() && value[start] == ' ')
        {
          start++;
        }
        token = value.substr(start);
      }
      else if (strcasecmp(carrier.GetKey().c_str(), "Authorization") != 0)
      {
        // A header other than "Authorization" may carry the bare token. In "Authorization" another
        // scheme, such as "Basic abc", leaves token empty and the result false.
        token = value;
      }
    }
    else
    {
      token = value;
    }

    // A trailing space would change the cache key and make HasShape fail for a JWS.
    while (!token.empty() && token.back() == ' ')
    {
      token.pop_back();
    }

    return !token.empty();
  }


  void IdentityProviders::IdentifyJws(Identification& result, const std::string& token,
                                      const VerifiedTokenCache::Key& key, int64_t now)
  {
    CompactJws jws;
    if (!CompactJws::Parse(jws, token))
    {
      result.outcome = Outcome_Refused;
      result.failedCheck = "format";
      return;
    }

    // This issuer is not verified yet and only selects whose keys to try. A forged one gains
    // nothing, since Verify checks the signature with that provider's keys and then compares the
    // issuer in the verified claims.
    const Json::Value& iss = jws.payload["iss"];
    Provider* provider = nullptr;
    for (const std::unique_ptr<Provider>& candidate : providers_)
    {
      if (iss.isString() &&
          iss.asString() == candidate->settings.issuer)
      {
        provider = candidate.get();
        break;
      }
    }

    if (provider == nullptr)
    {
      result.outcome = Outcome_NotRecognised;
      result.failedCheck = "issuer";
      return;
    }

    result.issuer = provider->settings.issuer;

    Json::Value claims;
    if (!provider->verifier.Verify(claims, result.failedCheck, token, jws, now))
    {
      result.outcome = Outcome_Refused;
      return;
    }

    if (!MapProfile(result, claims, provider->settings))
    {
      return;
    }

    // The leeway of the expiry check is not added here: a token accepted shortly after its "exp"
    // is stored with a time already past.
    verified_.Store(key, result.profile, ReadExpiry(claims, now), now);
  }


  void IdentityProviders::IdentifyOpaque(Identification& result, const std::string& token,
                                         const VerifiedTokenCache::Key& key, int64_t now)
  {
    // This answer stands when no provider has an introspection client. In the loop below,
    // "continue" asks the next provider, while "break" only leaves the switch and goes on to the
    // mapping.
    result.outcome = Outcome_NotRecognised;
    result.failedCheck = "format";
    bool introspected = false;

    for (const std::unique_ptr<Provider>& provider : providers_)
    {
      if (!provider->settings.hasIntrospection)
      {
        continue;
      }

      Json::Value claims;
      std::string failedCheck;
      switch (provider->introspection.Introspect(claims, failedCheck, token, now))
      {
        case OpaqueTokenCheck::Answer_Inactive:
          // An earlier failure outweighs "not active": if the first provider fails and the second
          // does not know the token, the result stays refused with the first one's check and
          // issuer.
          if (result.outcome == Outcome_NotRecognised)
          {
            result.failedCheck = INACTIVE;
            introspected = true;
          }
          continue;

        case OpaqueTokenCheck::Answer_Failed:
          // Another provider may still know the token; refused unless one does
          result.outcome = Outcome_Refused;
          result.failedCheck = failedCheck;
          result.issuer = provider->settings.issuer;
          continue;

        // Ends the search, unlike a failure: later providers are not asked.
        case OpaqueTokenCheck::Answer_Refused:
          result.outcome = Outcome_Refused;
          result.failedCheck = failedCheck;
          result.issuer = provider->settings.issuer;
          return;

        case OpaqueTokenCheck::Answer_Active:
        default:
          break;
      }

      result.issuer = provider->settings.issuer;

      if (!MapProfile(result, claims, provider->settings))
      {
        return;
      }

      result.introspected = true;
      // An earlier provider may have left its failed check here before this one knew the token.
      result.failedCheck.clear();

      // With now 1000 and a cap of 300 seconds, an "exp" of 1100 is kept until 1100, while one of
      // 5000, or none, is kept until 1300.
      const int64_t cap = now + provider->settings.introspectionCacheSeconds;
      const int64_t expiry = ReadExpiry(claims, cap);
      verified_.Store(key, result.profile, expiry < cap ? expiry : cap, now);
      return;
    }

    // Both conditions are needed: a provider that failed might have known the token, so its
    // outcome must not be remembered as "not active". The empty profile is the mark that
    // IdentifyToken recognises when it finds the entry.
    if (introspected &&
        result.outcome == Outcome_NotRecognised)
    {
      // Every provider that was asked answered "not active": not asked again at once
      verified_.Store(key, VerifiedTokenCache::Profile(), now + INACTIVE_SECONDS, now);
    }
  }


  void IdentityProviders::Identify(Identification& result, const Token& carrier, const std::string& value)
  {
    result = Identification();

    std::string token;
    if (!ExtractToken(token, carrier, value))
    {
      result.outcome = Outcome_NotRecognised;
      result.failedCheck = "format";
      return;
    }

    IdentifyToken(result, token);
  }


  void IdentityProviders::IdentifyToken(Identification& result, const std::string& token)
  {
    result = Identification();

    // Tested before the token is hashed, parsed or sent to a provider, so an oversized one costs
    // none of that work.
    if (token.size() > settings_.maximumTokenSize)
    {
      result.outcome = Outcome_Refused;
      result.failedCheck = "size";
      return;
    }

    const int64_t now = clock_();
    const VerifiedTokenCache::Key key = verified_.GetKey(token);

    // A hit with an empty profile is a remembered "not active". Only the profile is stored, so
    // issuer stays empty and introspected stays false in a cached result, even if an introspection
    // gave it.
    if (verified_.Find(result.profile, key, now))
    {
      result.outcome = (result.profile.get() != nullptr ? Outcome_Verified : Outcome_NotRecognised);
      result.failedCheck = (result.profile.get() != nullptr ? "" : INACTIVE);
      result.cached = true;
      return;
    }

    // The shape alone decides: a token with two dots and only base64url characters is not
    // introspected, even when its issuer matches no provider.
    if (CompactJws::HasShape(token))
    {
      IdentifyJws(result, token, key, now);
    }
    else
    {
      IdentifyOpaque(result, token, key, now);
    }
  }
}
