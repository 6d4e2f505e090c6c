/**
 * The real plug-in library loaded into the stand-in host for measurements:
 * a synthetic store of many patient/study/series/instance chains, a loopback
 * authorization web service that knows a few user profiles and resource
 * tokens, and a log sink that only counts the lines. Plug-ins accept one
 * initialisation per process, so one BenchmarkPlugin lives per process.
 *
 * Thread-safe once Start() has returned: the filter runs on any number of
 * threads; the line counter is atomic.
 */
#pragma once

#include "HostStandIn/StandInHost.h"
#include "Tests/Support/TestWebService.h"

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
    static const char* const USER_TOKEN;       // profile: "view", labels {"cardio"}
    static const char* const ADMIN_TOKEN;      // profile: "all", labels {"*"}
    static const char* const RESOURCE_TOKEN;   // no profile; granted by token validation

    /** Fills the store with chainCount chains (numbered from 0). */
    explicit BenchmarkPlugin(size_t chainCount);

    /** Starts the plug-in; throws std::runtime_error when it does not start. */
    void Start(Configuration configuration);

    HostStandIn::StandInHost& GetHost() { return *host_; }
    VantiroTests::TestWebService& GetWebService() { return *webService_; }

    const ResourceChain& GetChain(size_t index) const { return chains_.at(index); }
    size_t GetChainCount() const { return chains_.size(); }

    /** A user profile for each of these token values (memory figures). */
    void AddUserTokens(const std::vector<std::string>& tokenValues);

    /** Calls the filter as the host does for a GET with the header "token". */
    int32_t Get(const std::string& uri, const std::string& token);

    uint64_t GetLogLines() const { return logLines_.load(std::memory_order_relaxed); }

    static ResourceChain MakeChain(size_t index);

  private:
    std::unique_ptr<HostStandIn::StandInHost> host_;
    std::unique_ptr<VantiroTests::TestWebService> webService_;
    std::vector<ResourceChain> chains_;
    std::atomic<uint64_t> logLines_;
  };
}
