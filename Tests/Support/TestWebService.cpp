/*
 * Runs a real HTTP or HTTPS server on the loopback address that records requests and answers them
 * as the test decides. Requests arrive on the server library's threads, are turned into a
 * RecordedRequest, and pass through Dispatch, which stores them and calls the handler chosen by
 * FindHandler. The setters for tokens, profiles and roles are built on SetHandler. One mutex
 * guards the handlers, the records and the state behind the answers, and handlers run without it
 * because several lock it themselves.
 */
#include "TestWebService.h"

#include "HostStandIn/ExclusivePort.h"
#include "Tests/Support/JsonText.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <sstream>
#include <stdexcept>

namespace VantiroTests
{
  namespace
  {
    // HTTP header names ignore case, so "Token" matches "token". The casts are needed because
    // std::tolower is undefined for negative values, which a plain char can hold.
    bool SameHeaderName(const std::string& a, const std::string& b)
    {
      if (a.size() != b.size())
      {
        return false;
      }

      for (size_t i = 0; i < a.size(); i++)
      {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
        {
          return false;
        }
      }

      return true;
    }


    bool IsServerHeader(const std::string& name)
    {
      // Added by the server library itself, not sent by the client
      return (name == "REMOTE_ADDR" || name == "REMOTE_PORT" ||
              name == "LOCAL_ADDR" || name == "LOCAL_PORT");
    }
  }


  const char* const TestWebService::TOKEN_VALIDATION_PATH = "/tokens/validate";
  // Ends with a slash because AnswerTokenCreation appends the token type to it.
  const char* const TestWebService::TOKEN_CREATION_BASE_PATH = "/tokens/";
  const char* const TestWebService::USER_PROFILE_PATH = "/user/get-profile";
  const char* const TestWebService::TOKEN_DECODER_PATH = "/tokens/decode";
  const char* const TestWebService::SETTINGS_ROLES_PATH = "/settings/roles";


  bool RecordedRequest::HasHeader(const std::string& name) const
  {
    return CountHeaders(name) > 0;
  }


  // Returns the first match. An absent header and an empty one both give "", so use HasHeader to
  // tell them apart.
  std::string RecordedRequest::GetHeader(const std::string& name) const
  {
    for (const auto& header : headers)
    {
      if (SameHeaderName(header.first, name))
      {
        return header.second;
      }
    }

    return "";
  }


  // The headers are kept as a list of pairs, so a header sent twice counts as 2.
  size_t RecordedRequest::CountHeaders(const std::string& name) const
  {
    size_t count = 0;
    for (const auto& header : headers)
    {
      if (SameHeaderName(header.first, name))
      {
        count++;
      }
    }

    return count;
  }


  // Callers judge the result by its type: the roles handler refuses null, and the token handlers
  // first test for an object.
  Json::Value RecordedRequest::GetJsonBody() const
  {
    Json::Value value;
    ReadJson(value, body);
    return value;
  }


  TestAnswer TestAnswer::FromJson(const Json::Value& body, int status)
  {
    TestAnswer answer;
    answer.status = status;
    answer.body = WriteJson(body);
    answer.contentType = "application/json";
    return answer;
  }


  TestAnswer TestAnswer::FromText(int status, const std::string& body, const std::string& contentType)
  {
    TestAnswer answer;
    answer.status = status;
    answer.body = body;
    answer.contentType = contentType;
    return answer;
  }


  TestAnswer TestAnswer::Redirect(const std::string& location)
  {
    TestAnswer answer = FromText(302, "");
    answer.headers.push_back(std::make_pair("Location", location));
    return answer;
  }


  // The pointer is to the base class, so it can hold either the plain or the TLS server.
  struct TestWebService::Server
  {
    std::unique_ptr<httplib::Server> http;
  };


  TestWebService::TestWebService() :
    TestWebService(TestServerOptions())
  {
  }


