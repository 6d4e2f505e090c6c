#include "DevHostServer.h"
#include "ExclusivePort.h"

#include <httplib.h>
#include <json/writer.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace HostStandIn
{
  namespace
  {
    std::string Serialize(const Json::Value& value)
    {
      Json::StreamWriterBuilder builder;
      builder["indentation"] = "  ";
      return Json::writeString(builder, value);
    }

    // Text for the "HttpError" member of an error body. Unlisted statuses fall back by range: 502
    // gives "Internal Server Error" and 410 gives "Error".
    const char* GetReason(int status)
    {
      switch (status)
      {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 409: return "Conflict";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 503: return "Service Unavailable";
        default: return (status >= 500 ? "Internal Server Error" : "Error");
      }
    }

    // Builds the JSON error body shared by all the failures reported here. The two flags decide
    // whether "ErrorCode" and "Details" appear at all, so that empty details which were really
    // supplied can be told from none.
    DevHostServer::Reply ErrorReply(int status, const std::string& method, const std::string& path,
                                    const std::string& message, bool hasCode = false,
                                    VantiroPluginErrorCode code = 0,
                                    bool hasDetails = false, const std::string& details = std::string())
    {
      Json::Value body;
      body["HttpStatus"] = status;
      body["HttpError"] = GetReason(status);
      body["Method"] = method;
      body["Uri"] = path;
      body["Message"] = message;
      if (hasCode)
      {
        body["ErrorCode"] = code;
      }
      if (hasDetails)
      {
        body["Details"] = details;
      }

      DevHostServer::Reply reply;
      reply.status = status;
      reply.body = Serialize(body);
      reply.mimeType = "application/json";
      return reply;
    }

    bool IsHexDigit(char c)
    {
      return ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    }

    /** Why the request cannot be handed to the plug-in, or "" when it can. */
    std::string CheckWellFormed(const std::string& path, const std::string& target)
    {
      // The path is the decoded form and the target the raw one. Control characters are looked for
      // in the decoded path, where "%0A" has become a line break; bad escapes can only be seen in
      // the raw target.
      if (path.empty() || path[0] != '/')
      {
        return "The path must begin with \"/\"";
      }
      for (char c : path)
      {
        // char may be signed, and a UTF-8 byte such as 0xC3 would then be negative and pass for a
        // control character.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
        {
          return "The path holds a control character";
        }
      }
      for (size_t i = 0; i < target.size(); i++)
      {
        // The length test comes first so that the two digits are never read past the end. In
        // "/a%4" the percent sign is at index 2 and 2 + 2 reaches the size of 4, so it is refused;
        // "/a%41" has size 5 and passes.
        if (target[i] == '%' &&
            (i + 2 >= target.size() || !IsHexDigit(target[i + 1]) || !IsHexDigit(target[i + 2])))
        {
          return "Bad percent-encoding in the request target";
        }
      }
      return std::string();
    }

    /** The GET arguments of a request: those of its query string alone, as a host hands them to
     *  the plug-in (request.params also holds the fields of a form-encoded body). */
    Pairs GetQueryArguments(const std::string& target)
    {
      Pairs arguments;
      const size_t query = target.find('?');
      if (query != std::string::npos)
      {
        httplib::Params params;
        httplib::detail::parse_query_text(target.substr(query + 1), params);
        arguments.assign(params.begin(), params.end());
      }
      return arguments;
    }

    // HEAD is handed on as GET, so neither the filter nor a route can tell them apart. On false,
    // target is left unset and must not be used.
    bool ParseMethod(VantiroPluginHttpMethod& target, const std::string& method)
    {
      if (method == "GET" || method == "HEAD")
      {
        target = VantiroPluginHttpMethod_Get;
      }
      else if (method == "POST")
      {
        target = VantiroPluginHttpMethod_Post;
      }
      else if (method == "PUT")
      {
        target = VantiroPluginHttpMethod_Put;
      }
      else if (method == "DELETE")
      {
        target = VantiroPluginHttpMethod_Delete;
      }
      else
      {
        return false;
      }
      return true;
    }
  }


  namespace
  {
    // A steady clock, so that a change of the system time neither shortens nor extends a deadline.
    typedef std::chrono::steady_clock Clock;

    // Joins the library's split timeouts into the unit that poll() takes: 5 s and 500000
    // microseconds give 5500. A remainder below one millisecond is dropped.
    int ToMilliseconds(time_t seconds, time_t microseconds)
    {
      return static_cast<int>(seconds * 1000 + microseconds / 1000);
    }

    /** poll() for one event on sock, retried when interrupted: > 0 ready, 0 timed out, < 0 failed. */
    int WaitFor(int sock, short events, int milliseconds)
    {
      struct pollfd fd;
      fd.fd = sock;
      fd.events = events;
      fd.revents = 0;

      for (;;)
      {
        // poll() takes a negative timeout as "wait for ever", so a negative value is raised to 0,
        // which only checks the present state. A hang-up or an error on the socket also counts as
        // ready, and the recv() or send() that follows then reports it.
        const int result = poll(&fd, 1, std::max(0, milliseconds));
        if (result < 0 && errno == EINTR)
        {
          continue;
        }
        return result;
      }
    }

    // For an address family other than IPv4 and IPv6, ip becomes empty and port keeps the caller's
    // value.
    void GetAddress(std::string& ip, int& port, const struct sockaddr_storage& address)
    {
      char text[INET6_ADDRSTRLEN] = "";
      if (address.ss_family == AF_INET)
      {
        const struct sockaddr_in& v4 = reinterpret_cast<const struct sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
        port = ntohs(v4.sin_port);
      }
      else if (address.ss_family == AF_INET6)
      {
        const struct sockaddr_in6& v6 = reinterpret_cast<const struct sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
        port = ntohs(v6.sin6_port);
      }
      ip = text;
    }

    /**
     * The connection's socket as the server reads and writes it. Each read
     * waits at most the read timeout; while a request line and its headers
     * are being read, it also stops at their deadline, so that a client that
     * trickles them cannot hold a worker thread for longer.
     */
    class DeadlineStream : public httplib::Stream
    {
    private:
      // Borrowed, not owned: BoundedServer closes the socket after the stream is gone.
      int sock_;
      int readTimeout_;    // ms
      int writeTimeout_;   // ms
      bool readingHeaders_ = false;
      // Only meaningful while readingHeaders_ is true.
      Clock::time_point headersDeadline_;
      // The library reads header lines in very small pieces, and the buffer spares it a system
      // call for each. The unread bytes lie from begin_ up to end_. They may already belong to the
      // next request, so one stream has to serve the whole connection.
      std::vector<char> buffer_ = std::vector<char>(4096);
      size_t begin_ = 0;
      size_t end_ = 0;

      int GetReadWait() const
      {
        if (!readingHeaders_)
        {
          return readTimeout_;
        }

        // With a read timeout of 5000 ms and 1200 ms left before the deadline, the wait is 1200
        // ms. Once the deadline has passed, the result is 0 and a read succeeds only with bytes
        // that have already arrived.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(headersDeadline_ - Clock::now()).count();
        return static_cast<int>(std::min<long long>(readTimeout_, std::max<long long>(0, left)));
      }

    public:
      DeadlineStream(int sock, int readTimeout, int writeTimeout) :
        sock_(sock),
        readTimeout_(readTimeout),
        writeTimeout_(writeTimeout)
      {
      }

      // Starts the time allowed for the request line and headers. It has to be called for each
      // request on the connection, since EndOfHeaders switches the deadline off again.
      void StartRequest(std::chrono::milliseconds headersTimeout)
      {
        readingHeaders_ = true;
        headersDeadline_ = Clock::now() + headersTimeout;
      }

      // From here on the plain read timeout applies to each read, so that a large body may take
      // longer than the headers are allowed to.
      void EndOfHeaders()
      {
        readingHeaders_ = false;
      }

      bool HasBufferedBytes() const
      {
        return begin_ < end_;
      }

      bool is_readable() const override
      {
        return HasBufferedBytes() || WaitFor(sock_, POLLIN, GetReadWait()) > 0;
      }

      bool is_writable() const override
      {
        return WaitFor(sock_, POLLOUT, writeTimeout_) > 0;
      }

      // Serves buffered bytes first and touches the socket only when there are none. It may return
      // fewer bytes than asked for; 0 means that the client closed its side, and -1 a timeout or
      // an error.
      ssize_t read(char* ptr, size_t size) override
      {
        if (!HasBufferedBytes())
        {
          if (WaitFor(sock_, POLLIN, GetReadWait()) <= 0)
          {
            return -1;
          }

          ssize_t received;
          do
          {
            received = recv(sock_, buffer_.data(), buffer_.size(), 0);
          } while (received < 0 && errno == EINTR);

          if (received <= 0)
          {
            return received;
          }

          begin_ = 0;
          end_ = static_cast<size_t>(received);
        }

        // What does not fit into the caller's buffer stays here for the next read: 300 bytes
        // received and 100 asked for leave 200.
        const size_t count = std::min(size, end_ - begin_);
        memcpy(ptr, buffer_.data() + begin_, count);
        begin_ += count;
        return static_cast<ssize_t>(count);
      }

      ssize_t write(const char* ptr, size_t size) override
      {
        if (!is_writable())
        {
          return -1;
        }

        ssize_t sent;
        do
        {
          // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
          // SIGPIPE would end the process by default. The count sent can be below size, and the
          // caller has to send the rest.
          sent = send(sock_, ptr, size, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        return sent;
      }

      void get_remote_ip_and_port(std::string& ip, int& port) const override
      {
        struct sockaddr_storage address;
        socklen_t length = sizeof(address);
        memset(&address, 0, sizeof(address));
        // If the peer is already gone, the call fails and both outputs keep the caller's values.
        if (getpeername(sock_, reinterpret_cast<struct sockaddr*>(&address), &length) == 0)
        {
          GetAddress(ip, port, address);
        }
      }

      void get_local_ip_and_port(std::string& ip, int& port) const override
      {
        struct sockaddr_storage address;
        socklen_t length = sizeof(address);
        memset(&address, 0, sizeof(address));
        if (getsockname(sock_, reinterpret_cast<struct sockaddr*>(&address), &length) == 0)
        {
          GetAddress(ip, port, address);
        }
      }

      socket_t socket() const override
      {
        return sock_;
      }
    };


    /**
     * cpp-httplib's server, except that a connection whose request line and
     * headers do not arrive within headersTimeout is closed (its own read
     * timeout applies to each read only, so a client sending one header line
     * every few seconds would keep a worker thread for ever).
     */
    class BoundedServer : public httplib::Server
    {
    private:
      // Atomic because the timeout may be set while worker threads are reading it.
      std::atomic<long long> headersTimeout_{ std::chrono::milliseconds(DevHostServer::DEFAULT_HEADERS_TIMEOUT_MS).count() };
      std::atomic<unsigned int> connections_{ 0 };

      // Idle between two requests of a kept-alive connection: wait for the next
      // one, at most the keep-alive timeout, and stop waiting when the server stops.
      bool WaitForRequest(const DeadlineStream& stream, int sock) const
      {
        // A client may send its next request without waiting for the answer. Those bytes are then
        // already in the buffer, and polling the socket would wait in vain for more.
        if (stream.HasBufferedBytes())
        {
          return true;
        }

        const auto end = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
        while (svr_sock_ != INVALID_SOCKET)
        {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
          if (left <= 0)
          {
            return false;
          }

          // Waits in slices of at most 100 ms, so that the loop condition notices a stopped server
          // soon instead of after the whole keep-alive timeout. A result of 0 only means that this
          // slice passed; a negative one ends the connection.
          const int ready = WaitFor(sock, POLLIN, static_cast<int>(std::min<long long>(left, 100)));
          if (ready != 0)
          {
            return ready > 0;
          }
        }
        return false;
      }

    public:
      // The library listens with a backlog of 5, so a burst of connections (a
      // viewer opening a study) loses SYNs and waits for their retransmission:
      // listening again on the bound socket sets the backlog the system allows.
      void RaiseBacklog()
      {
        // Copied once, so that the test and the call see the same socket even if the server is
        // stopped in between. Before a successful bind there is no socket and the method does
        // nothing.
        const socket_t sock = svr_sock_;
        if (sock != INVALID_SOCKET)
        {
          ::listen(sock, SOMAXCONN);
        }
      }

    private:
      // Replaces the library's loop over the requests of one connection. Each turn waits for a
      // first byte, starts the header deadline and lets the library process the request. The
      // result is that of the last request, or false if none arrived.
      bool process_and_close_socket(socket_t sock) override
      {
        connections_++;
        bool result = false;
        {
          DeadlineStream stream(sock, ToMilliseconds(read_timeout_sec_, read_timeout_usec_),
                                ToMilliseconds(write_timeout_sec_, write_timeout_usec_));

          for (size_t left = keep_alive_max_count_; left > 0 && WaitForRequest(stream, sock); left--)
          {
            // Called only once bytes have arrived, so the idle time between two requests does not
            // count against the headers.
            stream.StartRequest(std::chrono::milliseconds(headersTimeout_.load()));

            bool closed = false;
            // The second argument asks the library to close after this answer, which is the case
            // for the last request allowed. The callback runs once the headers are parsed and
            // before the body is read, which is the moment to lift the deadline.
            result = process_request(stream, left == 1, closed,
                                     [&stream](httplib::Request&) { stream.EndOfHeaders(); });
            if (!result || closed)
            {
              break;
            }
          }
        }

        shutdown(sock, SHUT_RDWR);
        close(sock);
        // Counted down after the close, so a count of 0 means that the sockets served here have
        // been closed as well.
        connections_--;
        return result;
      }

    public:
      void SetHeadersTimeout(std::chrono::milliseconds timeout)
      {
        headersTimeout_ = timeout.count();
      }

      unsigned int CountConnections() const
      {
        return connections_;
      }
    };
  }


  struct DevHostServer::Impl
  {
    BoundedServer server;
  };


  DevHostServer::DevHostServer(StandInHost& host, const DevHostRoutes& routes, DevHostLog& log) :
    impl_(new Impl),
    host_(host),
    routes_(routes),
    log_(log)
  {
    httplib::Server& server = impl_->server;
    ListenExclusively(server);
    server.set_payload_max_length(64 * 1024 * 1024);
    // Headers and body leave in two writes: without this, a kept-alive
    // connection waits for the client's delayed ACK (tens of ms) per answer.
    server.set_tcp_nodelay(true);
    // One thread per open connection: enough of them, and connections kept
    // for many requests, so that a proxy's or a benchmark's kept-alive
    // connections are neither starved nor reopened every few requests.
    server.new_task_queue = [] { return new httplib::ThreadPool(WORKER_THREADS); };
    server.set_keep_alive_max_count(1000);

    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      const auto start = std::chrono::steady_clock::now();

      Pairs headers;
      for (const auto& header : request.headers)
      {
        headers.push_back(header);
      }
      const Pairs arguments = GetQueryArguments(request.target);

      Reply reply;
      try
      {
        reply = Handle(request.method, request.path, request.target, headers, arguments,
                       request.body, request.remote_addr);
      }
      catch (const std::exception& e)
      {
        reply = ErrorReply(500, request.method, request.path, std::string("Internal error: ") + e.what());
      }
      catch (...)
      {
        reply = ErrorReply(500, request.method, request.path, "Internal error");
      }

      response.status = reply.status;
      for (const auto& header : reply.headers)
      {
        response.set_header(header.first.c_str(), header.second);
      }
      response.set_content(reply.body, reply.mimeType.c_str());

      const double elapsed = std::chrono::duration<double, std::milli>(
        std::chrono::steady_clock::now() - start).count();
      log_.Request(request.method, request.path, reply.status, elapsed);
    };

    // "[\s\S]*" also matches a decoded path that holds a line break, which Handle then refuses.
    const char* everything = "[\\s\\S]*";
    server.Get(everything, handler);
    server.Post(everything, handler);
    server.Put(everything, handler);
    server.Delete(everything, handler);
    server.Options(everything, handler);
    server.Patch(everything, handler);
  }


  DevHostServer::~DevHostServer()
  {
  }


  // Maps a plug-in error code to the status sent to the client: 17 gives 404 and 29 gives 401.
  // Codes from 2019 to 2025 count as errors of the request and give 400; any other unlisted code,
  // negative ones included, gives 500.
  int DevHostServer::GetHttpStatus(VantiroPluginErrorCode code)
  {
    switch (code)
    {
      case 0: return 200;
      case 3: case 5: case 8: case 12: case 15: case 28: return 400;
      case 29: return 401;
      case 45: return 403;
      case 7: case 13: case 17: case 21: return 404;
      case 34: return 406;
      case 43: case 46: return 409;
      case 3000: return 415;
      case 41: return 416;
      case 36: case 42: return 503;
      default: return (code >= 2019 && code <= 2025 ? 400 : 500);
    }
  }


  // Lists fewer codes than GetHttpStatus, so a code can have a specific status and still the
  // general text: 34 gives 406 with "Error reported by the plugin".
  const char* DevHostServer::GetErrorText(VantiroPluginErrorCode code)
  {
    switch (code)
    {
      case -1: return "Internal error";
      case 0: return "Success";
      case 1: return "Error encountered within the plugin engine";
      case 3: return "Parameter out of range";
      case 5: return "Bad type for a parameter";
      case 6: return "Bad sequence of calls";
      case 7: return "Accessing an inexistent item";
      case 8: return "Bad request";
      case 9: return "Error in the network protocol";
      case 15: return "Bad file format";
      case 17: return "Unknown resource";
      case 29: return "Bad credentials were provided to an HTTP request";
      case 45: return "Access to a resource is forbidden";
      default: return "Error reported by the plugin";
    }
  }


  DevHostServer::Reply DevHostServer::Handle(const std::string& method, const std::string& path,
                                             const std::string& target, const Pairs& headers,
                                             const Pairs& getArguments, const std::string& body,
                                             const std::string& clientAddress)
  {
    const std::string malformed = CheckWellFormed(path, target);
    if (!malformed.empty())
    {
      return ErrorReply(400, method, path, malformed);
    }

    VantiroPluginHttpMethod pluginMethod;
    if (!ParseMethod(pluginMethod, method))
    {
      Reply reply = ErrorReply(405, method, path, "The dev host answers GET, POST, PUT and DELETE only");
      reply.headers.push_back(std::make_pair("Allow", "GET, POST, PUT, DELETE"));
      return reply;
    }

    if (host_.HasFilter() &&
        host_.CallFilter(pluginMethod, path, headers, getArguments, clientAddress) != 1)
    {
      return ErrorReply(403, method, path, "Refused by the authorization plug-in");
    }

    Reply file;
    if (ServeStaticFile(file, method, path))
    {
      return file;
    }

    const RestAnswer answer = host_.CallRoute(pluginMethod, path, body, headers, getArguments);
    if (answer.routeFound)
    {
      if (answer.result != 0)
      {
        const int status = GetHttpStatus(answer.result);
        return ErrorReply(status, method, path, GetErrorText(answer.result), true, answer.result,
                          answer.hasErrorDetails, answer.errorDetails);
      }
      if (!answer.answered)
      {
        return ErrorReply(500, method, path, "The plug-in's route returned without sending an answer");
      }

      Reply reply;
      reply.status = answer.status;
      reply.body = answer.body;
      reply.mimeType = (answer.mimeType.empty() ? "text/plain" : answer.mimeType);
      if (answer.status == 405)
      {
        reply.headers.push_back(std::make_pair("Allow", answer.allowedMethods));
      }
      return reply;
    }

    BuiltinAnswer builtin;
    if (!routes_.Handle(builtin, pluginMethod, path, getArguments))
    {
      builtin = host_.BuiltinRest(pluginMethod, path, body, getArguments);
    }

    if (builtin.code != 0 && builtin.status < 400)
    {
      builtin.status = GetHttpStatus(builtin.code);
    }
    if (builtin.status >= 400 && builtin.body.empty())
    {
      return ErrorReply(builtin.status, method, path, GetErrorText(builtin.code), true, builtin.code);
    }

    Reply reply;
    reply.status = builtin.status;
    reply.body = builtin.body;
    reply.mimeType = (builtin.mimeType.empty() ? "application/json" : builtin.mimeType);
    return reply;
  }


  void DevHostServer::ServeStaticFolder(const std::string& prefix, const std::string& directory)
  {
    staticPrefix_ = prefix;
    staticDirectory_ = directory;
  }


  bool DevHostServer::ServeStaticFile(Reply& reply, const std::string& method, const std::string& path) const
  {
    if (staticPrefix_.empty() ||
        path.compare(0, staticPrefix_.size(), staticPrefix_) != 0)
    {
      return false;
    }

    if (method != "GET")
    {
      reply = ErrorReply(405, method, path, "The static folder answers GET only");
      reply.headers.push_back(std::make_pair("Allow", "GET"));
      return true;
    }

    std::string relative = path.substr(staticPrefix_.size());
    if (relative.empty())
    {
      relative = "index.html";
    }

    // One plain name per segment: nothing above the folder, no hidden file
    std::istringstream segments(relative);
    std::string segment;
    while (std::getline(segments, segment, '/'))
    {
      if (segment.empty() || segment[0] == '.')
      {
        reply = ErrorReply(404, method, path, "No such file in the static folder");
        return true;
      }
    }

    std::ifstream file(staticDirectory_ + "/" + relative, std::ios::binary);
    std::ostringstream content;
    if (!file || !(content << file.rdbuf()))
    {
      reply = ErrorReply(404, method, path, "No such file in the static folder");
      return true;
    }

    static const std::pair<const char*, const char*> TYPES[] = {
      { ".html", "text/html; charset=utf-8" }, { ".js", "text/javascript; charset=utf-8" },
      { ".css", "text/css; charset=utf-8" }, { ".json", "application/json" }, { ".png", "image/png" } };

    reply = Reply();
    reply.body = content.str();
    reply.mimeType = "application/octet-stream";
    for (const auto& type : TYPES)
    {
      const std::string extension = type.first;
      if (relative.size() > extension.size() &&
          relative.compare(relative.size() - extension.size(), extension.size(), extension) == 0)
      {
        reply.mimeType = type.second;
      }
    }
    return true;
  }


  // Takes effect from the next request that starts, on open connections too; headers already being
  // read keep their deadline.
  void DevHostServer::SetHeadersTimeout(std::chrono::milliseconds timeout)
  {
    impl_->server.SetHeadersTimeout(timeout);
  }


  // Counts the connections that a worker thread holds at this moment, including idle kept-alive
  // ones. Those still queued for a free thread are not included.
  unsigned int DevHostServer::CountServedConnections() const
  {
    return impl_->server.CountConnections();
  }


  // Returns the port in use, or -1 on failure. Port 0 lets the system choose a free one, so the
  // caller has to read the result to learn it; any other port is returned as given.
  int DevHostServer::Bind(const std::string& address, int port)
  {
    const int bound = (port == 0 ? impl_->server.bind_to_any_port(address) :
                       impl_->server.bind_to_port(address, port) ? port : -1);
    if (bound >= 0)
    {
      // Must follow a successful bind, since it needs the bound socket. From then on clients can
      // connect and queue, even though nothing is answered before Run.
      impl_->server.RaiseBacklog();
    }
    return bound;
  }


  // Accepts connections on the calling thread and returns only when the server stops.
  void DevHostServer::Run()
  {
    impl_->server.listen_after_bind();
  }


  // Invalidates the listening socket, which ends Run and also makes workers that wait on idle
  // connections give up within about 100 ms.
  void DevHostServer::Stop()
  {
    impl_->server.stop();
  }


  // Still false after Bind alone; it turns true once Run has entered the accept loop, so another
  // thread can wait for it before sending requests.
  bool DevHostServer::IsRunning() const
  {
    return impl_->server.is_running();
  }
}
