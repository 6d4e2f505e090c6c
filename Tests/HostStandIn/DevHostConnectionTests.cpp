// The dev host over real connections on 127.0.0.1: clients that trickle their
// headers cannot hold every worker thread, the filter gets the GET arguments
// of the query string only, and its console log keeps one line per entry
// whatever the request holds.

#include "Tests/HostStandIn/DevHostFixture.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

using namespace HostStandIn;

// Far longer than the headers timeout of the test's dev host.
static const int CLIENT_TIMEOUT_SECONDS = 30;

namespace
{
  /** A dev host without a plug-in over the sample store, serving HTTP on its own thread. */
  class DevHostConnectionTest : public DevHostFixture
  {
  protected:
    std::thread thread_;
    int port_ = -1;

    void Start(std::chrono::milliseconds headersTimeout)
    {
      MakeServer();
      server_->SetHeadersTimeout(headersTimeout);
      port_ = server_->Bind("127.0.0.1", 0);
      ASSERT_LT(0, port_);
      thread_ = std::thread([this] { server_->Run(); });
    }

    void TearDown() override
    {
      if (server_)
      {
        server_->Stop();
      }
      if (thread_.joinable())
      {
        thread_.join();
      }
    }
  };

  int Connect(int port)
  {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock >= 0 &&
        connect(sock, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0)
    {
      return sock;
    }
    if (sock >= 0)
    {
      close(sock);
    }
    return -1;
  }

  bool SendText(int sock, const std::string& text)
  {
    return send(sock, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }

  /**
   * Clients that open a connection, send a request line and then one header
   * line every interval, never ending the headers. A connection that the
   * server closes is opened again, so they keep pressing until Stop().
   */
  class TricklingClients
  {
  private:
    std::atomic<bool> stop_{ false };
    std::atomic<unsigned int> closedByServer_{ 0 };
    std::mutex mutex_;
    std::condition_variable connected_;
    unsigned int connectedOnce_ = 0;
    std::vector<std::thread> threads_;

    void Trickle(int port, std::chrono::milliseconds interval)
    {
      bool first = true;
      while (!stop_)
      {
        const int sock = Connect(port);
        if (sock < 0)
        {
          std::this_thread::sleep_for(interval);
          continue;
        }

        bool open = SendText(sock, "GET /studies HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        if (first)
        {
          first = false;
          std::lock_guard<std::mutex> lock(mutex_);
          connectedOnce_++;
          connected_.notify_all();
        }

        while (open && !stop_)
        {
          std::this_thread::sleep_for(interval);
          char byte;
          // The server closing the connection (or answering it) ends this round.
          if (recv(sock, &byte, 1, MSG_DONTWAIT) >= 0 ||
              !SendText(sock, "X-Slow: 1\r\n"))
          {
            open = false;
            closedByServer_++;
          }
        }

        close(sock);
      }
    }

  public:
    void Start(int port, unsigned int count, std::chrono::milliseconds interval)
    {
      for (unsigned int i = 0; i < count; i++)
      {
        threads_.emplace_back([this, port, interval] { Trickle(port, interval); });
      }

      std::unique_lock<std::mutex> lock(mutex_);
      connected_.wait(lock, [this, count] { return connectedOnce_ == count; });
    }

    void Stop()
    {
      stop_ = true;
      for (std::thread& thread : threads_)
      {
        thread.join();
      }
      threads_.clear();
    }

    unsigned int GetClosedByServer() const
    {
      return closedByServer_;
    }

    ~TricklingClients()
    {
      Stop();
    }
  };
}


TEST_F(DevHostConnectionTest, ClientsThatTrickleTheirHeadersDoNotKeepOtherRequestsWaiting)
{
  ASSERT_NO_FATAL_FAILURE(Start(std::chrono::milliseconds(1000)));

  // More connections than the dev host has worker threads, each well within the
  // read timeout between two of its lines, and all its threads busy with them.
  TricklingClients clients;
  clients.Start(port_, DevHostServer::WORKER_THREADS + 6, std::chrono::milliseconds(200));
  bool saturated = false;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!saturated && std::chrono::steady_clock::now() < giveUp)
  {
    saturated = (server_->CountServedConnections() >= DevHostServer::WORKER_THREADS);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(saturated);

  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(CLIENT_TIMEOUT_SECONDS);
  client.set_read_timeout(CLIENT_TIMEOUT_SECONDS);
  const httplib::Result result = client.Get("/studies");

  ASSERT_TRUE(result) << "no answer: " << httplib::to_string(result.error());
  EXPECT_EQ(200, result->status);

  clients.Stop();
  EXPECT_LT(0u, clients.GetClosedByServer());
}


TEST_F(DevHostConnectionTest, TheRequestLogEscapesADecodedLineBreak)
{
  ASSERT_NO_FATAL_FAILURE(Start(std::chrono::milliseconds(5000)));

  httplib::Client client("127.0.0.1", port_);
  const httplib::Result result = client.Get("/studies/a%0AHTTP%20GET%20/studies%20-%3E%20200");
  ASSERT_TRUE(result);
  EXPECT_EQ(400, result->status);

  server_->Stop();
  thread_.join();
  log_.Flush();

  const std::string text = output_.str();
  EXPECT_NE(std::string::npos, text.find("HTTP GET /studies/a\\nHTTP GET /studies -> 200 -> 400 ("));
  EXPECT_EQ(std::string::npos, text.find("\nHTTP GET /studies -> 200")) << text;
}


namespace
{
  // The GET arguments of the last request, as the filter registered below was handed them.
  std::mutex filteredMutex;
  Pairs filteredArguments;

  int32_t RecordArguments(VantiroPluginHttpMethod, const char*, const char*, uint32_t, const char* const*,
                          const char* const*, uint32_t getCount, const char* const* getKeys,
                          const char* const* getValues)
  {
    std::lock_guard<std::mutex> lock(filteredMutex);
    filteredArguments.clear();
    for (uint32_t i = 0; i < getCount; i++)
    {
      filteredArguments.emplace_back(getKeys[i], getValues[i]);
    }
    return 1;
  }
}


TEST_F(DevHostConnectionTest, TheFilterGetsTheArgumentsOfTheQueryStringOnly)
{
  VantiroPluginContext* context = host_.GetContext();
  VantiroPluginIncomingHttpRequestFilterParams filter = { RecordArguments };
  ASSERT_EQ(0, context->InvokeService(context, HostService_RegisterRequestFilter, &filter));
  ASSERT_NO_FATAL_FAILURE(Start(std::chrono::milliseconds(5000)));

  // A body given to curl with -d is sent form-encoded: its fields are no GET arguments.
  const struct { const char* target; const char* body; Pairs expected; } cases[] = {
    { "/auth/tokens/decode", "token=secret-token-value", {} },
    { "/auth/tokens/decode?expand=1", "token=secret-token-value&expand=2", { { "expand", "1" } } },
    { "/studies?token=abc&limit=2", "", { { "limit", "2" }, { "token", "abc" } } },
  };
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(CLIENT_TIMEOUT_SECONDS);
  for (const auto& item : cases)
  {
    const httplib::Result result = client.Post(item.target, item.body, "application/x-www-form-urlencoded");
    ASSERT_TRUE(result) << item.target;

    std::lock_guard<std::mutex> lock(filteredMutex);
    Pairs seen = filteredArguments;
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(item.expected, seen) << item.target;
  }
}
