/*
 * Builds a synthetic host, store and web service, starts the real plug-in against them, and
 * captures the filter it registers so that benchmarks can call it directly. The constructor fills
 * the store and the token profiles; Start() then writes the configuration, puts InterceptService
 * in front of the host's service entry and loads the library. From there the plug-in's service
 * calls pass through the interceptor, which keeps the filter, counts log lines and forwards the
 * rest. The saved service entry, the filter and the counters are static, because the plug-in sees
 * a plain function pointer. Filter() and Get() need a completed Start().
 */
#include "BenchmarkPlugin.h"

#include <json/value.h>
#include <json/writer.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace VantiroBenchmarks
{
  const char* const BenchmarkPlugin::USER_TOKEN = "bench-user-token";
  const char* const BenchmarkPlugin::ADMIN_TOKEN = "bench-admin-token";
  const char* const BenchmarkPlugin::RESOURCE_TOKEN = "bench-resource-token";

  namespace
  {
    // The stand-in host's own service entry, which InterceptService forwards to,
    // and the filter seen at registration. Written during Start() only.
    VantiroPluginErrorCode (*hostService_)(VantiroPluginContext*, VantiroPluginService, const void*) = nullptr;
    VantiroPluginIncomingHttpRequestFilter registeredFilter_ = nullptr;
    // Lines counted per thread, each counter on a cache line of its own: one shared counter would
    // be a write that every deciding thread makes to the same line, three times per decision
    const size_t LINE_COUNTERS = 64;

    struct alignas(64) LineCounter
    {
      // Atomic even though threads are spread out: beyond 64 threads, several share a counter.
      std::atomic<uint64_t> lines{0};
    };

    LineCounter lineCounters_[LINE_COUNTERS];

    void CountLine()
    {
      static std::atomic<size_t> nextCounter{0};
      // A thread takes its slot at its first line and keeps it. The 65th thread gets 64 % 64 = 0
      // and shares slot 0 with the first; the total stays exact. Relaxed order is enough, as no
      // other data is published through these counters.
      thread_local const size_t counter = nextCounter.fetch_add(1, std::memory_order_relaxed) % LINE_COUNTERS;
      lineCounters_[counter].lines.fetch_add(1, std::memory_order_relaxed);
    }
    bool showLog_ = false;

    std::string HexId(char prefix, size_t index)
    {
      // Lower-case hex and "-", as the host's identifiers
      char buffer[32];
      // HexId('b', 255) gives "b0000000-000000ff". A 64-bit index takes at most 16 digits, so the
      // longest result is 25 characters and fits the buffer.
      snprintf(buffer, sizeof(buffer), "%c%07x-%08zx", prefix, 0, index);
      return buffer;
    }

    std::string Uid(const char* stem, size_t index)
    {
      return std::string(stem) + std::to_string(index);
    }
  }


  // Depends on the index alone, so a chain's identifiers can be worked out again without the
  // store. Index 5 gives the study "b0000000-00000005" with the UID "1.2.826.0.1.99.1.5"; the
  // prefix letter and the UID stem keep the four levels apart.
  ResourceChain BenchmarkPlugin::MakeChain(size_t index)
  {
    ResourceChain chain;
    chain.patient = HexId('a', index);
    chain.study = HexId('b', index);
    chain.series = HexId('c', index);
    chain.instance = HexId('d', index);
    chain.studyUid = Uid("1.2.826.0.1.99.1.", index);
    chain.seriesUid = Uid("1.2.826.0.1.99.2.", index);
    chain.instanceUid = Uid("1.2.826.0.1.99.3.", index);
    return chain;
  }


  namespace
  {
    VantiroTests::TestServerOptions GetWebServiceOptions(bool keepAlive)
    {
      VantiroTests::TestServerOptions options;
      options.keepAlive = keepAlive;
      return options;
    }
  }


  BenchmarkPlugin::BenchmarkPlugin(size_t chainCount, bool keepAliveWebService) :
    host_(new HostStandIn::StandInHost),
    webService_(new VantiroTests::TestWebService(GetWebServiceOptions(keepAliveWebService))),
    filter_(nullptr)
  {
    HostStandIn::DicomStore& store = host_->GetStore();
    chains_.reserve(chainCount);

    // Parents go in before their children, since each child is added with its parent's identifier.
    for (size_t i = 0; i < chainCount; i++)
    {
      const ResourceChain chain = MakeChain(i);
      store.AddPatient(chain.patient, "PAT-" + std::to_string(i));
      store.AddStudy(chain.study, chain.patient, chain.studyUid, {"cardio"});
      store.AddSeries(chain.series, chain.study, chain.seriesUid);
      store.AddInstance(chain.instance, chain.series, chain.instanceUid);
      chains_.push_back(chain);
    }

    // The label "cardio" is the one given to each study above, which ties this profile to the
    // whole store.
    webService_->AddUserProfile(USER_TOKEN, "bench-user", {"view"}, {"cardio"}, 3600);
    webService_->AddUserProfile(ADMIN_TOKEN, "bench-admin", {"all"}, {"*"}, 3600);
    webService_->AddGrantedToken(RESOURCE_TOKEN, 3600);
  }


  // Token "t1" becomes the user "user-t1", so distinct tokens give distinct users.
  void BenchmarkPlugin::AddUserTokens(const std::vector<std::string>& tokenValues)
  {
    for (const std::string& value : tokenValues)
    {
      webService_->AddUserProfile(value, "user-" + value, {"view"}, {"cardio"}, 3600);
    }
  }


  void BenchmarkPlugin::Start(Configuration configuration, const Json::Value& extra)
  {
    // The dev host's section: explorer files unchecked, tokens in "Authorization",
    // "token" and ?token=, labels and resource tokens judged at the study level.
    Json::Value section(Json::objectValue);
    switch (configuration)
    {
      case Configuration_UsersAndResourceTokens:
        section["WebServiceRootUrl"] = webService_->GetRootUrl() + "/";
        break;

      case Configuration_ResourceTokensOnly:
        section["WebServiceTokenValidationUrl"] = webService_->GetTokenValidationUrl();
        break;

      default:
        throw std::logic_error("unknown configuration");
    }

    section["WebServiceIdentifier"] = "vantiro-bench";
    section["StandardConfigurations"].append("vantiro-explorer-2");
    section["CheckedLevel"] = "studies";

    // Applied last, so a member of extra replaces the default of the same name as a whole: a
    // "StandardConfigurations" given here drops the list above instead of extending it.
    for (const std::string& member : extra.getMemberNames())
    {
      section[member] = extra[member];
    }

    Json::Value root(Json::objectValue);
    root["AuthenticationEnabled"] = false;
    root["Authorization"] = section;

    Json::StreamWriterBuilder writer;
    host_->SetConfiguration(Json::writeString(writer, root));

    VantiroPluginContext* context = host_->GetContext();
    // hostService_ is never reset, so a second Start() in the process ends here, even after a
    // first one that threw later on.
    if (hostService_ != nullptr)
    {
      throw std::logic_error("one benchmark plug-in per process");
    }
    hostService_ = context->InvokeService;
    // VANTIRO_BENCH_LOG=1 shows the lines on stderr (to see why a decision is not the expected one)
    showLog_ = (getenv("VANTIRO_BENCH_LOG") != nullptr);
    // Must come after the host's entry is saved, or there would be nothing to forward to, and
    // before the library is loaded, or the filter's registration could be missed.
    context->InvokeService = InterceptService;

    // VANTIRO_BENCH_PLUGIN=path measures another build of the library (to compare two versions)
    const char* library = getenv("VANTIRO_BENCH_PLUGIN");
    host_->LoadPlugin(library != nullptr && library[0] != '\0' ? library : VANTIRO_PLUGIN_LIBRARY);
    if (host_->Initialize() != 0 ||
        !host_->HasFilter() ||
        registeredFilter_ == nullptr)
    {
      throw std::runtime_error("the plug-in did not start with the benchmark configuration");
    }
    filter_ = registeredFilter_;
  }


  VantiroPluginErrorCode BenchmarkPlugin::InterceptService(VantiroPluginContext* context,
                                                           VantiroPluginService service,
                                                           const void* params)
  {
    switch (service)
    {
      case HostService_RegisterRequestFilter:
        if (params != nullptr)
        {
          registeredFilter_ = static_cast<const VantiroPluginIncomingHttpRequestFilterParams*>(params)->callback;
        }
        // Goes on to the forwarding below, so the host learns of the filter too; Start() checks
        // both.
        break;

      case HostService_LogMessage:
      case HostService_LogInfo:
      case HostService_LogWarning:
      case HostService_LogError:
        // The log only counts lines: what a host's log costs is its own (and the
        // stand-in host's recording takes a lock per line that would hide the plug-in's)
        CountLine();
        if (showLog_ && params != nullptr)
        {
          const char* message = (service == HostService_LogMessage ?
                                 static_cast<const VantiroPluginLogMessage*>(params)->message :
                                 static_cast<const char*>(params));
          fprintf(stderr, "[plug-in] %s\n", message == nullptr ? "" : message);
        }
        return 0;

      default:
        break;
    }

    return hostService_(context, service, params);
  }


  // While threads still log, the sum may miss lines being counted; it is exact once they have
  // finished.
  uint64_t BenchmarkPlugin::GetLogLines() const
  {
    uint64_t lines = 0;
    for (const LineCounter& counter : lineCounters_)
    {
      lines += counter.lines.load(std::memory_order_relaxed);
    }
    return lines;
  }


  BenchmarkPlugin::Request::Request(const std::string& uri, const HostStandIn::Pairs& headers) :
    uri_(uri),
    headers_(headers)
  {
    // The pointers refer to the strings of headers_, the request's own copy, so the caller's pairs
    // may go away. A copied Request would point into its source, hence the deleted copy
    // operations.
    for (const auto& header : headers_)
    {
      keys_.push_back(header.first.c_str());
      values_.push_back(header.second.c_str());
    }
  }


  int32_t BenchmarkPlugin::Filter(const Request& request) const
  {
    // The last three arguments pass no GET arguments: a query string in the URI is not split into
    // pairs.
    return filter_(VantiroPluginHttpMethod_Get, request.GetUri(), "127.0.0.1",
                   request.GetHeadersCount(), request.GetHeadersKeys(), request.GetHeadersValues(),
                   0, nullptr, nullptr);
  }


  int32_t BenchmarkPlugin::Get(const std::string& uri, const std::string& token)
  {
    HostStandIn::Pairs headers;
    if (!token.empty())
    {
      headers.push_back(std::make_pair("token", token));
    }
    // The temporary Request lives until the call returns, which keeps its arrays valid. They are
    // built on each call, so timed loops use Filter() with a prepared Request.
    return Filter(Request(uri, headers));
  }
}
