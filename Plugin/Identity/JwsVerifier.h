/**
 * The verification of a provider's JWS token: its "alg" among the
 * provider's accepted algorithms (never "none", never an HMAC algorithm, no
 * "crit" extension), its signature checked by cjose with one of the
 * provider's keys whose type fits the algorithm (and whose identifier is the
 * token's "kid" when it names one), then the claims of the verified payload:
 * "iss" exactly the issuer, "aud" holding the audience, "exp" (required) and
 * "nbf" within the leeway. A failure names the check that refused, never the
 * token.
 *
 * Holds references only; safe to call from many threads when the keys are.
 */
#pragma once

#include "CompactJws.h"
#include "ProviderKeys.h"
#include "ProviderSettings.h"

#include <json/value.h>

#include <cstdint>
#include <string>

namespace VantiroPlugins
{
  class JwsVerifier
  {
  private:
    const ProviderSettings& settings_;
    ProviderKeys& keys_;

  public:
    JwsVerifier(const ProviderSettings& settings, ProviderKeys& keys) : settings_(settings), keys_(keys) {}

    /** claims gets the verified payload; now is the time in seconds since the epoch. False with
     *  failedCheck ("algorithm", "key", "signature", "issuer", "audience", "expiry", "not yet valid"). */
    bool Verify(Json::Value& claims, std::string& failedCheck, const std::string& token, const CompactJws& jws,
                int64_t now);

    /** The checks of the claims alone (issuer, audience, times); requireExpiry: a missing "exp" fails. */
    static bool CheckClaims(std::string& failedCheck, const Json::Value& claims, const ProviderSettings& settings,
                            int64_t now, bool requireExpiry);
  };
}
