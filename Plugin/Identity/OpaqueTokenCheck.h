/**
 * The introspection of an opaque token at one provider (RFC 7662): a POST of
 * the token to the introspection endpoint with the client's credentials in
 * HTTP basic authentication. An active answer must hold the audience, name
 * the provider's issuer when it names one, and be within its times. Neither
 * the token nor the client secret is ever logged.
 *
 * Holds references only; safe to call from many threads when the keys are.
 */
#pragma once

#include "ProviderDocuments.h"
#include "ProviderKeys.h"
#include "ProviderSettings.h"

#include <json/value.h>

#include <cstdint>
#include <string>

namespace VantiroPlugins
{
  class OpaqueTokenCheck
  {
  public:
    enum Answer
    {
      Answer_Active,     // claims holds the answer, which passed the checks
      Answer_Inactive,   // the provider does not know the token as active
      Answer_Refused,    // active, but failedCheck refused it
      Answer_Failed      // no usable answer (failedCheck says why)
    };

  private:
    const ProviderSettings& settings_;
    const ProviderDocuments& documents_;
    ProviderKeys& keys_;

  public:
    OpaqueTokenCheck(const ProviderSettings& settings, const ProviderDocuments& documents, ProviderKeys& keys) :
      settings_(settings), documents_(documents), keys_(keys) {}

    /** now is the time in seconds since the epoch. */
    Answer Introspect(Json::Value& claims, std::string& failedCheck, const std::string& token, int64_t now);
  };
}
