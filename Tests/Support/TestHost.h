/**
 * The host of the tests that link the plug-in's objects (unit tests, stress
 * test, fuzzers): one StandInHost per process, whose context is the plug-in's
 * context slot and the logging facade's host (both keep one context for the
 * life of the process). Its per-service overrides add what these tests need
 * beyond the host's real services:
 *  - canned answers of services 3001 and 3002 for exact URIs (answers or
 *    errors of a shape the real store never produces);
 *  - a journal of the REST calls: GET URIs and POSTs in call order, with the
 *    host memory outstanding at each call;
 *  - the largest number of data calls (3001 to 3008) running at once, and on
 *    request a pause in each (a slow host, or a short pause that widens races);
 *  - on request, the answers and error details sent on any output handle
 *    (for the wrapper's answer functions called outside a route call);
 *  - on request, a configuration that the host fails to hand out.
 *
 * Get() creates it on first use; Reset() brings it back to a new host in
 * "mainline" version with logging switched to it as the plug-in
 * "authorization": fixtures call it in their set-up, while no plug-in code
 * runs on other threads. Thread-safe: what the overrides write down is
 * guarded by one mutex, the stand-in host guards itself.
 */
#pragma once

#include "HostStandIn/StandInHost.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace VantiroTests
{
  class TestHost
  {
  public:
    /** An answer sent through service 2000 or 2003 while RecordAnswers() is on. */
    struct SentAnswer
    {
      VantiroPluginService service = HostService_AnswerBuffer;
      std::string body;
      std::string mimeType;
      uint16_t status = 0;    // 200 for service 2000
    };

    struct Post
    {
      std::string uri;
      std::string body;
    };

    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    /** The process's test host; the first call stores its context in the plug-in's slot. */
    static TestHost& Get();

    HostStandIn::StandInHost& GetHost() { return host_; }
    HostStandIn::DicomStore& GetStore() { return host_.GetStore(); }
    VantiroPluginContext* GetContext() { return host_.GetContext(); }

    /** A new host (StandInHost::Reset), with its overrides installed again and logging on it. */
    void Reset();

    /** The host's version, then the logging facade switched to the host again (it reads the version
     *  at that moment) under pluginName; an empty name clears the one an earlier test left. */
    void SetVersion(const std::string& version, const std::string& pluginName = "authorization");

    /** Reset() with the sample store (FillSampleStore) and log lines dropped instead of stored:
     *  the set-up of runs of millions of calls (fuzzers). */
    void ResetForLongRun();

    /** Forgets the host's counts and the journals below (one entry per URI would pile up over a
     *  long run). */
    void ForgetCalls();

    /** Empties the store and fills it with the sample hierarchy again. */
    void RestoreSampleStore();

    // ---- log lines

    /** The service a line came through: 45 when structured, else the plain service of its level. */
    static VantiroPluginService ServiceOf(const HostStandIn::LogLine& line);

    /** Every recorded log line, one per entry, as "LEVEL [category] message". */
    std::string DescribeLogs() const;

    // ---- services 3001 and 3002

    /** Service 3001 (GET) or 3002 (POST) answers for this exact URI without reaching the store:
     *  body with code 0 (an empty body hands over no bytes at all), else the error code. */
    void SetCannedAnswer(VantiroPluginService service, const std::string& uri,
                         const std::string& body, VantiroPluginErrorCode code = 0);
    void SetCannedGet(const std::string& uri, const std::string& body)
    {
      SetCannedAnswer(HostService_RestApiGet, uri, body);
    }
    void ClearCannedGets();
    unsigned int GetCannedGetCount(const std::string& uri);

    /** Every URI of service 3001 since Reset() or ClearGetJournal(), in call order, canned ones included. */
    std::vector<std::string> GetGetJournal();
    void ClearGetJournal();

    /** Every call of service 3002 since Reset(), in call order. */
    std::vector<Post> GetPosts();

    /** The host memory outstanding when each call of services 3001 and 3002 began. */
    std::vector<long> GetOutstandingAtRestCalls();

    /** Each data call (services 3001 to 3008) that reaches the store pauses this long first (0: none). */
    void SetDataCallPause(std::chrono::milliseconds pause);

    /** When set, each data call pauses briefly (1 ms), which leaves room for a second caller. */
    void SetWidenCalls(bool widen)
    {
      SetDataCallPause(std::chrono::milliseconds(widen ? 1 : 0));
    }

    /** The largest number of data calls that were running at the same time since Reset(). */
    unsigned int GetMaxConcurrentCalls();

    // ---- configuration and answers

    /** Service 13 answers code; with handsOutText false it writes no text at all, else the
     *  configuration (a host may hand out a text with an error). */
    void SetConfigurationAnswer(VantiroPluginErrorCode code, bool handsOutText);

    /** Until Reset(), services 2000, 2003 and 2013 are written down for any output handle
     *  (no route call needed) and answer success. */
    void RecordAnswers();
    std::vector<SentAnswer> GetAnswers();
    std::vector<std::pair<std::string, uint8_t> > GetErrorDetails();   // details, log flag
    void ClearAnswers();

  private:
    struct Canned
    {
      std::string body;
      VantiroPluginErrorCode code = 0;
    };

    HostStandIn::StandInHost host_;

    std::mutex mutex_;
    std::map<std::pair<VantiroPluginService, std::string>, Canned> canned_;
    std::map<std::string, unsigned int> cannedGetCounts_;
    std::vector<std::string> getJournal_;
    std::vector<Post> posts_;
    std::vector<long> outstandingAtRestCalls_;
    unsigned int inFlight_ = 0;
    unsigned int maxInFlight_ = 0;
    std::chrono::milliseconds pause_{ 0 };
    std::vector<SentAnswer> answers_;
    std::vector<std::pair<std::string, uint8_t> > errorDetails_;

    TestHost();

    void InstallDataOverrides();
    VantiroPluginErrorCode ServeData(VantiroPluginService service, const void* params);
    /** Writes a call of service 3001 or 3002 down; true when it got a canned answer (in code). */
    bool RecordRestCall(VantiroPluginErrorCode& code, VantiroPluginService service, const void* params);
    VantiroPluginErrorCode RecordAnswer(VantiroPluginService service, const void* params);
  };
}
