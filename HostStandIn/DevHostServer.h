/**
 * The HTTP front of the dev host: each request goes through the plug-in's
 * filter (refused: 403), then to the plug-in's REST routes, then to the dev
 * host's own routes and last to the stand-in host's REST API. Malformed
 * requests are answered 400 before the plug-in sees them; a failing or
 * refusing plug-in only changes the answer, never the server. A connection
 * whose request line and headers do not arrive within the headers timeout is
 * closed, so that slow clients cannot hold every worker thread. A static
 * folder, when given, answers GET of the files below its prefix once the
 * filter has let the request through (an unchecked folder of the plug-in).
 *
 * Thread-safe: Handle runs on the HTTP worker threads; it keeps no state of
 * its own and relies on StandInHost, DevHostRoutes and DevHostLog being safe
 * for concurrent use. The headers timeout and the connection count are atomic;
 * the static folder is set before Run and only read afterwards.
 */
#pragma once

#include "DevHostLog.h"
#include "DevHostRoutes.h"
#include "StandInHost.h"

#include <chrono>
#include <memory>
#include <string>

namespace HostStandIn
{
  class DevHostServer
  {
  public:
    struct Reply
    {
      int status = 200;
      std::string body;
      std::string mimeType = "application/json";
      Pairs headers;
    };

    static constexpr int DEFAULT_HEADERS_TIMEOUT_MS = 5000;
    static constexpr unsigned int WORKER_THREADS = 64;

    DevHostServer(StandInHost& host, const DevHostRoutes& routes, DevHostLog& log);
    ~DevHostServer();

    DevHostServer(const DevHostServer&) = delete;
    DevHostServer& operator=(const DevHostServer&) = delete;

    /** One request; path is decoded, target is the raw request target (path and query). */
    Reply Handle(const std::string& method, const std::string& path, const std::string& target,
                 const Pairs& headers, const Pairs& getArguments, const std::string& body,
                 const std::string& clientAddress);

    /** The time a connection has for the request line and headers of each request
     *  (counted from its first byte); before Run. */
    void SetHeadersTimeout(std::chrono::milliseconds timeout);

    /** Serves the files of directory under prefix ("/viewer/": "/viewer/" is its index.html); before Run. */
    void ServeStaticFolder(const std::string& prefix, const std::string& directory);

    /** Connections that a worker thread is serving now (the others wait in the queue). */
    unsigned int CountServedConnections() const;

    /** Binds the address; port 0 takes a free port. Answers the port bound, or -1. */
    int Bind(const std::string& address, int port);

    /** Serves until Stop is called (from any thread). */
    void Run();
    void Stop();   // does nothing before Run has started: callers wait for IsRunning first
    bool IsRunning() const;

    static int GetHttpStatus(VantiroPluginErrorCode code);
    static const char* GetErrorText(VantiroPluginErrorCode code);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;

    StandInHost& host_;
    const DevHostRoutes& routes_;
    DevHostLog& log_;
    std::string staticPrefix_;      // empty: no static folder
    std::string staticDirectory_;

    bool ServeStaticFile(Reply& reply, const std::string& method, const std::string& path) const;
  };
}
