/**
 * Starting a real server program for tests: on a port of ReservedPort, as a
 * child process that keeps none of the test's descriptors beyond stdin,
 * stdout and stderr, waited for until it answers. Used from the test thread
 * only.
 */
#pragma once

#include "Tests/Support/ReservedPort.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace VantiroTests
{
  /** Reserves a port and calls launch(port) until a launch succeeds, at most attempts times; that port,
   *  kept in reserved, or 0 after a test failure (failure when no launch succeeds). */
  inline int LaunchOnReservedPort(std::unique_ptr<ReservedPort>& reserved, int attempts,
                                  const std::function<bool(int port)>& launch, const std::string& failure)
  {
    for (int attempt = 0; attempt < attempts; attempt++)
    {
      std::unique_ptr<ReservedPort> candidate;
      try
      {
        candidate.reset(new ReservedPort);
      }
      catch (const std::runtime_error& e)
      {
        ADD_FAILURE() << e.what();
        return 0;
      }

      if (launch(candidate->GetPort()))
      {
        const int port = candidate->GetPort();
        reserved = std::move(candidate);
        return port;
      }
    }

    ADD_FAILURE() << failure;
    return 0;
  }


  /** Runs args (found on the PATH) in folder, or here when folder is empty, and asks ready() every pause,
   *  at most tries times: the child's pid once it is ready, -1 when it exits first, cannot start or is
   *  not ready in time (then killed). */
  inline pid_t SpawnUntilReady(std::vector<std::string> args, const std::string& folder, int tries,
                               std::chrono::milliseconds pause, const std::function<bool()>& ready)
  {
    std::vector<char*> argv;
    for (std::string& arg : args)
    {
      argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0)
    {
      // Not the test's sockets: a listening socket that the test closes would stay open in the server
      close_range(3, ~0U, 0);
      if (!folder.empty() &&
          chdir(folder.c_str()) != 0)
      {
        _exit(126);
      }
      execvp(argv[0], argv.data());
      _exit(127);
    }
    else if (pid < 0)
    {
      return -1;
    }

    for (int i = 0; i < tries; i++)
    {
      if (ready())
      {
        return pid;
      }

      int status;
      if (waitpid(pid, &status, WNOHANG) == pid)
      {
        return -1;  // another program listens there, or the program is missing
      }

      std::this_thread::sleep_for(pause);
    }

    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
}
