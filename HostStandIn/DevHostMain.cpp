/**
 * vantiro-devhost: a small HTTP server that loads the plug-in's shared
 * library into the stand-in host, exactly as the host does, and serves an
 * in-memory DICOM store through it.
 *
 *   vantiro-devhost --plugin LIB --config FILE [--config FILE...] --data FILE
 *                   [--bind 127.0.0.1] [--port 8042] [--port-file FILE] [--host-version TEXT]
 *                   [--log-level LEVEL | --verbose] [--stop-with-parent] [--static PREFIX=DIR]
 *   vantiro-devhost --plugin LIB --check-config FILE [--check-config FILE...]
 *
 * --check-config starts the plug-in with the configuration (the files merged
 * as --config merges them), prints each of its errors and warnings, stops it
 * and exits: 0 when it started without an error, 1 otherwise; nothing is
 * served; the routine start-up lines (what is switched on) only with
 * --verbose. Like any start, it opens what the configuration names (the
 * decision log's file, Redis).
 *
 * Several --config files are merged in order (objects member by member, the
 * later file wins), so that a generated file can add the web service's URL
 * and credentials to a shared sample configuration.
 *
 * Its console shows the errors and warnings only, as a host does by default;
 * --verbose adds the INFO lines (one per request, the plug-in's INFO lines,
 * start and stop), which the tests and scripts that read them ask for.
 */
#include "DevHostLog.h"
#include "DevHostRoutes.h"
#include "DevHostServer.h"
#include "StandInHost.h"

#include <json/json.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <sstream>
#include <stdexcept>
#include <chrono>
#include <thread>

using namespace HostStandIn;

namespace
{
  struct Options
  {
    std::string plugin;  // empty: the host runs without a plug-in
    std::vector<std::string> configs;
    std::vector<std::string> checkedConfigs;   // --check-config: check them and exit
    std::string dataFile;
    std::string bind = "127.0.0.1";
    int port = 8042;
    std::string portFile;
    bool stopWithParent = false;
    std::string hostVersion = "mainline";
    uint32_t logLevel = DevHostLog::LEVEL_WARNING;
    std::string staticPrefix;   // empty: no static folder
    std::string staticDirectory;
  };

  // Status 2 marks every failure reported here. exit() does not unwind the stack, so the
  // destructors of main's local objects do not run.
  [[noreturn]] void Fail(const std::string& message)
  {
    std::cerr << "vantiro-devhost: " << message << std::endl;
    exit(2);
  }

