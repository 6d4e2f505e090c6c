// The dev host and the sample web service take a burst of connections at
// once: while nobody accepts them (the accept loop not started, or the
// process stopped), the system completes as many handshakes as the listening
// backlog allows. With the library's backlog of 5 only about six would.

#include "HostStandIn/DevHostRoutes.h"
#include "HostStandIn/DevHostServer.h"
#include "Tests/Support/PluginTestHost.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace HostStandIn;

namespace
{
  const size_t BURST = 64;

  /** Opens count connections to 127.0.0.1:port at once and tells how many are
   *  established within a few seconds (a dropped SYN is retried after 1 s, and
   *  dropped again while the queue stays full). */
  size_t CountEstablished(int port, size_t count)
  {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    std::vector<int> sockets;
    for (size_t i = 0; i < count; i++)
    {
      const int sock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (sock < 0)
      {
        break;
      }
      connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
      sockets.push_back(sock);
    }

    size_t established = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::vector<bool> done(sockets.size(), false);

    while (established < sockets.size() &&
           std::chrono::steady_clock::now() < limit)
    {
      for (size_t i = 0; i < sockets.size(); i++)
      {
        if (done[i])
        {
          continue;
        }

        pollfd entry = { sockets[i], POLLOUT, 0 };
        if (poll(&entry, 1, 0) == 1)
        {
          int error = 0;
          socklen_t length = sizeof(error);
          getsockopt(sockets[i], SOL_SOCKET, SO_ERROR, &error, &length);
          done[i] = true;
          if (error == 0)
          {
            established++;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    for (int sock : sockets)
    {
      close(sock);
    }

    return established;
  }
}


TEST(ListenBacklog, TheDevHostTakesABurstOfConnections)
{
  StandInHost host;
  std::ostringstream output;
  DevHostLog log(output);
  FillSampleStore(host.GetStore());
  DevHostRoutes routes(host.GetStore(), "dicom-web", Json::Value(Json::objectValue));
  DevHostServer server(host, routes, log);

  const int port = server.Bind("127.0.0.1", 0);
  ASSERT_GT(port, 0);

  // Bound, listening, and accepting nothing: the handshakes wait in the backlog
  EXPECT_EQ(BURST, CountEstablished(port, BURST));
}


TEST(ListenBacklog, TheSampleWebServiceTakesABurstOfConnections)
{
  char directory[] = "/tmp/vantiro-backlog-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(directory));
  const std::string portFile = std::string(directory) + "/port";

  const std::string data = VANTIRO_SOURCE_DIR "/Samples/data/auth-service.json";
  std::vector<std::string> arguments = {
    VANTIRO_SAMPLE_AUTH, "--data", data, "--port", "0", "--port-file", portFile, "--stop-with-parent"
  };
  std::vector<char*> argv;
  for (std::string& argument : arguments)
  {
    argv.push_back(&argument[0]);
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  pid_t child = -1;
  ASSERT_EQ(0, posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ));
  posix_spawn_file_actions_destroy(&actions);

  int port = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (port == 0 && std::chrono::steady_clock::now() < limit)
  {
    std::ifstream file(portFile);
    if (!(file >> port))
    {
      port = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  size_t established = 0;
  if (port > 0)
  {
    // A stopped process accepts nothing; the system still completes the handshakes it may queue
    kill(child, SIGSTOP);
    established = CountEstablished(port, BURST);
    kill(child, SIGCONT);
  }

  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  unlink(portFile.c_str());
  rmdir(directory);

  ASSERT_GT(port, 0) << "the sample service did not start";
  EXPECT_EQ(BURST, established);
}
