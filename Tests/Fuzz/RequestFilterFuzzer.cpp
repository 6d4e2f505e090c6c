/**
 * The request filter with arbitrary methods, paths, headers and GET
 * arguments, over the sample store and a loopback web service, with user
 * permissions and resource tokens both on and small caches.
 *
 * The plug-in is wired by its own start-up (PluginWiring) from a
 * configuration of that kind. Besides the sanitizers, it checks what may never
 * happen: a request served although its path holds a dot segment, or served
 * without a token that the web service knows, unless it is a GET under an
 * unchecked path or one of the routes that the permission table opens to
 * everyone; and a request served on the "viewer" profile alone that the
 * permission table, the bare-list rule or the labels of the resource it
 * touches should have refused.
 *
 * Built a second time as RequestFilterMonitoredFuzzer (VANTIRO_FUZZ_MONITORING),
 * with "DecisionLog" (a file in a temporary directory) and "Metrics" on: every
 * so many requests, each decision must have written one line of the log, a
 * JSON object without a raw control character, or have been counted dropped;
 * the metrics text is formatted then too.
 *
 * Lines: "M n" the method number (any value of the enumeration; 1 GET by default); "U path";
 * "H name=value" a header; "G name=value" a GET argument. Known tokens:
 * "admin" (every permission and label), "viewer" ("view", label "cardio"),
 * "nobody" (a profile without permissions) and "res-<id>" (resource tokens).
 */

#include "Tests/Support/TestHost.h"
#include "Support/FuzzInput.h"

#include "Plugin/Boundary/AuditTrail.h"
#include "Plugin/Audit/DecisionLog.h"
#include "Plugin/Audit/Metrics.h"
#include "Plugin/Decision/PermissionParser.h"
#include "Plugin/Startup/PluginOptions.h"
#include "Plugin/Decision/Authorizer.h"
#include "Plugin/Startup/PluginWiring.h"
#include "Plugin/Boundary/RequestFilter.h"
#include "PluginWrapper/VantiroConfiguration.h"
#include "Tests/Support/TemporaryDirectory.h"
#include "Tests/Support/TestConfiguration.h"
#include "Tests/Support/TestWebService.h"

#include <json/reader.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#ifndef VANTIRO_FUZZ_MONITORING
#  define VANTIRO_FUZZ_MONITORING 0
#endif

using namespace VantiroPlugins;

namespace
{
  std::unique_ptr<VantiroTests::TestWebService> service_;

  // With the decision log on: its directory, and the decisions since the last check of its file.
  std::unique_ptr<VantiroTests::TemporaryDirectory> logDirectory_;
  const uint64_t CHECK_EVERY = 64;
  uint64_t decisionsSinceCheck_ = 0;
  uint64_t writtenBefore_ = 0;
  uint64_t droppedBefore_ = 0;


