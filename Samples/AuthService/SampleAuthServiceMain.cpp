/**
 * vantiro-sample-auth: a small authorization web service for the plug-in,
 * answering its six exchanges over HTTP from a JSON file of users, resource
 * tokens and roles (see Samples/data/auth-service.json), and POST /tokens/revoke,
 * after which a token gives no profile and no grant.
 *
 *   vantiro-sample-auth --data FILE [--bind 127.0.0.1] [--port 8100] [--port-file FILE]
 *                       [--username NAME --password-file FILE] [--links-base URL]
 *                       [--stop-with-parent]
 *
 * The password may also come from the environment variable
 * VANTIRO_SAMPLE_AUTH_PASSWORD; it is never taken from the command line,
 * where other users of the machine could read it.
 */
#include "AuthDirectory.h"
#include "BasicAuthChecker.h"

#include "HostStandIn/ExclusivePort.h"

#include <httplib.h>
#include <json/json.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sstream>
#include <chrono>
#include <thread>

using namespace VantiroSamples;

namespace
{
  struct Options
  {
    std::string dataFile;
    std::string bind = "127.0.0.1";
    int port = 8100;
    std::string portFile;
    bool stopWithParent = false;
    std::string username;
    std::string passwordFile;
    std::string linksBase;
  };

  std::mutex outputMutex_;

  void Say(const std::string& line)
  {
    std::lock_guard<std::mutex> lock(outputMutex_);
    std::cout << "sample-auth: " << line << std::endl;
  }

  [[noreturn]] void Fail(const std::string& message)
  {
    std::cerr << "vantiro-sample-auth: " << message << std::endl;
    exit(2);
  }

  void Usage()
  {
    std::cerr << "Usage: vantiro-sample-auth --data FILE [--bind ADDRESS] [--port N] [--port-file FILE]\n"
                 "                           [--username NAME --password-file FILE] [--links-base URL]\n"
                 "  --port 0 binds a free port; --port-file receives the port once it is bound.\n"
                 "  The password may also be given in VANTIRO_SAMPLE_AUTH_PASSWORD.\n"
                 "  --stop-with-parent stops the service when the process that started it ends.\n";
  }

  Options ParseOptions(int argc, char** argv)
  {
    Options options;
    for (int i = 1; i < argc; i++)
    {
      const std::string arg = argv[i];
      if (arg == "--help" || arg == "-h")
      {
        Usage();
        exit(0);
      }
      if (arg == "--stop-with-parent")
      {
        options.stopWithParent = true;
        continue;
      }
      if (i + 1 >= argc)
      {
        Usage();
        Fail("missing value after " + arg);
      }
      const std::string value = argv[++i];
      if (arg == "--data") options.dataFile = value;
      else if (arg == "--bind") options.bind = value;
      else if (arg == "--port-file") options.portFile = value;
      else if (arg == "--username") options.username = value;
      else if (arg == "--password-file") options.passwordFile = value;
      else if (arg == "--links-base") options.linksBase = value;
      else if (arg == "--port")
      {
        char* end = nullptr;
        long port = strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != 0 || port < 0 || port > 65535)
        {
          Fail("invalid port: " + value);
        }
        options.port = static_cast<int>(port);
      }
      else
      {
        Usage();
        Fail("unknown option " + arg);
      }
    }
    if (options.dataFile.empty())
    {
      Usage();
      Fail("--data is required");
    }
    return options;
  }

  bool ReadFile(std::string& target, const std::string& path)
  {
    std::ifstream file(path, std::ios::binary);
    if (!file)
    {
      return false;
    }
    std::ostringstream content;
    content << file.rdbuf();
    target = content.str();
    return !file.bad();
  }

  bool ParseJson(Json::Value& target, const std::string& text, std::string& errors)
  {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), &target, &errors);
  }

  std::string WriteJson(const Json::Value& value)
  {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
  }

  void Answer(httplib::Response& response, const ExchangeAnswer& answer)
  {
    response.status = answer.status;
    response.set_content(WriteJson(answer.body), "application/json");
  }

  /** Runs one exchange on the JSON body of the request; a body that is not JSON is answered 400. */
  void Exchange(const httplib::Request& request, httplib::Response& response,
                const std::function<ExchangeAnswer(const Json::Value&)>& handler)
  {
    Json::Value body;
    std::string errors;
    if (!ParseJson(body, request.body, errors))
    {
      ExchangeAnswer answer;
      answer.status = 400;
      answer.body["error"] = "the body is not JSON";
      Answer(response, answer);
      return;
    }
    Answer(response, handler(body));
  }

  void WritePortFile(const std::string& path, int port)
  {
    const std::string temporary = path + ".tmp";
    {
      std::ofstream file(temporary, std::ios::trunc);
      file << port << "\n";
      if (!file)
      {
        Fail("cannot write " + temporary);
      }
    }
    if (rename(temporary.c_str(), path.c_str()) != 0)
    {
      Fail("cannot write " + path);
    }
  }
}


