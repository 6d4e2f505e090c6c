#include "TestHost.h"

#include "PluginWrapper/HostLogSink.h"
#include "PluginWrapper/PluginContext.h"
#include "Tests/Support/LogLines.h"
#include "Tests/Support/PluginTestHost.h"

#include <chrono>
#include <thread>

namespace VantiroTests
{
  namespace
  {
    const VantiroPluginService DATA_SERVICES[] = {
      HostService_RestApiGet, HostService_RestApiPost, HostService_LookupPatient,
      HostService_LookupStudy, HostService_LookupSeries, HostService_LookupInstance
    };
  }


  TestHost::TestHost()
  {
    VantiroPlugins::SetGlobalContext(host_.GetContext());
    Reset();
  }


  TestHost& TestHost::Get()
  {
    static TestHost* instance = new TestHost;  // never destroyed: the plug-in keeps its context until exit
    return *instance;
  }


  void TestHost::Reset()
  {
    host_.Reset();

    {
      std::lock_guard<std::mutex> lock(mutex_);
      canned_.clear();
      cannedGetCounts_.clear();
      getJournal_.clear();
      posts_.clear();
      outstandingAtRestCalls_.clear();
      // inFlight_ is left alone: a call still running will decrement it when it ends, so clearing
      // it here would bring the count below zero.
      maxInFlight_ = 0;
      pause_ = std::chrono::milliseconds(0);
      answers_.clear();
      errorDetails_.clear();
    }

    InstallDataOverrides();
    VantiroPlugins::InitializePluginContext(host_.GetContext(), "authorization");
  }


  void TestHost::ResetForLongRun()
  {
    Reset();
    FillSampleStore(host_.GetStore());
    host_.SetLogSink([] (const HostStandIn::LogLine&) {});
  }


  // Clears the call records but keeps the set-up: canned answers, the pause and the recorded HTTP
  // answers stay, and so does the concurrency maximum.
  void TestHost::ForgetCalls()
  {
    host_.ResetCounts();

    std::lock_guard<std::mutex> lock(mutex_);
    cannedGetCounts_.clear();
    getJournal_.clear();
    posts_.clear();
    outstandingAtRestCalls_.clear();
  }


  void TestHost::RestoreSampleStore()
  {
    HostStandIn::DicomStore& store = host_.GetStore();
    for (const std::string& patient : store.List(HostStandIn::Level_Patient))
    {
      store.Remove(HostStandIn::Level_Patient, patient);
    }

    FillSampleStore(store);
  }


  // The plug-in name given here lasts until the next Reset, which initialises the context as
  // "authorization" again.
  void TestHost::SetVersion(const std::string& version, const std::string& pluginName)
  {
    host_.SetVersion(version);
    VantiroPlugins::InitializePluginContext(host_.GetContext(), pluginName);
  }


  VantiroPluginService TestHost::ServiceOf(const HostStandIn::LogLine& line)
  {
    // The structured flag is tested first, so such a line maps to the one message service whatever
    // its level. Among the others, a level that is neither error nor warning counts as info.
    if (line.structured)
    {
      return HostService_LogMessage;
    }
    return (line.level == LEVEL_ERROR ? HostService_LogError :
            line.level == LEVEL_WARNING ? HostService_LogWarning : HostService_LogInfo);
  }


  std::string TestHost::DescribeLogs() const
  {
    static const char* const LEVELS[] = { "ERROR", "WARNING", "INFO", "TRACE" };

    std::string result;
    for (const HostStandIn::LogLine& line : host_.GetLogs())
    {
      // The bound protects the table lookup. Level 1, category 0 and message "x" give "WARNING [0]
      // x".
      result += (line.level < 4 ? LEVELS[line.level] : "?");
      result += " [" + std::to_string(line.category) + "] " + line.message + "\n";
    }

    return result;
  }