  std::string Lower(std::string text)
  {
    for (char& c : text)
    {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
  }


  bool MayGrant(const std::string& value)
  {
    return value == "admin" || value == "viewer" || value.compare(0, 4, "res-") == 0;
  }


  // A request served on the strength of the "viewer" profile alone: a rule
  // that "view" satisfies, no bare list, and the first resource at a checked
  // level (if any) carries "cardio".
  bool IsViewerGrantSound(VantiroPluginHttpMethod method, const std::string& uri,
                          const std::map<std::string, std::string>& getArguments)
  {
    const Authorizer& authorizer = *Authorizer::GetRunning();
    std::set<std::string> permissions;
    std::string pattern;
    if (!authorizer.GetPermissionParser()->Parse(permissions, pattern, method, uri) ||
        !(permissions.empty() || permissions.count("view")))
    {
      return false;
    }

    if (method == VantiroPluginHttpMethod_Get &&
        authorizer.GetAuthorizationParser()->IsListOfResources(uri))
    {
      return false;
    }

    AccessedResource::List resources;
    try
    {
      authorizer.GetAuthorizationParser()->Parse(resources, uri, getArguments);
    }
    catch (...)
    {
      return false;  // the filter's own parse would have failed the same way
    }

    for (const AccessedResource& resource : resources)
    {
      if (authorizer.IsLevelChecked(resource.GetLevel()))
      {
        return resource.GetLabels().count("cardio") > 0;
      }
    }

    return true;
  }


  // A line of the decision log: one JSON object, with every control character escaped.
  bool ParseLogLine(const std::string& line, Json::Value& value)
  {
    for (char c : line)
    {
      if (static_cast<unsigned char>(c) < 0x20)
      {
        return false;
      }
    }

    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    return reader->parse(line.data(), line.data() + line.size(), &value, nullptr) && value.isObject();
  }


  // Every decision since the last check is one line of the log, or counted dropped; the file
  // is then deleted, as a rotation would move it, and the log opens a new one.
  void CheckDecisionLog()
  {
    DecisionLog& log = *Authorizer::GetRunning()->GetDecisionLog();
    log.Flush();

    uint64_t records = 0;
    for (const std::string& line : VantiroTests::TemporaryDirectory::ReadLines(log.GetPath()))
    {
      Json::Value value;
      if (!ParseLogLine(line, value))
      {
        abort();
      }

      if (!value.isMember("dropped-lines"))
      {
        if (value["kind"] != "filter")
        {
          abort();
        }
        records++;
      }
    }

    const uint64_t written = log.GetWrittenCount() - writtenBefore_;
    const uint64_t dropped = log.GetDroppedCount() - droppedBefore_;
    if (records != written || written + dropped != decisionsSinceCheck_)
    {
      abort();
    }

    std::remove(log.GetPath().c_str());
    writtenBefore_ += written;
    droppedBefore_ += dropped;
    decisionsSinceCheck_ = 0;

    std::string text;
    Authorizer::GetRunning()->GetMetrics()->Format(text);
    if (text.empty() || text.back() != '\n')
    {
      abort();
    }
  }


  void StopPlugin()
  {
    PluginWiring::Reset();   // writes out and closes the decision log
    logDirectory_.reset();
  }


  bool HasDotSegment(const std::string& path)
  {
    // A segment made of one or two dots, each written "." or "%2e", between "/", "\" or "%2f".
    std::string normalised;
    for (size_t i = 0; i < path.size(); i++)
    {
      if (path[i] == '%' && i + 2 < path.size() && path[i + 1] == '2' &&
          (path[i + 2] == 'e' || path[i + 2] == 'E'))
      {
        normalised.push_back('.');
        i += 2;
      }
      else if (path[i] == '%' && i + 2 < path.size() && path[i + 1] == '2' &&
               (path[i + 2] == 'f' || path[i + 2] == 'F'))
      {
        normalised.push_back('/');
        i += 2;
      }
      else
      {
        normalised.push_back(path[i] == '\\' ? '/' : path[i]);
      }
    }

    size_t start = 0;
    while (start <= normalised.size())
    {
      size_t end = normalised.find('/', start);
      if (end == std::string::npos)
      {
        end = normalised.size();
      }

      const std::string segment = normalised.substr(start, end - start);
      if (segment == "." || segment == "..")
      {
        return true;
      }
      start = end + 1;
    }

    return false;
  }
}


extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
  VantiroTests::TestHost::Get().ResetForLongRun();

  service_.reset(new VantiroTests::TestWebService);
  service_->AddUserProfile("admin", "admin", { "all" }, { "*" }, 1);
  service_->AddUserProfile("viewer", "viewer", { "view" }, { "cardio" }, 1);
  service_->AddUserProfile("nobody", "nobody", {}, {}, 1);
  service_->SetHandler("POST", VantiroTests::TestWebService::TOKEN_VALIDATION_PATH,
                       [] (const VantiroTests::RecordedRequest& request)
  {
    const Json::Value body = request.GetJsonBody();
    Json::Value answer;
    answer["granted"] = (body.isMember("token-value") &&
                         body["token-value"].asString() == "res-" + body["vantiro-id"].asString());
    answer["validity"] = 1;
    return VantiroTests::TestAnswer::FromJson(answer);
  });