int main(int argc, char** argv)
{
  const Options options = ParseOptions(argc, argv);

  std::string text, errors;
  Json::Value data;
  if (!ReadFile(text, options.dataFile))
  {
    Fail("cannot read the data file " + options.dataFile);
  }
  if (!ParseJson(data, text, errors))
  {
    Fail("the data file " + options.dataFile + " is not valid JSON: " + errors);
  }

  AuthDirectory directory;
  try
  {
    directory.LoadJson(data);
  }
  catch (const std::invalid_argument& e)
  {
    Fail("the data file " + options.dataFile + " is invalid: " + e.what());
  }
  directory.SetLinksBase(options.linksBase);

  BasicAuthChecker credentials;
  if (!options.username.empty())
  {
    std::string password;
    if (!options.passwordFile.empty())
    {
      if (!ReadFile(password, options.passwordFile))
      {
        Fail("cannot read the password file " + options.passwordFile);
      }
      while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
      {
        password.pop_back();
      }
    }
    else if (getenv("VANTIRO_SAMPLE_AUTH_PASSWORD") != nullptr)
    {
      password = getenv("VANTIRO_SAMPLE_AUTH_PASSWORD");
    }
    if (password.empty())
    {
      Fail("--username needs a password (--password-file or VANTIRO_SAMPLE_AUTH_PASSWORD)");
    }
    credentials = BasicAuthChecker(options.username, password);
  }
  else if (!options.passwordFile.empty())
  {
    Fail("--password-file needs --username");
  }

  // SIGINT and SIGTERM are taken by one thread, which stops the server.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (options.stopWithParent)
  {
    // The parent's death sends SIGTERM, which the stopping thread below takes.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
    {
      Fail("the parent process is gone");
    }
  }

  httplib::Server server;
  HostStandIn::ListenExclusively(server);
  server.set_payload_max_length(1024 * 1024);
  // Answers leave in two writes; without this, kept-alive clients wait for delayed ACKs.
  server.set_tcp_nodelay(true);
  // One thread per open connection: enough of them for a proxy's kept-alive
  // connections, each kept for many requests, and for several dev hosts, each
  // of whose threads keeps its own connections.
  server.new_task_queue = [] { return new httplib::ThreadPool(256); };
  server.set_keep_alive_max_count(1000);

  // The library listens with a backlog of 5: a burst of connections would lose
  // SYNs and wait a second for their retransmission. The listening socket is
  // noted when it is made and given the backlog the system allows once bound.
  socket_t listening = INVALID_SOCKET;
  server.set_socket_options([&listening](socket_t sock) {
    httplib::default_socket_options(sock);
    listening = sock;
  });

  server.set_pre_routing_handler([&credentials](const httplib::Request& request, httplib::Response& response) {
    if (!credentials.IsAccepted(request.get_header_value("Authorization")))
    {
      response.status = 401;
      response.set_header("WWW-Authenticate", "Basic realm=\"vantiro-sample-auth\"");
      response.set_content("{\"error\":\"bad credentials\"}", "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
    Say(request.method + " " + request.path + " -> " + std::to_string(response.status));
  });

  server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
    response.status = 500;
    response.set_content("{\"error\":\"internal error\"}", "application/json");
  });

  server.Post("/tokens/validate", [&directory](const httplib::Request& request, httplib::Response& response) {
    Exchange(request, response, [&directory](const Json::Value& body) { return directory.ValidateToken(body); });
  });

  server.Post("/user/get-profile", [&directory](const httplib::Request& request, httplib::Response& response) {
    Exchange(request, response, [&directory](const Json::Value& body) { return directory.GetUserProfile(body); });
  });

  server.Post("/tokens/decode", [&directory](const httplib::Request& request, httplib::Response& response) {
    Exchange(request, response, [&directory](const Json::Value& body) { return directory.DecodeToken(body); });
  });

  server.Put("/tokens/([^/]+)", [&directory](const httplib::Request& request, httplib::Response& response) {
    const std::string type = request.matches[1];
    Exchange(request, response, [&directory, &type](const Json::Value& body) {
      return directory.CreateToken(type, body);
    });
  });

  server.Post("/tokens/revoke", [&directory](const httplib::Request& request, httplib::Response& response) {
    Exchange(request, response, [&directory](const Json::Value& body) { return directory.RevokeToken(body); });
  });

  server.Get("/settings/roles", [&directory](const httplib::Request&, httplib::Response& response) {
    Answer(response, directory.GetRoles());
  });

  server.Put("/settings/roles", [&directory](const httplib::Request& request, httplib::Response& response) {
    Exchange(request, response, [&directory](const Json::Value& body) { return directory.SetRoles(body); });
  });

  if (options.bind != "127.0.0.1" && options.bind != "::1" && options.bind != "localhost")
  {
    Say("WARNING: listening on " + options.bind + ": the tokens of the sample data are public, "
        "do not expose them beyond this machine");
  }

  int port = options.port;
  if (port == 0)
  {
    port = server.bind_to_any_port(options.bind);
    if (port < 0)
    {
      Fail("cannot bind " + options.bind);
    }
  }
  else if (!server.bind_to_port(options.bind, port))
  {
    Fail("cannot bind " + options.bind + ":" + std::to_string(port) + " (in use?)");
  }

  if (listening != INVALID_SOCKET)
  {
    ::listen(listening, SOMAXCONN);
  }

  if (!options.portFile.empty())
  {
    WritePortFile(options.portFile, port);
  }

  Say("serving " + std::to_string(directory.GetUserCount()) + " users and " +
      std::to_string(directory.GetResourceTokenCount()) + " resource tokens on http://" +
      options.bind + ":" + std::to_string(port) + "/" +
      (credentials.IsEnabled() ? " (basic authentication required)" : ""));

  std::thread stopper([&server, signals]() {
    int received = 0;
    sigwait(&signals, &received);
    // stop() does nothing before the server runs: a signal that came early would be lost.
    while (!server.is_running())
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server.stop();
  });
  stopper.detach();

  server.listen_after_bind();
  Say("stopped");
  return 0;
}