  // An empty certificateFile selects plain HTTP. Socket settings and routes are in place before
  // the port is bound, the port is known before the thread starts, and the constructor returns
  // once the server runs, so a test can connect at once.
  TestWebService::TestWebService(const TestServerOptions& options) :
    server_(new Server),
    port_(-1),
    isHttps_(!options.certificateFile.empty()),
    stopping_(false),
    roles_(Json::objectValue)
  {
    if (isHttps_)
    {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
      // A null client CA means that clients are not asked for a certificate. Files that fail to
      // load do not throw here; is_valid() below reports them.
      server_->http.reset(new httplib::SSLServer(
                            options.certificateFile.c_str(), options.keyFile.c_str(),
                            options.clientCaFile.empty() ? nullptr : options.clientCaFile.c_str()));
      httplib::SSLServer& server = static_cast<httplib::SSLServer&>(*server_->http);
      if (!server.is_valid())
      {
        throw std::runtime_error("TestWebService: cannot load the certificate " + options.certificateFile);
      }

      // Needed to resume the TLS sessions of clients whose certificate was verified
      static const unsigned char SESSION_CONTEXT[] = "vantiro-test-web-service";
      SSL_CTX_set_session_id_context(server.ssl_context(), SESSION_CONTEXT, sizeof(SESSION_CONTEXT) - 1);
#else
      throw std::runtime_error("TestWebService: the server library has no TLS");
#endif
    }
    else
    {
      server_->http.reset(new httplib::Server);
    }

    HostStandIn::ListenExclusively(*server_->http);

    // An answer leaves in two writes: without this, a kept-alive client would wait for its own delayed ACK
    server_->http->set_tcp_nodelay(true);

    if (options.keepAlive)
    {
      server_->http->set_keep_alive_max_count(1000);
      server_->http->set_keep_alive_timeout(1);  // bounds how long Stop() waits for an idle client
    }
    else
    {
      // One request per connection: three requests then show as three connections in
      // CountConnections, where a client that reuses a kept-alive connection would show one.
      server_->http->set_keep_alive_max_count(1);
    }

    // The common path of both handlers below, which differ in how they get the body. It uses this
    // object from the server's threads, so Stop() must join them before the members go away.
    auto serve = [this](const httplib::Request& req, const std::string& body, httplib::Response& res)
    {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Address and port of the client identify a connection, so later requests on a kept-alive
        // connection add nothing.
        connections_.insert(std::make_pair(req.remote_addr, req.remote_port));
      }

      RecordedRequest request;
      request.method = req.method;
      request.path = req.path;
      request.body = body;

      for (const auto& param : req.params)
      {
        // A parameter given twice keeps the value visited last, unlike headers, which are kept one
        // by one.
        request.query[param.first] = param.second;
      }

      for (const auto& header : req.headers)
      {
        if (!IsServerHeader(header.first))
        {
          request.headers.push_back(std::make_pair(header.first, header.second));
        }
      }

      TestAnswer answer;
      try
      {
        answer = Dispatch(request);
      }
      catch (...)
      {
        // A handler that throws still yields an answer, and the request is already on record by
        // then.
        answer = TestAnswer::FromText(500, "handler failed");
      }

      res.status = answer.status;
      for (const auto& header : answer.headers)
      {
        res.set_header(header.first.c_str(), header.second);
      }

      // With an empty body no content is set, so the answer's content type is not sent either.
      if (!answer.body.empty())
      {
        res.set_content(answer.body, answer.contentType.c_str());
      }
    };

    // Copies serve, because the local variable is gone once the constructor returns while the
    // server keeps calling the handlers.
    auto handler = [serve](const httplib::Request& req, httplib::Response& res)
    {
      serve(req, req.body, res);
    };

    // Bodies are read by hand, so that the server library never interprets them
    // (it refuses large form-encoded bodies, which is what libcurl declares by default)
    auto handlerWithBody = [serve](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader)
    {
      std::string body;
      // The reader calls this once per chunk; returning true asks for the next one.
      reader([&body](const char* data, size_t length)
      {
        body.append(data, length);
        return true;
      });
      serve(req, body, res);
    };

