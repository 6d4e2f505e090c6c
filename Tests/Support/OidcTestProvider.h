/**
 * A real OpenID Connect provider for tests: the script of
 * Tests/Support/OidcProvider (the npm package oidc-provider, installed from
 * its lockfile by scripts/install-node-deps.sh, which the CTest fixture of
 * these tests runs) under the machine's node, on 127.0.0.1 at a reserved
 * port, from construction to destruction. Its users, clients and test routes
 * are described at the top of provider.js. Used from the test thread only.
 */
#pragma once

#include "Tests/Support/ReservedPort.h"

#include <memory>
#include <string>
#include <sys/types.h>

namespace VantiroTests
{
  class OidcTestProvider
  {
  private:
    std::unique_ptr<ReservedPort> reserved_;
    int port_;
    pid_t pid_;

    bool Launch(int port);

    /** The body of a test route's answer; "" (and a test failure) when it fails. */
    std::string Call(const std::string& method, const std::string& path, const std::string& body = "") const;

  public:
    /** Fails the test (ADD_FAILURE) when the provider does not start. */
    OidcTestProvider();
    ~OidcTestProvider();

    OidcTestProvider(const OidcTestProvider&) = delete;
    OidcTestProvider& operator=(const OidcTestProvider&) = delete;

    /** "http://127.0.0.1:port" */
    std::string GetIssuer() const;

    /** An access token that the provider issues to user: "jwt" or "opaque" (for introspection),
     *  for the audience "vantiro" unless another is given. */
    std::string IssueToken(const std::string& user, const std::string& format = "jwt",
                           const std::string& audience = "vantiro") const;

    /** A JWS (RS256, the current key and kid) over the claims given as JSON text. */
    std::string Sign(const std::string& claimsJson) const;

    /** The provider's key set, as its "jwks_uri" serves it. */
    std::string GetKeySet() const;

    /** The current public key, PEM. */
    std::string GetPublicKeyPem() const;

    /** A new signing key, the old one dropped from the key set. */
    void RotateKeys() const;

    /** The requests that the provider received on one of its own paths ("/jwks",
     *  "/token/introspection", ...). */
    int CountRequests(const std::string& path) const;

    /** "normal", "down" (connections closed unanswered), "garbage" or "huge" (the metadata and the
     *  key set answered with a body that is not JSON, or of 4 MiB). */
    void SetMode(const std::string& mode) const;
  };
}
