/**
 * What one StandInHost records and serves from: the loaded library, what the
 * plug-in registered, its log lines, answers in progress, the counts per
 * service (and per URI when asked), and the injected faults. Shared by StandInHost (set-up,
 * calls into the plug-in, observation) and by the table of host services
 * (HostServiceTable), which the plug-in reaches from any of its threads.
 *
 * Thread-safe: every member that changes after construction is guarded by
 * `mutex`; the store and the built-in REST API lock themselves. The mutex is
 * never held while the plug-in or a log sink runs.
 */
#pragma once

#include "BuiltinRestApi.h"
#include "DicomStore.h"
#include "HostMemory.h"
#include "StandInHost.h"

#include <boost/regex.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace HostStandIn
{
  typedef int32_t (*InitializeFunction)(VantiroPluginContext*);
  typedef void (*FinalizeFunction)();
  typedef const char* (*GetTextFunction)();

  struct RegisteredRoute
  {
    std::string expression;
    boost::regex regex;
    VantiroPluginRestCallback callback = nullptr;
  };

  /** What VantiroPluginRestOutput* points to during one CallRoute. */
  struct OutputRecord
  {
    RestAnswer answer;
  };

  struct StandInHostState
  {
    explicit StandInHostState(StandInHost& owner);

    mutable std::mutex mutex;

    std::string version = "mainline";
    std::string configuration = "{}";
    std::string dicomWebRoot = "/dicom-web/";
    std::unique_ptr<VantiroPluginContext> context;
    DicomStore store;
    HostMemory::Counter outstanding = std::make_shared<std::atomic<long> >(0);
    BuiltinRestApi builtinApi;

    void* library = nullptr;
    InitializeFunction initialize = nullptr;
    FinalizeFunction finalize = nullptr;
    GetTextFunction getName = nullptr;
    GetTextFunction getVersion = nullptr;
    bool initialized = false;
    bool finalized = false;

    std::vector<LogLine> logs;
    std::function<void(const LogLine&)> logSink;

    std::map<std::pair<std::string, int32_t>, std::string> properties;
    std::vector<VantiroPluginOnChangeCallback> changeCallbacks;
    std::vector<RegisteredRoute> routes;
    std::vector<VantiroPluginIncomingHttpRequestFilter> filters;
    std::set<OutputRecord*> liveOutputs;

    std::map<int32_t, unsigned int> serviceCounts;
    bool uriRecords = false;   // the three maps below are filled only while this is on
    std::map<std::string, unsigned int> getCounts;
    std::map<std::string, unsigned int> postCounts;
    std::map<std::string, std::vector<std::string> > postBodies;
    std::map<int32_t, VantiroPluginErrorCode> serviceErrors;
    std::map<int32_t, StandInHost::ServiceOverride> serviceOverrides;

    /** Stores the line, or hands it to the log sink when one is set (outside the mutex). */
    void AddLog(const LogLine& line);

    /** Runs f on the live record of output under the mutex; 3 when the handle is not a live one. */
    template <typename F>
    VantiroPluginErrorCode WithOutput(VantiroPluginRestOutput* output, F f)
    {
      OutputRecord* record = reinterpret_cast<OutputRecord*>(output);
      std::lock_guard<std::mutex> lock(mutex);
      if (liveOutputs.count(record) == 0)
      {
        return VantiroPluginErrorCode_ParameterOutOfRange;
      }
      return f(record->answer);
    }
  };
}