  void TestHost::InstallDataOverrides()
  {
    for (VantiroPluginService service : DATA_SERVICES)
    {
      host_.SetServiceOverride(service, [this] (VantiroPluginService called, const void* params)
      {
        return ServeData(called, params);
      });
    }
  }


  bool TestHost::RecordRestCall(VantiroPluginErrorCode& code, VantiroPluginService service, const void* params)
  {
    std::string uri;
    VantiroPluginMemoryBuffer* target = nullptr;

    if (service == HostService_RestApiGet)
    {
      const VantiroPluginRestApiGet& p = *static_cast<const VantiroPluginRestApiGet*>(params);
      if (p.uri == nullptr || p.target == nullptr)
      {
        return false;
      }
      uri = p.uri;
      target = p.target;
    }
    else if (service == HostService_RestApiPost)
    {
      const VantiroPluginRestApiPost& p = *static_cast<const VantiroPluginRestApiPost*>(params);
      if (p.uri == nullptr || p.target == nullptr)
      {
        return false;
      }
      uri = p.uri;
      target = p.target;
    }
    else
    {
      return false;
    }

    Canned canned;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Taken before this call allocates its answer, so the number covers only buffers that were
      // still outstanding when the call came in.
      outstandingAtRestCalls_.push_back(host_.GetOutstandingAllocations());
      if (service == HostService_RestApiGet)
      {
        getJournal_.push_back(uri);
      }
      else
      {
        const VantiroPluginRestApiPost& p = *static_cast<const VantiroPluginRestApiPost*>(params);
        posts_.push_back(Post{ uri, p.body == nullptr ? std::string() :
                               std::string(static_cast<const char*>(p.body), p.bodySize) });
      }

      // The key is the service with the exact URI text, so a canned GET does not answer a POST to
      // the same URI.
      auto found = canned_.find(std::make_pair(service, uri));
      if (found == canned_.end())
      {
        return false;
      }
      // A copy, because another thread may change the map once the lock is released.
      canned = found->second;
      if (service == HostService_RestApiGet)
      {
        cannedGetCounts_[uri]++;
      }
    }

    // An error code or an empty body leaves the target like this, with a null pointer and size 0.
    target->data = nullptr;
    target->size = 0;
    if (canned.code == 0 && !canned.body.empty())
    {
      target->data = host_.Allocate(canned.body.data(), canned.body.size());
      target->size = static_cast<uint32_t>(canned.body.size());
    }

