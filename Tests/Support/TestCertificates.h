/**
 * Certificates made for one test by the openssl command line, in a fresh
 * temporary folder removed at destruction: a test certificate authority, and
 * PEM certificates with unencrypted keys for
 *   - "Server": 127.0.0.1 (as an IP address name), issued by the authority;
 *   - "OtherName": the host name "elsewhere.invalid" only, issued by the authority;
 *   - "SelfSigned": 127.0.0.1, signed by itself;
 *   - "Client": a client certificate issued by the authority.
 * Construction throws std::runtime_error, with openssl's output, when a
 * command fails. Not shared between threads.
 */
#pragma once

#include <string>

namespace VantiroTests
{
  class TestCertificates
  {
  private:
    std::string directory_;

    void Run(const std::string& arguments) const;
    void MakeIssued(const std::string& name, const std::string& subject, const std::string& extensions) const;

  public:
    TestCertificates();
    ~TestCertificates();

    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    const std::string& GetDirectory() const { return directory_; }

    /** directory + "/" + name + ".pem" (certificate) or ".key" (its key). */
    std::string GetCertificate(const std::string& name) const;
    std::string GetKey(const std::string& name) const;

    /** The authority's certificate, the CA bundle that trusts it alone. */
    std::string GetAuthority() const { return GetCertificate("Authority"); }
  };
}
