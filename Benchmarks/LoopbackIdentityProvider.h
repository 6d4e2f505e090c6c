/**
 * An OpenID Connect provider reduced to what the plug-in reads of one, for
 * measurements: its metadata and its key set (one RSA key) served on
 * 127.0.0.1 by a thread of its own, from construction to destruction, and
 * RS256 tokens signed here over chosen claims. GetOption() gives the option
 * "OpenIdConnect" that names it, with the role "doctor" -> "view" and the
 * group "cardiology" -> label "cardio".
 *
 * Sign() may be called from any thread; the rest from the benchmark's.
 */
#pragma once

#include <httplib.h>
#include <json/value.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace VantiroBenchmarks
{
  class LoopbackIdentityProvider
  {
  private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
    httplib::Server server_;
    std::string issuer_;
    std::string metadata_;
    std::string jwks_;
    std::thread listener_;

  public:
    /** Throws std::runtime_error when it cannot start. */
    LoopbackIdentityProvider();
    ~LoopbackIdentityProvider();

    LoopbackIdentityProvider(const LoopbackIdentityProvider&) = delete;
    LoopbackIdentityProvider& operator=(const LoopbackIdentityProvider&) = delete;

    const std::string& GetIssuer() const { return issuer_; }

    /** The option "OpenIdConnect" of the section. */
    Json::Value GetOption() const;

    /** A JWS (RS256) over claims. */
    std::string Sign(const Json::Value& claims) const;

    /** The token of a cardiology doctor, valid for an hour; jti makes it unique. */
    std::string IssueToken(const std::string& jti) const;
  };
}
