/**
 * A real redis-server for tests, on 127.0.0.1 at a free port, with a
 * temporary directory and no persistence, from construction to destruction.
 * Stop() and Start() restart it on the same port, which stays reserved for it
 * meanwhile (Tests/Support/ReservedPort.h); Pause() and Resume() freeze
 * it (SIGSTOP/SIGCONT), the way a Redis that answers too late looks.
 * Used from the test thread only.
 */
#pragma once

#include "Tests/Support/ReservedPort.h"

#include <memory>
#include <string>
#include <sys/types.h>

namespace VantiroTests
{
  class RedisTestServer
  {
  private:
    std::string directory_;
    std::unique_ptr<ReservedPort> reserved_;
    int port_;
    pid_t pid_;

    bool Launch(int port);

  public:
    /** Fails the test (ADD_FAILURE) when no server starts. */
    RedisTestServer();
    ~RedisTestServer();

    RedisTestServer(const RedisTestServer&) = delete;
    RedisTestServer& operator=(const RedisTestServer&) = delete;

    int GetPort() const { return port_; }

    /** "redis://127.0.0.1:port" */
    std::string GetUrl() const;

    /** True when the server answers PING. */
    bool IsAnswering() const;

    void Stop();

    /** On the same port; true once it answers. */
    bool Start();

    void Pause();
    void Resume();

    /** What redis-cli prints for these arguments (quoted as for a shell) against this server. */
    std::string Cli(const std::string& arguments) const;
  };
}
