/*
 * Builds a small set of test keys and certificates by running openssl through the shell in a
 * private folder. The constructor first writes the extension sections, which the later commands
 * name, then makes the authority, because MakeIssued signs with the authority's key and
 * certificate. File names come from a short name through GetKey and GetCertificate, so callers and
 * commands agree on them. Run starts the processes and turns a non-zero exit into an exception.
 */
#include "TestCertificates.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace VantiroTests
{
  namespace
  {
    // Extensions of each kind of certificate; "req" needs a distinguished-name section.
    const char* const CONFIGURATION =
      "[req]\n"
      "distinguished_name = dn\n"
      "prompt = no\n"
      "[dn]\n"
      "CN = unused\n"
      "[authority]\n"
      "basicConstraints = critical,CA:TRUE\n"
      "keyUsage = critical,keyCertSign,cRLSign\n"
      "subjectKeyIdentifier = hash\n"
      "[server]\n"
      "basicConstraints = CA:FALSE\n"
      "keyUsage = critical,digitalSignature\n"
      "extendedKeyUsage = serverAuth\n"
      "subjectAltName = IP:127.0.0.1\n"
      "[other_name]\n"
      "basicConstraints = CA:FALSE\n"
      "keyUsage = critical,digitalSignature\n"
      "extendedKeyUsage = serverAuth\n"
      "subjectAltName = DNS:elsewhere.invalid\n"
      "[client]\n"
      "basicConstraints = CA:FALSE\n"
      "keyUsage = critical,digitalSignature\n"
      "extendedKeyUsage = clientAuth\n";

    // Starts with a space because it is appended straight to the subcommand. "-nodes" leaves the
    // key unencrypted; without it openssl would ask for a passphrase.
    const char* const NEW_KEY = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  }


  TestCertificates::TestCertificates()
  {
    // mkdtemp replaces the six X in place, so it needs a writable string that ends with them.
    std::string pattern = (std::filesystem::temp_directory_path() / "vantiro-certificates-XXXXXX").string();
    if (mkdtemp(&pattern[0]) == nullptr)
    {
      throw std::runtime_error("TestCertificates: cannot create a temporary folder");
    }
    directory_ = pattern;

    {
      // The inner block closes the file, and so flushes it, before the first openssl command reads
      // it.
      std::ofstream file(directory_ + "/openssl.cnf");
      file << CONFIGURATION;
    }

    Run("req -x509" + std::string(NEW_KEY) + " -days 2 -subj /CN=Vantiro-Test-Authority -extensions authority"
        " -keyout " + GetKey("Authority") + " -out " + GetAuthority());
    // The authority must exist by now. "SelfSigned" below takes the same subject and the same
    // "server" section as "Server", so the two differ in their key and in who signed them.
    MakeIssued("Server", "/CN=127.0.0.1", "server");
    MakeIssued("OtherName", "/CN=elsewhere.invalid", "other_name");
    MakeIssued("Client", "/CN=vantiro-test-client", "client");
    Run("req -x509" + std::string(NEW_KEY) + " -days 2 -subj /CN=127.0.0.1 -extensions server"
        " -keyout " + GetKey("SelfSigned") + " -out " + GetCertificate("SelfSigned"));
  }


  TestCertificates::~TestCertificates()
  {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }


  std::string TestCertificates::GetCertificate(const std::string& name) const
  {
    return directory_ + "/" + name + ".pem";
  }


  std::string TestCertificates::GetKey(const std::string& name) const
  {
    return directory_ + "/" + name + ".key";
  }


  // Works in two steps: a key with a signing request, then a certificate signed by the authority.
  // The name "Server" gives Server.key, Server.csr and Server.pem.
  void TestCertificates::MakeIssued(const std::string& name, const std::string& subject,
                                    const std::string& extensions) const
  {
    const std::string request = directory_ + "/" + name + ".csr";
    Run("req -new" + std::string(NEW_KEY) + " -subj " + subject +
        " -keyout " + GetKey(name) + " -out " + request);

    // "x509 -req" reads the extensions from a file of its own
    Run("x509 -req -days 2 -in " + request + " -CA " + GetAuthority() + " -CAkey " + GetKey("Authority") +
        " -CAcreateserial -extfile " + directory_ + "/openssl.cnf -extensions " + extensions +
        " -out " + GetCertificate(name));
  }


  void TestCertificates::Run(const std::string& arguments) const
  {
    // A command overwrites the log of the one before, so after a failure it holds the output of
    // the failed command alone.
    const std::string log = directory_ + "/openssl.log";
    // "req -new" and "req -x509" match and get "-config"; "x509 -req" starts with "x509", does not
    // match, and relies on its "-extfile" instead.
    const bool isRequest = (arguments.compare(0, 3, "req") == 0);
    const std::string command = "openssl " + arguments +
      (isRequest ? " -config " + directory_ + "/openssl.cnf" : "") + " >" + log + " 2>&1";

    if (std::system(command.c_str()) != 0)
    {
      std::ifstream file(log);
      std::stringstream output;
      output << file.rdbuf();
      throw std::runtime_error("TestCertificates: \"" + command + "\" failed: " + output.str());
    }
  }
}