    httplib::Server& http = *server_->http;
    // The patterns match whatever path is asked for, so the choice is left to FindHandler and an
    // unknown path is recorded too before it gets its 404.
    http.Get(".*", handler);
    http.Post(".*", handlerWithBody);
    http.Put(".*", handlerWithBody);
    http.Delete(".*", handler);
    http.Patch(".*", handlerWithBody);
    http.Options(".*", handler);

    // The system picks a free port, so several servers can run side by side.
    port_ = http.bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
    {
      throw std::runtime_error("TestWebService: cannot bind to 127.0.0.1");
    }

    // listen_after_bind blocks until the server is stopped, hence a thread of its own.
    thread_ = std::thread([this] { server_->http->listen_after_bind(); });

    // Uses the steady clock, so a change of the system time can neither cut the wait short nor
    // stretch it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!http.is_running())
    {
      if (std::chrono::steady_clock::now() > deadline)
      {
        throw std::runtime_error("TestWebService: the server does not start");
      }

      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }


  TestWebService::~TestWebService()
  {
    Stop();
  }


  // Handlers from SetNeverAnswer are woken first, because the join waits for running handlers and
  // would hang on them. A second call finds no thread to join and leaves the held port alone.
  void TestWebService::Stop()
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex, so that a handler between its test of the flag and its sleep cannot
      // miss the notification.
      stopping_ = true;
    }

    stopCondition_.notify_all();

    if (thread_.joinable())
    {
      server_->http->stop();
      thread_.join();

      try
      {
        // Claims the port number again as soon as it is free, so that another process does not get
        // it while the test still uses this URL. ReleasePort() gives it up.
        held_.reset(new HeldPort(port_));
      }
      catch (const std::runtime_error&)
      {
        // Taken by another process in the instant since it was closed
      }
    }
  }


  void TestWebService::ReleasePort()
  {
    held_.reset();
  }


  std::string TestWebService::GetRootUrl() const
  {
    return std::string(isHttps_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }


  std::string TestWebService::GetUrl(const std::string& path) const
  {
    return GetRootUrl() + path;
  }


  // Replaces an earlier handler for the same method and path. A path that ends in "*" is a prefix
  // pattern, see FindHandler; the method must match exactly, case included.
  void TestWebService::SetHandler(const std::string& method, const std::string& path, TestHandler handler)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_[std::make_pair(method, path)] = handler;
  }


  void TestWebService::SetAnswer(const std::string& method, const std::string& path, const TestAnswer& answer)
  {
    // The lambda holds its own copy of the answer, so the caller's object need not outlive this
    // call.
    SetHandler(method, path, [answer](const RecordedRequest&) { return answer; });
  }


  void TestWebService::SetJsonAnswer(const std::string& method, const std::string& path,
                                     const Json::Value& body, int status)
  {
    SetAnswer(method, path, TestAnswer::FromJson(body, status));
  }


  void TestWebService::SetTextAnswer(const std::string& method, const std::string& path,
                                     int status, const std::string& body)
  {
    SetAnswer(method, path, TestAnswer::FromText(status, body));
  }


  void TestWebService::SetNeverAnswer(const std::string& method, const std::string& path)
  {
    SetHandler(method, path, [this](const RecordedRequest&)
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Waiting releases the mutex, so other requests and Stop() can go on. A request that comes
      // in after the stop flag is set returns at once.
      stopCondition_.wait(lock, [this] { return stopping_; });
      return TestAnswer::FromText(503, "stopped");
    });
  }


  // Granted tokens, profiles and roles survive this. A later AddGrantedToken thus brings the
  // earlier tokens back as well.
  void TestWebService::ClearHandlers()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.clear();
  }


  void TestWebService::AnswerTokenValidation(bool granted, int64_t validity)
  {
    Json::Value answer = Json::objectValue;
    answer["granted"] = granted;
    // A negative validity leaves the field out, while 0 is sent as 0.
    if (validity >= 0)
    {
      answer["validity"] = static_cast<Json::Int64>(validity);
    }

    SetJsonAnswer("POST", TOKEN_VALIDATION_PATH, answer);
  }


  // Tokens add up over several calls, while the handler is simply set again. It shares its path
  // with AnswerTokenValidation, so whichever of the two was called last decides the answers.
  void TestWebService::AddGrantedToken(const std::string& tokenValue, int64_t validity)
  {
    {
      // The block ends the lock before SetHandler takes the same mutex, which is not recursive;
      // holding it would deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      grantedTokens_[tokenValue] = validity;
    }

    SetHandler("POST", TOKEN_VALIDATION_PATH, [this](const RecordedRequest& request)
    {
      const Json::Value body = request.GetJsonBody();
      Json::Value answer = Json::objectValue;
      answer["granted"] = false;

      // The object test must come first, because isMember is not allowed on other kinds of values
      // such as arrays. An unusable body falls through to "granted" false.
      if (body.isObject() &&
          body.isMember("token-value") &&
          body["token-value"].isString())
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = grantedTokens_.find(body["token-value"].asString());
        if (found != grantedTokens_.end())
        {
          answer["granted"] = true;
          answer["validity"] = static_cast<Json::Int64>(found->second);
        }
      }

      return TestAnswer::FromJson(answer);
    });
  }


  Json::Value TestWebService::MakeProfileAnswer(const std::string& name,
                                                const std::set<std::string>& permissions,
                                                const std::set<std::string>& authorizedLabels,
                                                int64_t validity)
  {
    Json::Value answer = Json::objectValue;
    answer["name"] = name;
    // Made an array up front, so that an empty set goes out as [] and not as null.
    answer["permissions"] = Json::arrayValue;
    for (const std::string& permission : permissions)
    {
      answer["permissions"].append(permission);
    }

    answer["authorized-labels"] = Json::arrayValue;
    for (const std::string& label : authorizedLabels)
    {
      answer["authorized-labels"].append(label);
    }

    answer["validity"] = static_cast<Json::Int64>(validity);
    return answer;
  }


  // Profiles add up by token, and a second call with the same token replaces its profile. The
  // answer is built here, so the handler has just to look it up.
  void TestWebService::AddUserProfile(const std::string& tokenValue,
                                      const std::string& name,
                                      const std::set<std::string>& permissions,
                                      const std::set<std::string>& authorizedLabels,
                                      int64_t validity)
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      profiles_[tokenValue] = MakeProfileAnswer(name, permissions, authorizedLabels, validity);
    }

    SetHandler("POST", USER_PROFILE_PATH, [this](const RecordedRequest& request)
    {
      const Json::Value body = request.GetJsonBody();
      if (body.isObject() &&
          body.isMember("token-value") &&
          body["token-value"].isString())
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = profiles_.find(body["token-value"].asString());
        if (found != profiles_.end())
        {
          return TestAnswer::FromJson(found->second);
        }
      }

      // Reached for an unknown token as well as for a body without a usable one. Here the refusal
      // is a 401, whereas token validation answers with "granted" false.
      return TestAnswer::FromText(401, "unknown token");
    });
  }


  void TestWebService::AnswerTokenCreation(const std::string& tokenType, const std::string& token,
                                           const std::string& url)
  {
    Json::Value answer = Json::objectValue;
    answer["token"] = token;
    answer["url"] = url;
    // The type becomes the last part of the path: "abc" is answered at PUT "/tokens/abc", and
    // other types need a call of their own.
    SetJsonAnswer("PUT", std::string(TOKEN_CREATION_BASE_PATH) + tokenType, answer);
  }


  void TestWebService::AnswerTokenDecoding(const std::string& redirectUrl, const std::string& errorCode,
                                           const std::string& tokenType)
  {
    Json::Value answer = Json::objectValue;
    // An empty argument leaves its field out of the answer, so three empty ones give an empty
    // object.
    if (!redirectUrl.empty())
    {
      answer["redirect-url"] = redirectUrl;
    }

    if (!errorCode.empty())
    {
      answer["error-code"] = errorCode;
    }

    if (!tokenType.empty())
    {
      answer["token-type"] = tokenType;
    }

    SetJsonAnswer("POST", TOKEN_DECODER_PATH, answer);
  }


  // Both handlers work on roles_, so a GET returns what the last accepted PUT stored, and
  // GetSettingsRoles shows it to the test.
  void TestWebService::ServeSettingsRoles(const Json::Value& roles)
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      roles_ = roles;
    }

    SetHandler("GET", SETTINGS_ROLES_PATH, [this](const RecordedRequest&)
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The roles are written to text while the lock is still held, so a PUT at the same time
      // cannot mix into the answer.
      return TestAnswer::FromJson(roles_);
    });

    SetHandler("PUT", SETTINGS_ROLES_PATH, [this](const RecordedRequest& request)
    {
      const Json::Value body = request.GetJsonBody();
      // Refused before roles_ is touched, so the earlier roles stay in force.
      if (body.isNull())
      {
        return TestAnswer::FromText(400, "not JSON");
      }

      std::lock_guard<std::mutex> lock(mutex_);
      roles_ = body;

      Json::Value answer = Json::objectValue;
      answer["status"] = "ok";
      answer["roles"] = roles_;
      return TestAnswer::FromJson(answer);
    });
  }


  Json::Value TestWebService::GetSettingsRoles() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return roles_;
  }


  std::vector<RecordedRequest> TestWebService::GetRequests() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }


  // Compares the whole path; a trailing "*" has no special meaning here.
  std::vector<RecordedRequest> TestWebService::GetRequests(const std::string& path) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RecordedRequest> result;
    for (const RecordedRequest& request : requests_)
    {
      if (request.path == path)
      {
        result.push_back(request);
      }
    }

    return result;
  }


  size_t TestWebService::CountConnections() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
  }


  size_t TestWebService::CountRequests() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
  }


  size_t TestWebService::CountRequests(const std::string& path) const
  {
    // Takes no lock of its own, because GetRequests does and locking twice would deadlock.
    return GetRequests(path).size();
  }


  RecordedRequest TestWebService::GetLastRequest() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // back() is undefined on an empty vector, so a test that expected a request gets a clear error
    // instead.
    if (requests_.empty())
    {
      throw std::runtime_error("TestWebService: no request was received");
    }

    return requests_.back();
  }


  // Connections are forgotten too: a kept-alive connection that is used again afterwards counts
  // once more.
  void TestWebService::ClearRequests()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
    connections_.clear();
  }


  // The caller must hold mutex_, as Dispatch does. Returns a copy, or an empty function if nothing
  // matches. An exact path wins over a pattern, however long the pattern is.
  TestHandler TestWebService::FindHandler(const std::string& method, const std::string& path) const
  {
    auto exact = handlers_.find(std::make_pair(method, path));
    if (exact != handlers_.end())
    {
      return exact->second;
    }

    // The longest matching prefix wins
    TestHandler best;
    size_t bestLength = 0;
    for (const auto& handler : handlers_)
    {
      const std::string& pattern = handler.first.second;
      if (handler.first.first == method &&
          !pattern.empty() &&
          pattern[pattern.size() - 1] == '*')
      {
        const std::string prefix = pattern.substr(0, pattern.size() - 1);
        if (path.compare(0, prefix.size(), prefix) == 0 &&
            (!best || prefix.size() >= bestLength))
        {
          best = handler.second;
          bestLength = prefix.size();
        }
      }
    }

    return best;
  }


  TestAnswer TestWebService::Dispatch(const RecordedRequest& request)
  {
    TestHandler handler;

    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Stored before the handler runs, so a test can see a request that is still waiting for its
      // answer or whose handler fails.
      requests_.push_back(request);
      handler = FindHandler(request.method, request.path);
    }

    if (handler)
    {
      // Runs on the copy and without the lock: handlers may lock mutex_ or block for long, and the
      // test may replace the entry meanwhile.
      return handler(request);
    }
    else
    {
      return TestAnswer::FromText(404, "");
    }
  }
}
