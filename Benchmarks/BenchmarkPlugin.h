/**
 * The real plug-in library loaded into the stand-in host for measurements:
 * a synthetic store of many patient/study/series/instance chains, a loopback
 * authorization web service that knows a few user profiles and resource
 * tokens, and a host log that only counts the lines (the log services are
 * answered before the stand-in host records them). Plug-ins accept one
 * initialisation per process, so one BenchmarkPlugin lives per process.
 *
 * The filter that the plug-in registers is kept when it registers it, so
 * that measurements call it directly with arrays built beforehand, as the
 * host does, without the stand-in host's own bookkeeping of CallFilter.
 *
 * Thread-safe once Start() has returned: the filter runs on any number of
 * threads; the line counter is atomic.
 */
#pragma once

#include "HostStandIn/StandInHost.h"
#include "Tests/Support/TestWebService.h"

#include <json/value.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace VantiroBenchmarks
{
  /** One patient with one study (label "cardio"), one series and one instance. */
  struct ResourceChain
  {
    std::string patient;
    std::string study;
    std::string series;
    std::string instance;
    std::string studyUid;
    std::string seriesUid;
    std::string instanceUid;
  };

  enum Configuration
  {
    Configuration_UsersAndResourceTokens,  // profile and validation URLs, as the dev host
    Configuration_ResourceTokensOnly       // validation URL only
  };

  class BenchmarkPlugin
  {
  public:
    /** A GET request with its header and GET-argument arrays, built once. */
    class Request
    {
    public:
      Request(const std::string& uri, const HostStandIn::Pairs& headers);
      Request(const Request&) = delete;
      Request& operator=(const Request&) = delete;

      const char* GetUri() const { return uri_.c_str(); }
      uint32_t GetHeadersCount() const { return static_cast<uint32_t>(keys_.size()); }
      const char* const* GetHeadersKeys() const { return keys_.empty() ? nullptr : keys_.data(); }
      const char* const* GetHeadersValues() const { return values_.empty() ? nullptr : values_.data(); }

    private:
      std::string uri_;
      HostStandIn::Pairs headers_;
      std::vector<const char*> keys_;
      std::vector<const char*> values_;
    };

    static const char* const USER_TOKEN;       // profile: "view", labels {"cardio"}
    static const char* const ADMIN_TOKEN;      // profile: "all", labels {"*"}
    static const char* const RESOURCE_TOKEN;   // no profile; granted by token validation

    /** Fills the store with chainCount chains (numbered from 0). The web service closes each connection
     *  after one exchange unless keepAliveWebService is set. */
    explicit BenchmarkPlugin(size_t chainCount, bool keepAliveWebService = false);

    /** Starts the plug-in; throws std::runtime_error when it does not start. The members
     *  of extra are added to the section "Authorization". */
    void Start(Configuration configuration, const Json::Value& extra = Json::Value(Json::objectValue));

    HostStandIn::StandInHost& GetHost() { return *host_; }
    VantiroTests::TestWebService& GetWebService() { return *webService_; }

    const ResourceChain& GetChain(size_t index) const { return chains_.at(index); }
    size_t GetChainCount() const { return chains_.size(); }

    /** A user profile for each of these token values (memory figures). */
    void AddUserTokens(const std::vector<std::string>& tokenValues);

    /** Calls the filter as the host does for a GET with the header "token" (none when empty). */
    int32_t Get(const std::string& uri, const std::string& token);

    /** Calls the plug-in's filter directly. */
    int32_t Filter(const Request& request) const;


    /** The log lines of the plug-in so far, all threads together. */
    uint64_t GetLogLines() const;

    static ResourceChain MakeChain(size_t index);

  private:
    std::unique_ptr<HostStandIn::StandInHost> host_;
    std::unique_ptr<VantiroTests::TestWebService> webService_;
    std::vector<ResourceChain> chains_;
    VantiroPluginIncomingHttpRequestFilter filter_;

    static VantiroPluginErrorCode InterceptService(VantiroPluginContext* context,
                                                   VantiroPluginService service,
                                                   const void* params);
  };
}
