/*
 * Runs provider.js under node as a child process and turns each method into an HTTP request to it.
 * The constructor reserves a port and has Launch fork the child and wait until it answers; only
 * then are port_ and pid_ set. Later requests go through Call, which reports a failure to
 * GoogleTest instead of throwing. The destructor kills the child.
 */
#include "OidcTestProvider.h"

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
    // Each attempt takes a new ReservedPort; that of a failed attempt is dropped at the end of its
    // round.
    for (int attempt = 0; attempt < 5; attempt++)
    {
      std::unique_ptr<ReservedPort> reserved;
      try
      {
        reserved.reset(new ReservedPort);
      }
      catch (const std::runtime_error& e)
      {
        ADD_FAILURE() << e.what();
        return;
      }

      if (Launch(reserved->GetPort()))
      {
        port_ = reserved->GetPort();
        // Members are destroyed after the destructor's body, so the reservation outlasts the child
        // that uses the port.
        reserved_ = std::move(reserved);
        return;
      }
    }

    ADD_FAILURE() << "the OpenID Connect provider does not start (scripts/install-node-deps.sh " << FOLDER << ")";
  }


  OidcTestProvider::~OidcTestProvider()
  {
    // Without a started child pid_ is still -1, and kill(-1, SIGKILL) would signal every process
    // this user may signal.
    if (pid_ > 0)
    {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }


  bool OidcTestProvider::Launch(int port)
  {
    // Both texts are built before the fork: allocating in the child could hang on a lock that
    // another thread held at that moment.
    const std::string portText = std::to_string(port);
    const std::string script = std::string(FOLDER) + "/provider.js";

    const pid_t pid = fork();
    if (pid == 0)
    {
      // Keeps only stdin, stdout and stderr, so the child does not hold the test's sockets and
      // files open.
      close_range(3, ~0U, 0);
      if (chdir(FOLDER) != 0)
      {
        // _exit skips the exit handlers and stdio buffers copied from the test process.
        _exit(126);
      }
      execlp("node", "node", script.c_str(), portText.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    else if (pid < 0)
    {
      return false;
    }

    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1);
    // Up to 300 tries with 50 ms pauses, so about 15 seconds plus the time of the requests.
    for (int i = 0; i < 300; i++)
    {
      httplib::Result result = client.Post("/test/mode?m=normal", "", "text/plain");
      if (result && result->status == 200)
      {
        pid_ = pid;
        return true;
      }

      int status;
      // A child that ended early, for example with 127 because node was not found, is reaped here,
      // so waiting stops at once.
      if (waitpid(pid, &status, WNOHANG) == pid)
      {
        return false;
      }

      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // Still running but never ready: it is killed and reaped so that the next attempt leaves no
    // stray process.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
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
    // The values enter the query unescaped, so they must be text that needs no URL encoding.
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
    // When Call fails it returns "", which atoi reads as 0; the test failure it adds tells this
    // from a true zero.
    return atoi(Call("GET", "/test/count?path=" + path).c_str());
  }


  void OidcTestProvider::SetMode(const std::string& mode) const
  {
    Call("POST", "/test/mode?m=" + mode);
  }
}
