/**
 * The host of unit tests that link the plug-in's core directly: one
 * StandInHost per process, reached through a forwarding host context that the
 * process's one context (ProcessHostContext) routes to, logging included.
 * The forwarding context passes every service to the stand-in host, except
 * the GET URIs that a test gives a canned answer (to send the plug-in answers
 * of a shape the real store never produces). It also writes down the GET URIs
 * in call order and the largest number of host calls that were in progress
 * at the same time.
 *
 * Get() creates it on first use; Reset() routes the process's context back to
 * it and empties the store, the counts, the logs, the log sink, the injected
 * errors and the canned answers: fixtures call it in their set-up. Thread-safe:
 * the canned answers and the counters are guarded by one mutex, the stand-in
 * host guards itself.
 */
#pragma once

#include "HostStandIn/StandInHost.h"
#include "Tests/Support/ProcessHostContext.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class CoreTestHost
{
private:
  HostStandIn::StandInHost host_;
  VantiroPluginContext context_;
  VantiroPluginContext* target_;

  std::mutex mutex_;
  std::map<std::string, std::string> cannedGets_;
  std::map<std::string, unsigned int> cannedCounts_;
  std::set<void*> cannedBlocks_;
  std::vector<std::string> getJournal_;
  unsigned int inFlight_ = 0;
  unsigned int maxInFlight_ = 0;
  bool widenCalls_ = false;

  CoreTestHost() :
    target_(host_.GetContext())
  {
    context_.hostData = this;
    context_.vantiroVersion = target_->vantiroVersion;
    context_.Free = &CoreTestHost::FreeThunk;
    context_.InvokeService = &CoreTestHost::InvokeThunk;
  }

  static CoreTestHost*& Instance()
  {
    static CoreTestHost* instance = nullptr;
    return instance;
  }

  static void FreeThunk(void* buffer)
  {
    CoreTestHost& self = *Instance();
    {
      std::lock_guard<std::mutex> lock(self.mutex_);
      if (self.cannedBlocks_.erase(buffer) == 1)
      {
        free(buffer);
        return;
      }
    }

    self.target_->Free(buffer);
  }

  bool AnswerCanned(VantiroPluginErrorCode& code, VantiroPluginService service, const void* params)
  {
    if (service != HostService_RestApiGet)
    {
      return false;
    }

    const VantiroPluginRestApiGet& p = *static_cast<const VantiroPluginRestApiGet*>(params);

    std::lock_guard<std::mutex> lock(mutex_);
    getJournal_.push_back(p.uri);
    std::map<std::string, std::string>::const_iterator found = cannedGets_.find(p.uri);
    if (found == cannedGets_.end())
    {
      return false;
    }

    cannedCounts_[p.uri]++;
    p.target->size = static_cast<uint32_t>(found->second.size());
    p.target->data = nullptr;
    if (!found->second.empty())
    {
      p.target->data = malloc(found->second.size());
      memcpy(p.target->data, found->second.data(), found->second.size());
      cannedBlocks_.insert(p.target->data);
    }

    code = 0;
    return true;
  }

  static VantiroPluginErrorCode InvokeThunk(VantiroPluginContext* context,
                                            VantiroPluginService service,
                                            const void* params)
  {
    CoreTestHost& self = *static_cast<CoreTestHost*>(context->hostData);

    VantiroPluginErrorCode code = 0;
    if (self.AnswerCanned(code, service, params))
    {
      return code;
    }

    const bool isData = (service >= HostService_RestApiGet && service <= HostService_LookupInstance);
    bool widen = false;
    if (isData)
    {
      std::lock_guard<std::mutex> lock(self.mutex_);
      self.inFlight_++;
      if (self.inFlight_ > self.maxInFlight_)
      {
        self.maxInFlight_ = self.inFlight_;
      }
      widen = self.widenCalls_;
    }

    if (widen)
    {
      // Leaves room for a second caller to enter, should anything let it
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    code = self.target_->InvokeService(self.target_, service, params);

    if (isData)
    {
      std::lock_guard<std::mutex> lock(self.mutex_);
      self.inFlight_--;
    }

    return code;
  }

public:
  CoreTestHost(const CoreTestHost&) = delete;
  CoreTestHost& operator=(const CoreTestHost&) = delete;

  static CoreTestHost& Get()
  {
    if (Instance() == nullptr)
    {
      Instance() = new CoreTestHost;  // lives until the process ends: the plug-in keeps its context
      VantiroTests::ProcessHostContext::RouteTo(Instance()->context_);
    }

    return *Instance();
  }

  HostStandIn::StandInHost& GetHost() { return host_; }
  HostStandIn::DicomStore& GetStore() { return host_.GetStore(); }

  void Reset()
  {
    VantiroTests::ProcessHostContext::RouteTo(context_);

    HostStandIn::DicomStore& store = host_.GetStore();
    for (const std::string& id : store.List(HostStandIn::Level_Patient))
    {
      store.Remove(HostStandIn::Level_Patient, id);
    }

    static const VantiroPluginService services[] = {
      HostService_RestApiGet, HostService_RestApiPost, HostService_LookupPatient,
      HostService_LookupStudy, HostService_LookupSeries, HostService_LookupInstance
    };
    for (VantiroPluginService service : services)
    {
      host_.SetServiceError(service, 0);
    }

    host_.ResetCounts();
    host_.ClearLogs();
    host_.SetLogSink(nullptr);

    std::lock_guard<std::mutex> lock(mutex_);
    cannedGets_.clear();
    cannedCounts_.clear();
    getJournal_.clear();
    maxInFlight_ = 0;
    widenCalls_ = false;
  }

  /** Every recorded log line, one per entry, as "LEVEL [category] message". */
  std::string DescribeLogs() const
  {
    static const char* const LEVELS[] = { "ERROR", "WARNING", "INFO", "TRACE" };

    std::string result;
    for (const HostStandIn::LogLine& line : host_.GetLogs())
    {
      result += (line.level < 4 ? LEVELS[line.level] : "?");
      result += " [" + std::to_string(line.category) + "] " + line.message + "\n";
    }

    return result;
  }

  /** Service 3001 answers body (success) for this exact URI, without reaching the store. */
  void SetCannedGet(const std::string& uri, const std::string& body)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cannedGets_[uri] = body;
  }

  void ClearCannedGets()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cannedGets_.clear();
  }

  /** Every URI of service 3001 since Reset() or ClearGetJournal(), in call order, canned ones included. */
  std::vector<std::string> GetGetJournal()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return getJournal_;
  }

  void ClearGetJournal()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    getJournal_.clear();
  }

  unsigned int GetCannedGetCount(const std::string& uri)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return cannedCounts_[uri];
  }

  /** When set, each data call (services 3001 to 3008) pauses briefly before it runs. */
  void SetWidenCalls(bool widen)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    widenCalls_ = widen;
  }

  /** The largest number of data calls that were running at the same time since Reset(). */
  unsigned int GetMaxConcurrentCalls()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return maxInFlight_;
  }
};
