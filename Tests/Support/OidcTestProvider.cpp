#include "OidcTestProvider.h"

#include "Tests/Support/ServerProcess.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace VantiroTests
{
  namespace
  {
    const char* const FOLDER = VANTIRO_SOURCE_DIR "/Tests/Support/OidcProvider";
  }


  OidcTestProvider::OidcTestProvider() :
    port_(0),
    pid_(-1)
  {
    port_ = LaunchOnReservedPort(reserved_, 5, [this](int port) { return Launch(port); },
                                 std::string("the OpenID Connect provider does not start ") +
                                 "(scripts/install-node-deps.sh " + FOLDER + ")");
  }


  OidcTestProvider::~OidcTestProvider()
  {
    if (pid_ > 0)
    {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }


  bool OidcTestProvider::Launch(int port)
  {
    const std::string portText = std::to_string(port);
    const std::string script = std::string(FOLDER) + "/provider.js";

    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1);
    pid_ = SpawnUntilReady({ "node", script, portText }, FOLDER, 300, std::chrono::milliseconds(50), [&client]() {
      httplib::Result result = client.Post("/test/mode?m=normal", "", "text/plain");
      return result && result->status == 200;
    });
    return pid_ > 0;
  }


  std::string OidcTestProvider::Call(const std::string& method, const std::string& path, const std::string& body) const
  {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30);
    httplib::Result result = (method == "POST" ? client.Post(path, body, "application/json") : client.Get(path));
    if (!result || result->status != 200)
    {
      ADD_FAILURE() << "the provider's test route " << path << " fails"
                    << (result ? ": " + result->body : std::string());
      return "";
    }
    return result->body;
  }


  std::string OidcTestProvider::GetIssuer() const
  {
    return "http://127.0.0.1:" + std::to_string(port_);
  }


  std::string OidcTestProvider::IssueToken(const std::string& user, const std::string& format,
                                          const std::string& audience) const
  {
    return Call("GET", "/test/token?user=" + user + "&format=" + format + "&audience=" + audience);
  }


  std::string OidcTestProvider::Sign(const std::string& claimsJson) const
  {
    return Call("POST", "/test/sign", claimsJson);
  }


  std::string OidcTestProvider::GetKeySet() const
  {
    return Call("GET", "/jwks");
  }


  std::string OidcTestProvider::GetPublicKeyPem() const
  {
    return Call("GET", "/test/public.pem");
  }


  void OidcTestProvider::RotateKeys() const
  {
    Call("POST", "/test/rotate");
  }


  int OidcTestProvider::CountRequests(const std::string& path) const
  {
    return atoi(Call("GET", "/test/count?path=" + path).c_str());
  }


  void OidcTestProvider::SetMode(const std::string& mode) const
  {
    Call("POST", "/test/mode?m=" + mode);
  }
}
