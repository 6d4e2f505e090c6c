/*
 * Decides whether a JWS is genuine and meant for this plug-in. Verify checks the header, picks
 * candidate keys, verifies the signature and only then hands the claims to CheckClaims, stopping
 * at the first failure and naming it in failedCheck. The claims it returns are parsed from the
 * bytes that cjose verified, not from the payload decoded earlier. CheckClaims uses no key, and
 * its caller chooses whether an expiry is required.
 */
#include "JwsVerifier.h"

#include <cjose/jws.h>

#include <memory>
#include <vector>

namespace VantiroPlugins
{
  namespace
  {
    // Lets unique_ptr release the imported JWS on every return of Verify.
    struct ReleaseJws
    {
      void operator()(cjose_jws_t* jws) const
      {
        cjose_jws_release(jws);
      }
    };


    bool HoldsAudience(const Json::Value& aud, const std::string& audience)
    {
      if (aud.isString())
      {
        return aud.asString() == audience;
      }

      if (aud.isArray())
      {
        for (const Json::Value& item : aud)
        {
          if (item.isString() &&
              item.asString() == audience)
          {
            return true;
          }
        }
      }

      return false;
    }


    bool ReadTime(int64_t& seconds, const Json::Value& value)
    {
      if (!value.isNumeric())
      {
        return false;
      }

      const double number = value.asDouble();
      // Written as a negation so that NaN, which fails both comparisons, is refused too. The
      // bounds keep the cast defined and leave room to add the leeway without overflow.
      if (!(number > -1e15 && number < 1e15))
      {
        return false;
      }

      seconds = static_cast<int64_t>(number);
      return true;
    }
  }


  bool JwsVerifier::CheckClaims(std::string& failedCheck, const Json::Value& claims, const ProviderSettings& settings,
                                int64_t now, bool requireExpiry)
  {
    // Compares type and text, so a missing issuer or one that is not a text fails as well.
    if (claims["iss"] != Json::Value(settings.issuer))
    {
      failedCheck = "issuer";
      return false;
    }

    if (!HoldsAudience(claims["aud"], settings.audience))
    {
      failedCheck = "audience";
      return false;
    }

    const int64_t leeway = settings.leewaySeconds;

    int64_t exp = 0;
    // Without requireExpiry a missing "exp" passes, but one that is present must still hold. With
    // "exp" 1000 and a leeway of 60, the token passes up to 1060 and fails from 1061.
    if (claims.isMember("exp") || requireExpiry)
    {
      if (!ReadTime(exp, claims["exp"]) ||
          now > exp + leeway)
      {
        failedCheck = "expiry";
        return false;
      }
    }

    int64_t nbf = 0;
    // The leeway works the other way here: "nbf" 1000 with a leeway of 60 passes from 940 on.
    if (claims.isMember("nbf") &&
        (!ReadTime(nbf, claims["nbf"]) ||
         now + leeway < nbf))
    {
      failedCheck = "not yet valid";
      return false;
    }

    return true;
  }


  bool JwsVerifier::Verify(Json::Value& claims, std::string& failedCheck, const std::string& token,
                           const CompactJws& jws, int64_t now)
  {
    // The token names its own algorithm, so the provider's settings must allow it as well. "crit"
    // lists extensions that a verifier has to understand; none is handled here, so its presence is
    // enough to refuse.
    const Json::Value& alg = jws.header["alg"];
    if (!alg.isString() ||
        !ProviderSettings::IsSupportedAlgorithm(alg.asString()) ||
        settings_.algorithms.count(alg.asString()) == 0 ||
        jws.header.isMember("crit"))
    {
      failedCheck = "algorithm";
      return false;
    }

    const Json::Value& kidValue = jws.header["kid"];
    if (!kidValue.isNull() && !kidValue.isString())
    {
      failedCheck = "key";
      return false;
    }
    const std::string kid = (kidValue.isString() ? kidValue.asString() : "");

    // candidates holds bare pointers, so this shared pointer must live until the loop over them
    // has ended.
    std::shared_ptr<const KeySet> keys = keys_.GetKeys(kid);
    std::vector<const cjose_jwk_t*> candidates;
    if (keys.get() != nullptr)
    {
      keys->Find(candidates, alg.asString(), kid);
    }

    if (candidates.empty())
    {
      failedCheck = "key";
      return false;
    }

    cjose_err error;
    std::unique_ptr<cjose_jws_t, ReleaseJws> imported(cjose_jws_import(token.c_str(), token.size(), &error));
    if (imported.get() == nullptr)
    {
      failedCheck = "signature";
      return false;
    }

    bool verified = false;
    // Several keys may fit, for instance when the token names no "kid"; one that verifies is
    // enough.
    for (const cjose_jwk_t* key : candidates)
    {
      if (cjose_jws_verify(imported.get(), key, &error))
      {
        verified = true;
        break;
      }
    }

    // The plaintext belongs to the imported JWS: it is not freed here and must be parsed before
    // that is released.
    uint8_t* plaintext = nullptr;
    size_t length = 0;
    if (!verified ||
        !cjose_jws_get_plaintext(imported.get(), &plaintext, &length, &error) ||
        !ProviderDocuments::ParseObject(claims, reinterpret_cast<const char*>(plaintext), length))
    {
      failedCheck = "signature";
      return false;
    }

    return CheckClaims(failedCheck, claims, settings_, now, true);
  }
}