  void Usage()
  {
    std::cerr <<
      "Usage: vantiro-devhost --plugin LIB --config FILE [--config FILE...] --data FILE\n"
      "                       [--bind ADDRESS] [--port N] [--port-file FILE] [--host-version TEXT]\n"
      "                       [--log-level LEVEL | --verbose] [--stop-with-parent] [--static PREFIX=DIR]\n"
      "       vantiro-devhost --plugin LIB --check-config FILE [--check-config FILE...]\n"
      "  --plugin        the plug-in's shared library (one per dev host)\n"
      "  --config        the host's configuration, JSON with comments (merged in order)\n"
      "  --data          the DICOM store: {\"Patients\": [...]}\n"
      "  --bind          address to listen on (default 127.0.0.1)\n"
      "  --port          port to listen on (default 8042; 0 takes a free port)\n"
      "  --port-file     file that receives the port once it is bound\n"
      "  --host-version  version text given to the plug-in (default \"mainline\")\n"
      "  --log-level     ERROR, WARNING, INFO or TRACE: the lines shown (default WARNING)\n"
      "  --verbose       the same as --log-level INFO: also a line per request and the INFO lines\n"
      "  --stop-with-parent  stop when the process that started the dev host ends\n"
      "  --static        PREFIX=DIR: GET PREFIX... answers the files of DIR once the plug-in lets it through\n"
      "  --check-config  start the plug-in with this configuration (merged in order), print its\n"
      "                  errors and warnings, stop it; exit 1 when it failed or logged an error\n";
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
      if (arg == "--verbose")
      {
        options.logLevel = DevHostLog::LEVEL_INFO;
        continue;
      }
      if (i + 1 >= argc)
      {
        Usage();
        Fail("missing value after " + arg);
      }
      const std::string value = argv[++i];
      if (arg == "--plugin")
      {
        if (!options.plugin.empty())
        {
          Fail("the stand-in host loads one plug-in; give --plugin once");
        }
        options.plugin = value;
      }
      else if (arg == "--config") options.configs.push_back(value);
      else if (arg == "--check-config") options.checkedConfigs.push_back(value);
      else if (arg == "--data") options.dataFile = value;
      else if (arg == "--bind") options.bind = value;
      else if (arg == "--port-file") options.portFile = value;
      else if (arg == "--host-version") options.hostVersion = value;
      else if (arg == "--static")
      {
        const size_t equals = value.find('=');
        if (equals == std::string::npos || equals == 0 || value[0] != '/' || value[equals - 1] != '/' ||
            equals + 1 == value.size())
        {
          Fail("invalid --static " + value + " (PREFIX=DIR, the prefix from \"/\" to \"/\")");
        }
        options.staticPrefix = value.substr(0, equals);
        options.staticDirectory = value.substr(equals + 1);
      }
      else if (arg == "--log-level")
      {
        if (!DevHostLog::ParseLevel(options.logLevel, value))
        {
          Fail("invalid log level: " + value + " (ERROR, WARNING, INFO or TRACE)");
        }
      }
      else if (arg == "--port")
      {
        char* end = nullptr;
        const long port = strtol(value.c_str(), &end, 10);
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
    if (!options.checkedConfigs.empty())
    {
      if (options.plugin.empty() ||
          !options.configs.empty())
      {
        Usage();
        Fail("--check-config needs --plugin, and no --config");
      }
      return options;
    }
    if (options.configs.empty())
    {
      Usage();
      Fail("--config is required");
    }
    if (options.dataFile.empty())
    {
      Usage();
      Fail("--data is required");
    }
    return options;
  }

  /** Fail() once the log has written what it holds (the plug-in's lines tell why it failed). */
  [[noreturn]] void FailStarted(DevHostLog& log, const std::string& message)
  {
    log.Flush();
    Fail(message);
  }

  // Returns only when the file holds a JSON object; any other outcome ends the process through
  // Fail(). Merge() depends on this, since it asks the value for its member names.
  Json::Value ReadJsonFile(const std::string& path, const std::string& what)
  {
    std::ifstream file(path, std::ios::binary);
    if (!file)
    {
      Fail("cannot read the " + what + " " + path);
    }
    std::ostringstream content;
    content << file.rdbuf();
    const std::string text = content.str();

    Json::CharReaderBuilder builder;
    // Comments are accepted but not kept, so WriteStyled() later hands the host a configuration
    // without them.
    builder["allowComments"] = true;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
    {
      Fail("the " + what + " " + path + " is not valid JSON:\n" + errors);
    }
    if (!value.isObject())
    {
      Fail("the " + what + " " + path + " must hold a JSON object");
    }
    return value;
  }

  // Merging {"A": {"y": 3}} into {"A": {"x": 1, "y": 2}} gives {"A": {"x": 1, "y": 3}}. Only a
  // pair of objects is merged member by member; arrays, scalars and null replace the earlier value
  // whole.
  void Merge(Json::Value& target, const Json::Value& source)
  {
    for (const std::string& name : source.getMemberNames())
    {
      if (target.isMember(name) && target[name].isObject() && source[name].isObject())
      {
        Merge(target[name], source[name]);
      }
      else
      {
        target[name] = source[name];
      }
    }
  }

  std::string WriteStyled(const Json::Value& value)
  {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    return Json::writeString(builder, value);
  }

  /** The WARNING lines that every start writes (what is switched on), as opposed to mistakes. */
  bool IsRoutineStartupLine(const std::string& message)
  {
    static const char* const ROUTINE[] = {
      "Initializing the authorization plugin",
      "Authorization plugin: version ",
      "Authorization plugin: url defined for ",
      "Authorization plugin: no url defined for ",
      "Authorization plugin: adding a new permission pattern: ",
      "Authorization plugin: base url defined for ",
      "Authorization plugin: no base url defined for ",
      "Authorization plugin: settings-roles url defined",
      "Authorization plugin: no settings-roles url defined",
      "Authorization plugin: Registering Incoming HTTP Request Filter",
      "Authorization plugin: metrics enabled ",
      "Authorization plugin: decision log written to ",
    };
    for (const char* prefix : ROUTINE)
    {
      if (message.compare(0, strlen(prefix), prefix) == 0)
      {
        return true;
      }
    }
    return false;
  }

  /** --check-config: the plug-in's start with configuration, its errors and warnings on the console
   *  (the routine start-up lines only with --verbose). */
  int CheckConfiguration(const Options& options, const Json::Value& configuration)
  {
    StandInHost host;
    host.SetVersion(options.hostVersion);
    host.SetConfiguration(WriteStyled(configuration));

    size_t errors = 0, warnings = 0;
    host.SetLogSink([&](const LogLine& line)
    {
      if (line.level == DevHostLog::LEVEL_ERROR)
      {
        errors++;
        std::cout << "error: " << line.message << "\n";
      }
      else if (line.level == DevHostLog::LEVEL_WARNING &&
               (!IsRoutineStartupLine(line.message) ||
                options.logLevel >= DevHostLog::LEVEL_INFO))
      {
        warnings++;
        std::cout << "warning: " << line.message << "\n";
      }
    });

    try
    {
      host.LoadPlugin(options.plugin);
    }
    catch (const std::exception& e)
    {
      Fail("cannot load the plug-in " + options.plugin + ": " + e.what());
    }

    const int32_t result = host.Initialize();
    if (result == 0)
    {
      host.Finalize();
    }

    const bool ok = (result == 0 && errors == 0);
    std::cout << "vantiro-devhost: the configuration " << (ok ? "is accepted" : "is refused") << " ("
              << errors << " error" << (errors == 1 ? "" : "s") << ", " << warnings << " warning"
              << (warnings == 1 ? "" : "s") << (result == 0 ? "" : "; the plug-in would not start") << ")"
              << std::endl;
    return ok ? 0 : 1;
  }

  void WritePortFile(const std::string& path, int port)
  {
    // The port goes to a temporary file beside the target and is then renamed over it. A process
    // waiting for the file therefore never finds it present but still empty. The inner block
    // closes the stream before the rename.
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

  if (!options.checkedConfigs.empty())
  {
    Json::Value checked(Json::objectValue);
    for (const std::string& path : options.checkedConfigs)
    {
      Merge(checked, ReadJsonFile(path, "configuration file"));
    }
    return CheckConfiguration(options, checked);
  }

  Json::Value configuration(Json::objectValue);
  for (const std::string& path : options.configs)
  {
    Merge(configuration, ReadJsonFile(path, "configuration file"));
  }

  std::string dicomWebRoot = "/dicom-web/";
  if (configuration["DicomWeb"].isObject() && configuration["DicomWeb"].isMember("Root"))
  {
    if (!configuration["DicomWeb"]["Root"].isString())
    {
      Fail("the configuration's \"DicomWeb\" \"Root\" must be a string");
    }
    dicomWebRoot = configuration["DicomWeb"]["Root"].asString();
  }

  const Json::Value data = ReadJsonFile(options.dataFile, "data file");

  // SIGINT and SIGTERM are taken by one thread, which stops the server; block
  // them before any other thread starts (the log's writer is the first)
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  DevHostLog log(std::cout, options.logLevel);
  StandInHost host;

  try
  {
    host.GetStore().LoadJson(data);
  }
  catch (const std::exception& e)
  {
    FailStarted(log, "the data file " + options.dataFile + " is invalid: " + e.what());
  }


  if (options.stopWithParent)
  {
    // The parent's death sends SIGTERM, which the stopping thread below takes.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
    {
      FailStarted(log, "the parent process is gone");
    }
  }

  host.SetVersion(options.hostVersion);
  host.SetConfiguration(WriteStyled(configuration));
  host.SetDicomWebRoot(dicomWebRoot);
  host.SetLogSink([&log](const LogLine& line) { log.PluginLine(line.level, line.message); });

  Json::Value plugins(Json::arrayValue);
  if (!options.plugin.empty())
  {
    try
    {
      host.LoadPlugin(options.plugin);
    }
    catch (const std::exception& e)
    {
      FailStarted(log, "cannot load the plug-in " + options.plugin + ": " + e.what());
    }
    const int32_t result = host.Initialize();
    if (result != 0)
    {
      FailStarted(log, "the plug-in " + options.plugin + " failed to start (result " + std::to_string(result) +
           "); its log lines above tell why");
    }
    plugins.append(host.GetPluginName());
  }

  Json::Value system;
  system["Name"] = (configuration["Name"].isString() ? configuration["Name"].asString() : "Vantiro dev host");
  system["Version"] = options.hostVersion;
  system["ApiVersion"] = 1;
  system["DicomWebRoot"] = dicomWebRoot;
  system["AuthenticationEnabled"] = (configuration["AuthenticationEnabled"].isBool() ?
                                     configuration["AuthenticationEnabled"].asBool() : true);
  system["Plugins"] = plugins;

  DevHostRoutes routes(host.GetStore(), dicomWebRoot, system);
  DevHostServer server(host, routes, log);
  if (!options.staticPrefix.empty())
  {
    server.ServeStaticFolder(options.staticPrefix, options.staticDirectory);
  }

  const int port = server.Bind(options.bind, options.port);
  if (port < 0)
  {
    FailStarted(log, "cannot listen on " + options.bind + ":" + std::to_string(options.port) + " (in use?)");
  }

  std::string routesText;
  for (const std::string& route : host.GetRestRoutes())
  {
    routesText += (routesText.empty() ? "" : ", ") + route;
  }
  log.Write(DevHostLog::LEVEL_INFO, "vantiro-devhost: serving http://" + options.bind + ":" + std::to_string(port) + "/ with " +
            (options.plugin.empty() ? "no plug-in" : "the plug-in " + host.GetPluginName()) + "; request filter " +
            (host.HasFilter() ? "on" : "off") + "; plug-in routes: " +
            (routesText.empty() ? "none" : routesText));

  if (!options.portFile.empty())
  {
    log.Flush();   // whoever waits for the port file finds the start-up lines written
    WritePortFile(options.portFile, port);
  }

  std::thread stopper([&server, signals]() {
    int received = 0;
    sigwait(&signals, &received);
    // Stop() does nothing before the server runs: a signal that came early would be lost.
    while (!server.IsRunning())
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server.Stop();
  });
  stopper.detach();

  server.Run();
  log.Write(DevHostLog::LEVEL_INFO, "vantiro-devhost: stopped");
  if (!options.plugin.empty())
  {
    host.Finalize();
  }
  return 0;
}
