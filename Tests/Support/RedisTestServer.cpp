/*
 * Runs redis-server as a child process and controls it with signals. The constructor makes the
 * directory, then tries reserved ports until Launch reports a server that answers Ping. Launch
 * sets pid_, and a positive pid_ is what Stop, Start, Pause and Resume take as a running child.
 * The port stays the same after construction, so clients keep a valid URL across Stop and Start.
 */
#include "RedisTestServer.h"

#include "Tests/Support/ServerProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace VantiroTests
{
  namespace
  {
    // Opens a new connection for one PING. While the server is paused, the system can still accept
    // the connection, so the probe then fails only after the 5 second wait for a reply.
    bool Ping(int port)
    {
      const int s = socket(AF_INET, SOCK_STREAM, 0);
      if (s < 0)
      {
        return false;
      }

      struct sockaddr_in address;
      memset(&address, 0, sizeof(address));
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(port));

      bool ok = false;
      // MSG_NOSIGNAL turns a connection closed by the peer into a failed send, where SIGPIPE would
      // end the test process.
      if (connect(s, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0 &&
          send(s, "PING\r\n", 6, MSG_NOSIGNAL) == 6)
      {
        struct pollfd fd = { s, POLLIN, 0 };
        char buffer[16] = { 0 };
        ok = (poll(&fd, 1, 5000) == 1 &&   // a loaded machine may keep redis-server waiting
              recv(s, buffer, sizeof(buffer) - 1, 0) > 0 &&
              strncmp(buffer, "+PONG", 5) == 0);
      }

      close(s);
      return ok;
    }
  }


  RedisTestServer::RedisTestServer() :
    port_(0),
    pid_(-1)
  {
    char pattern[] = "/tmp/vantiro-redis.XXXXXX";
    if (mkdtemp(pattern) == nullptr)
    {
      ADD_FAILURE() << "cannot create a directory for redis-server";
      return;
    }
    directory_ = pattern;

    port_ = LaunchOnReservedPort(reserved_, 10, [this](int port) { return Launch(port); },
                                 "redis-server does not start (scripts/install-deps.sh installs it)");
  }


  RedisTestServer::~RedisTestServer()
  {
    // The server must be gone before its working directory and log file are removed.
    Stop();

    if (!directory_.empty())
    {
      const std::string command = "rm -rf '" + directory_ + "'";
      if (system(command.c_str()) != 0)
      {
        // A leftover temporary directory
      }
    }
  }


  bool RedisTestServer::Launch(int port)
  {
    const std::string portText = std::to_string(port);
    const std::vector<std::string> args = {
      "redis-server", "--bind", "127.0.0.1", "--port", portText, "--dir", directory_,
      "--save", "", "--appendonly", "no", "--daemonize", "no", "--logfile", directory_ + "/redis.log"
    };

    // Up to 200 probes with 25 ms pauses allow about 5 seconds, plus the time the probes take. On
    // failure pid_ becomes -1.
    pid_ = SpawnUntilReady(args, "", 200, std::chrono::milliseconds(25), [port]() { return Ping(port); });
    return pid_ > 0;
  }


  std::string RedisTestServer::GetUrl() const
  {
    return "redis://127.0.0.1:" + std::to_string(port_);
  }


  bool RedisTestServer::IsAnswering() const
  {
    return port_ != 0 && Ping(port_);
  }


  void RedisTestServer::Stop()
  {
    if (pid_ > 0)
    {
      kill(pid_, SIGCONT);
      kill(pid_, SIGKILL);
      // Reaps the child, so that it has really ended, and its socket is closed, before Start binds
      // the port again.
      waitpid(pid_, nullptr, 0);
      // Keeps a second Stop, such as the destructor's, from signalling a pid that the system may
      // have reused.
      pid_ = -1;
    }
  }


  bool RedisTestServer::Start()
  {
    if (pid_ > 0)
    {
      return true;
    }

    for (int attempt = 0; attempt < 20; attempt++)
    {
      if (Launch(port_))
      {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    return false;
  }


  std::string RedisTestServer::Cli(const std::string& arguments) const
  {
    // The shell splits the arguments, and 2>&1 puts error messages into the returned text as well.
    const std::string command = "redis-cli -p " + std::to_string(port_) + " " + arguments + " 2>&1";

    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe != nullptr)
    {
      char buffer[4096];
      size_t size;
      while ((size = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
      {
        output.append(buffer, size);
      }
      pclose(pipe);
    }

    return output;
  }


  void RedisTestServer::Pause()
  {
    if (pid_ > 0)
    {
      kill(pid_, SIGSTOP);
    }
  }


  void RedisTestServer::Resume()
  {
    if (pid_ > 0)
    {
      kill(pid_, SIGCONT);
    }
  }
}