  // The plug-in's own start-up, with small caches.
  using VantiroTests::Strings;
  Json::Value extra;
  extra["TokenHttpHeaders"] = Strings({ "token", "Authorization" });
  extra["TokenGetArguments"] = Strings({ "token" });
  extra["UncheckedFolders"] = Strings({ "/app/", "/ui/app/" });
  extra["UncheckedResources"] = Strings({ "/system", "/" });
  extra["UncheckedLevels"] = Strings({ "patient", "system" });
  if (VANTIRO_FUZZ_MONITORING)
  {
    logDirectory_ = std::make_unique<VantiroTests::TemporaryDirectory>();
    extra["DecisionLog"]["Path"] = logDirectory_->GetFile("decisions.log");
    extra["DecisionLog"]["LogMonitoring"] = true;   // every decision has its line, scrapes included
    extra["Metrics"]["Enabled"] = true;
  }

  const Json::Value section = VantiroTests::ServiceSection(service_->GetRootUrl(), extra);
  const PluginOptions options =
    PluginOptions::Read(VantiroConfiguration(VantiroTests::HostConfigurationValue(section), ""));
  if (options.outcome != PluginOptions::Outcome_Start)
  {
    abort();
  }
  PluginWiring::Start(options, 4);
  if (VANTIRO_FUZZ_MONITORING)
  {
    atexit(StopPlugin);
  }
  return 0;
}


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  VantiroTests::TestHost::Get().ForgetCalls();
  service_->ClearRequests();

  VantiroFuzz::FuzzInput input(data, size);

  int method = VantiroPluginHttpMethod_Get;
  std::string uri = "/";
  VantiroFuzz::CStringPairs headers, getArguments;
  bool knownToken = false;
  bool strongToken = false;  // "admin" or a resource token
  std::map<std::string, std::string> plainGetArguments;

  for (const VantiroFuzz::FuzzLine& line : input.GetLines())
  {
    switch (line.tag)
    {
      case 'M':
        // Any value the host's enumeration can hold (0 to 0x7fffffff): a
        // negative one would be undefined before the plug-in even sees it.
        method = atoi(line.text.c_str()) & 0x7fffffff;
        break;

      case 'U':
        uri = std::string(line.text.c_str());  // the host hands a C string
        break;

      case 'H':
        headers.Add(line.name, line.value);
        if ((Lower(line.name.c_str()) == "token" || Lower(line.name.c_str()) == "authorization") &&
            MayGrant(line.value.c_str()))
        {
          knownToken = true;
          strongToken = strongToken || std::string(line.value.c_str()) != "viewer";
        }
        break;

      case 'G':
        getArguments.Add(line.name, line.value);
        plainGetArguments[line.name.c_str()] = line.value.c_str();
        if (std::string(line.name.c_str()) == "token" && MayGrant(line.value.c_str()))
        {
          knownToken = true;
          strongToken = strongToken || std::string(line.value.c_str()) != "viewer";
        }
        break;

      default:
        break;
    }
  }

  const int32_t served = FilterHttpRequests(static_cast<VantiroPluginHttpMethod>(method), uri.c_str(), "127.0.0.1",
                                            headers.GetCount(), headers.GetNames(), headers.GetValues(),
                                            getArguments.GetCount(), getArguments.GetNames(),
                                            getArguments.GetValues());

  if (served != 0 && served != 1)
  {
    abort();
  }

  if (VANTIRO_FUZZ_MONITORING && ++decisionsSinceCheck_ == CHECK_EVERY)
  {
    CheckDecisionLog();
  }

  if (served == 1)
  {
    // The filter judges the path with its runs of slashes as one, as the host routes it
    std::string judged;
    for (char c : uri)
    {
      if (c != '/' || judged.empty() || judged.back() != '/')
      {
        judged.push_back(c);
      }
    }
    uri = judged;

    const bool uncheckedGet = (method == VantiroPluginHttpMethod_Get &&
                               (Authorizer::GetRunning()->GetUncheckedResources().count(uri) ||
                                uri.compare(0, 5, "/app/") == 0 || uri.compare(0, 8, "/ui/app/") == 0));
    const bool openRoute = (method == VantiroPluginHttpMethod_Post &&
                            (uri == "/auth/tokens/decode" || uri == "/tools/lookup"));

    if (HasDotSegment(uri) ||
        !(uncheckedGet || openRoute || knownToken))
    {
      abort();
    }

    if (!uncheckedGet && !openRoute && !strongToken &&
        !IsViewerGrantSound(static_cast<VantiroPluginHttpMethod>(method), uri, plainGetArguments))
    {
      abort();
    }
  }

  return 0;
}