    code = canned.code;
    return true;
  }


  VantiroPluginErrorCode TestHost::ServeData(VantiroPluginService service, const void* params)
  {
    // RecordRestCall reads through params, so a null pointer must be turned away before it.
    if (params == nullptr)
    {
      return host_.ServeDefault(service, params);
    }

    VantiroPluginErrorCode code = 0;
    // Canned answers return before the counter below, so they are neither delayed nor part of the
    // concurrency maximum.
    if (RecordRestCall(code, service, params))
    {
      return code;
    }

    std::chrono::milliseconds pause;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      inFlight_++;
      // Keeps the highest count reached: if a second call enters while the first still runs,
      // inFlight_ is 2 and the maximum becomes 2, and it stays 2 after both have ended.
      if (inFlight_ > maxInFlight_)
      {
        maxInFlight_ = inFlight_;
      }
      pause = pause_;
    }

    if (pause.count() > 0)
    {
      // Sleeps without the lock. Holding it would make the calls wait for one another, and they
      // could never overlap.
      std::this_thread::sleep_for(pause);
    }

    code = host_.ServeDefault(service, params);

    std::lock_guard<std::mutex> lock(mutex_);
    inFlight_--;
    return code;
  }


  void TestHost::SetCannedAnswer(VantiroPluginService service, const std::string& uri,
                                 const std::string& body, VantiroPluginErrorCode code)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Creates the entry or overwrites an earlier answer for the same service and URI. With a code
    // other than 0 the body is kept but not delivered.
    Canned& canned = canned_[std::make_pair(service, uri)];
    canned.body = body;
    canned.code = code;
  }


  void TestHost::ClearCannedGets()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = canned_.begin(); it != canned_.end(); )
    {
      // erase returns the following iterator, which keeps the loop valid while it removes entries.
      // Canned POST answers and the GET counts remain.
      it = (it->first.first == HostService_RestApiGet ? canned_.erase(it) : std::next(it));
    }
  }


  unsigned int TestHost::GetCannedGetCount(const std::string& uri)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A URI that was never counted gets a new entry of 0.
    return cannedGetCounts_[uri];
  }


  std::vector<std::string> TestHost::GetGetJournal()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return getJournal_;
  }


  void TestHost::ClearGetJournal()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    getJournal_.clear();
  }


  std::vector<TestHost::Post> TestHost::GetPosts()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return posts_;
  }


  std::vector<long> TestHost::GetOutstandingAtRestCalls()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return outstandingAtRestCalls_;
  }


  void TestHost::SetDataCallPause(std::chrono::milliseconds pause)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pause_ = pause;
  }


  unsigned int TestHost::GetMaxConcurrentCalls()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return maxInFlight_;
  }


  void TestHost::SetConfigurationAnswer(VantiroPluginErrorCode code, bool handsOutText)
  {
    host_.SetServiceOverride(HostService_GetConfiguration,
                             [this, code, handsOutText] (VantiroPluginService service, const void* params)
    {
      if (params == nullptr || handsOutText)
      {
        const VantiroPluginErrorCode served = host_.ServeDefault(service, params);
        return (served != 0 ? served : code);
      }

      *static_cast<const VantiroPluginRetrieveDynamicString*>(params)->result = nullptr;
      return code;
    });
  }


  VantiroPluginErrorCode TestHost::RecordAnswer(VantiroPluginService service, const void* params)
  {
    if (params == nullptr)
    {
      return VantiroPluginErrorCode_ParameterOutOfRange;
    }

    std::lock_guard<std::mutex> lock(mutex_);
    // Error details go to a list of their own and add no entry to answers_, so the two lists can
    // differ in length.
    if (service == HostService_SetHttpErrorDetails)
    {
      const VantiroPluginSetHttpErrorDetails& p = *static_cast<const VantiroPluginSetHttpErrorDetails*>(params);
      errorDetails_.push_back(std::make_pair(std::string(p.details == nullptr ? "" : p.details), p.log));
      return 0;
    }

    SentAnswer answer;
    answer.service = service;
    if (service == HostService_AnswerBuffer)
    {
      const VantiroPluginAnswerBuffer& p = *static_cast<const VantiroPluginAnswerBuffer*>(params);
      // Copies by size, so zero bytes inside the body are kept.
      answer.body.assign(static_cast<const char*>(p.answer), p.answerSize);
      answer.mimeType = (p.mimeType == nullptr ? "" : p.mimeType);
      // This service's parameters are read for body and type only, so a buffer answer is recorded
      // as 200.
      answer.status = 200;
    }
    else
    {
      // Relies on RecordAnswers installing this handler for three services: with the other two
      // handled above, params must be a status code answer. Its body and type stay empty.
      answer.status = static_cast<const VantiroPluginSendHttpStatusCode*>(params)->status;
    }
    answers_.push_back(answer);
    return 0;
  }


  void TestHost::RecordAnswers()
  {
    for (VantiroPluginService service : { HostService_AnswerBuffer, HostService_SendHttpStatusCode,
                                          HostService_SetHttpErrorDetails })
    {
      host_.SetServiceOverride(service, [this] (VantiroPluginService called, const void* params)
      {
        return RecordAnswer(called, params);
      });
    }
  }


  std::vector<TestHost::SentAnswer> TestHost::GetAnswers()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }


  std::vector<std::pair<std::string, uint8_t> > TestHost::GetErrorDetails()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return errorDetails_;
  }


  void TestHost::ClearAnswers()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.clear();
    errorDetails_.clear();
  }
}
