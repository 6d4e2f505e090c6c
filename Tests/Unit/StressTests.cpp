// The filter, the routes and the change listener run at once from many
// threads, with caches of two entries so that every cache evicts all the time,
// and every decision is checked against what its token may do. Built and run
// under ThreadSanitizer too (scripts/test.sh), where it must stay clean.

#include "Tests/Support/JsonText.h"
#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/TestConfiguration.h"
#include "Tests/Support/TestHost.h"
#include "Tests/Support/TestWebService.h"

#include "Framework/Logging.h"
#include "Plugin/Boundary/ChangeListener.h"
#include "Plugin/Hierarchy/DefaultAuthorizationParser.h"
#include "Plugin/Caches/MemoryCache.h"
#include "Plugin/Startup/PluginOptions.h"
#include "Plugin/Decision/Authorizer.h"
#include "Plugin/Startup/PluginWiring.h"
#include "PluginWrapper/PluginContext.h"
#include "PluginWrapper/VantiroConfiguration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace VantiroPlugins;
using HostStandIn::Pairs;

namespace
{
  const unsigned int THREADS = 16;
  const unsigned int ITERATIONS = 250;                          // per thread
  const std::chrono::seconds TIME_LIMIT = std::chrono::seconds(240);  // the run stops there in any case

  // A study that the change thread deletes and adds back all the time, under a
  // patient of its own; it carries "cardio" like a fixed study does, so that the
  // label list never changes.
  const char* const VOLATILE_PATIENT = "eeee0001";
  const char* const VOLATILE_STUDY = "ffff0001";
  const char* const VOLATILE_STUDY_UID = "1.2.9";

  struct User
  {
    const char* token;  // nullptr: anonymous
    std::set<std::string> permissions;
    std::set<std::string> labels;
    bool hasProfile;
  };

  // Profiles answered by the web service; "study-<id>" tokens are resource
  // tokens for that one study; "bogus" is known to nobody.
  const User USERS[] = {
    { nullptr, {}, {}, false },
    { "admin", { "all" }, { "*" }, true },
    { "cardio", { "view" }, { "cardio" }, true },
    { "neuro", { "view" }, { "neuro" }, true },
    { "uploader", { "upload" }, { "*" }, true },
    { "study-bbbb0001", {}, {}, false },
    { "study-bbbb0004", {}, {}, false },
    { "bogus", {}, {}, false },
  };

  struct Path
  {
    std::string uri;
    std::string study;  // the study whose labels and resource tokens decide; "" when none
    bool list;          // a bare level list
    bool unchecked;     // under an unchecked folder
  };

  const std::vector<Path>& GetPaths()
  {
    static const std::vector<Path> paths = {
      { "/studies/bbbb0001", "bbbb0001", false, false },
      { "/studies/bbbb0002", "bbbb0002", false, false },
      { "/studies/bbbb0003/series", "bbbb0003", false, false },
      { "/studies/bbbb0004", "bbbb0004", false, false },
      { "/series/cccc0001", "bbbb0001", false, false },
      { "/instances/dddd0003/file", "bbbb0002", false, false },
      { "/instances/dddd0005", "bbbb0004", false, false },
      { "/dicom-web/studies/1.2.3.3/series", "bbbb0003", false, false },
      { "/dicom-web/studies/1.2.3.1/series/1.2.3.1.1/rendered", "bbbb0001", false, false },
      { "/patients/aaaa0001", "", false, false },
      { "/studies", "", true, false },
      { "/app/explorer.js", "", false, true },
    };
    return paths;
  }

  const std::set<std::string>& GetStudyLabels(const std::string& study)
  {
    static const std::map<std::string, std::set<std::string> > labels = {
      { "bbbb0001", { "cardio" } },
      { "bbbb0002", { "neuro" } },
      { "bbbb0003", { "cardio", "neuro" } },
      { "bbbb0004", {} },
    };
    return labels.at(study);
  }


  bool HasCommon(const std::set<std::string>& a, const std::set<std::string>& b)
  {
    for (const std::string& item : a)
    {
      if (b.count(item))
      {
        return true;
      }
    }
    return false;
  }


  // What the filter must answer for a GET of this path by this user; with
  // "CheckedLevel" study, the study alone is tested.
  bool IsExpectedToServe(const User& user, const Path& path)
  {
    if (path.unchecked)
    {
      return true;
    }

    const bool viewer = user.hasProfile && (user.permissions.count("all") || user.permissions.count("view"));
    if (viewer)
    {
      if (user.labels.count("*"))
      {
        return true;
      }
      else if (path.list)
      {
        return false;
      }
      else if (path.study.empty())
      {
        // The patient is judged by all of its studies, and patient aaaa0001 has one of each department
        return false;
      }
      else if (HasCommon(user.labels, GetStudyLabels(path.study)))
      {
        return true;
      }
      else
      {
        return false;
      }
    }

    // The resource tokens decide.
    return (user.token != nullptr &&
            !path.study.empty() &&
            std::string(user.token) == "study-" + path.study);
  }


  std::string Describe(const User& user, const std::string& what)
  {
    return std::string(user.token == nullptr ? "anonymous" : user.token) + " " + what;
  }


  /** The JSON of an answer, or a string that says it was none (the checks then fail). */
  Json::Value ParseJson(const std::string& text)
  {
    Json::Value value;
    return VantiroTests::ReadJson(value, text) ? value : Json::Value("not JSON: " + text);
  }


  std::set<std::string> ToSet(const Json::Value& array)
  {
    std::set<std::string> result;
    if (array.isArray())
    {
      for (const Json::Value& item : array)
      {
        result.insert(item.asString());
      }
    }
    return result;
  }


  class StressTest : public ::testing::Test
  {
  protected:
    HostStandIn::StandInHost& host_ = VantiroTests::TestHost::Get().GetHost();
    VantiroTests::TestWebService service_;
    PluginOptions options_;

    std::mutex mutex_;
    std::vector<std::string> mismatches_;
    std::vector<std::string> errors_;
    std::atomic<unsigned int> filterCalls_{0};
    std::atomic<unsigned int> served_{0};
    std::atomic<unsigned int> routeCalls_{0};
    std::atomic<unsigned int> changes_{0};

    void Mismatch(const std::string& text)
    {
      std::lock_guard<std::mutex> lock(mutex_);
      mismatches_.push_back(text);
    }

    void SetUp() override
    {
      VantiroTests::TestHost::Get().Reset();
      FillSampleStore(host_.GetStore());
      host_.SetLogSink([this] (const HostStandIn::LogLine& line)
      {
        if (line.level == VantiroTests::LEVEL_ERROR)
        {
          std::lock_guard<std::mutex> lock(mutex_);
          errors_.push_back(line.message);
        }
      });

      for (const User& user : USERS)
      {
        if (user.hasProfile)
        {
          service_.AddUserProfile(user.token, user.token, user.permissions, user.labels, 1 /* second */);
        }
      }

      service_.SetHandler("POST", VantiroTests::TestWebService::TOKEN_VALIDATION_PATH,
                          [] (const VantiroTests::RecordedRequest& request)
      {
        const Json::Value body = request.GetJsonBody();
        const bool granted = (body["level"].asString() == "study" &&
                              body.isMember("token-value") &&
                              body["token-value"].asString() == "study-" + body["vantiro-id"].asString());
        Json::Value answer;
        answer["granted"] = granted;
        answer["validity"] = 1;
        return VantiroTests::TestAnswer::FromJson(answer);
      });

      // The plug-in's own start-up, with caches of two entries.
      Json::Value extra;
      extra["UncheckedFolders"] = VantiroTests::Strings({ "/app/" });
      extra["CheckedLevel"] = "study";
      const Json::Value section = VantiroTests::ServiceSection(service_.GetRootUrl(), extra);
      options_ = PluginOptions::Read(VantiroConfiguration(VantiroTests::HostConfigurationValue(section), ""));
      ASSERT_EQ(PluginOptions::Outcome_Start, options_.outcome);
      PluginWiring::Start(options_, 2);
    }

    /** The running Authorizer replaced by one whose URI parser keeps everything it reads. */
    void RunWithLargeParserCaches()
    {
      Authorizer::SetRunning(PluginWiring::BuildAuthorizer(options_, PluginWiring::StartParsers(options_, 1000), 2));
    }

    void TearDown() override
    {
      PluginWiring::Reset();
      host_.SetLogSink(nullptr);
    }

    void CheckFilter(const User& user, const Path& path)
    {
      Pairs headers;
      if (user.token != nullptr)
      {
        headers.push_back({ "token", user.token });
      }

      const bool served = (host_.CallFilter(VantiroPluginHttpMethod_Get, path.uri, headers) == 1);
      filterCalls_++;
      if (served)
      {
        served_++;
      }

      if (served != IsExpectedToServe(user, path))
      {
        Mismatch(Describe(user, "GET " + path.uri + (served ? " served" : " refused")));
      }
    }

    void CheckVolatileStudy(const User& user)
    {
      // The study may be there or not at this moment; a user without "cardio"
      // (or every label) must never reach it.
      Pairs headers;
      if (user.token != nullptr)
      {
        headers.push_back({ "token", user.token });
      }

      const bool served = (host_.CallFilter(VantiroPluginHttpMethod_Get,
                                            std::string("/studies/") + VOLATILE_STUDY, headers) == 1);
      filterCalls_++;
      const bool mayServe = (user.hasProfile && (user.permissions.count("all") || user.permissions.count("view")) &&
                             (user.labels.count("*") || user.labels.count("cardio")));
      if (served && !mayServe)
      {
        Mismatch(Describe(user, "GET of the volatile study served"));
      }
    }

    void CheckRoutes(const User& user)
    {
      Pairs headers;
      if (user.token != nullptr)
      {
        headers.push_back({ "token", user.token });
      }

      routeCalls_ += 4;

      const HostStandIn::RestAnswer permissions =
        host_.CallRoute(VantiroPluginHttpMethod_Get, "/auth/settings/permissions", "", headers);
      if (!permissions.answered || ToSet(ParseJson(permissions.body)).count("view") == 0)
      {
        Mismatch(Describe(user, "permission list: " + permissions.body));
      }

      const HostStandIn::RestAnswer profile =
        host_.CallRoute(VantiroPluginHttpMethod_Get, "/auth/user/profile", "", headers);
      if (user.hasProfile)
      {
        const Json::Value answer = ParseJson(profile.body);
        if (!profile.answered || answer["name"].asString() != user.token ||
            ToSet(answer["permissions"]) != user.permissions)
        {
          Mismatch(Describe(user, "profile: " + profile.body));
        }
      }
      else if (profile.answered)
      {
        Mismatch(Describe(user, "profile answered: " + profile.body));
      }

      const HostStandIn::RestAnswer labels = host_.CallRoute(VantiroPluginHttpMethod_Get, "/tools/labels", "", headers);
      if (user.hasProfile)
      {
        std::set<std::string> expected = { "cardio", "neuro" };
        if (!user.labels.count("*"))
        {
          expected = user.labels;
        }

        if (!labels.answered || ToSet(ParseJson(labels.body)) != expected)
        {
          Mismatch(Describe(user, "labels: " + labels.body));
        }
      }
      else if (labels.answered || labels.result != 45 /* forbidden */)
      {
        Mismatch(Describe(user, "labels answered: " + labels.body));
      }

      // A study search: every study found must be one that the user may see.
      const HostStandIn::RestAnswer find = host_.CallRoute(
        VantiroPluginHttpMethod_Post, "/tools/find", R"({"Level": "Study", "Query": {}})", headers);
      if (user.hasProfile)
      {
        const std::set<std::string> found = ToSet(ParseJson(find.body));
        if (!find.answered || found.empty())
        {
          Mismatch(Describe(user, "find: " + find.body));
        }

        for (const std::string& study : found)
        {
          const bool allowed = (user.labels.count("*") ||
                                (study == VOLATILE_STUDY ? user.labels.count("cardio") > 0 :
                                 HasCommon(user.labels, GetStudyLabels(study))));
          if (!allowed)
          {
            Mismatch(Describe(user, "find gave " + study));
          }
        }
      }
      else if (find.answered)
      {
        Mismatch(Describe(user, "find answered without a profile: " + find.body));
      }
    }

    void ChangeLoop(const std::atomic<bool>& stop)
    {
      const char* const sample[][2] = {
        { "patients", "aaaa0001" }, { "studies", "bbbb0001" }, { "studies", "bbbb0003" },
        { "series", "cccc0001" }, { "series", "cccc0003" }, { "instances", "dddd0003" },
      };

      HostStandIn::DicomStore& store = host_.GetStore();
      unsigned int i = 0;
      while (!stop)
      {
        // A real deletion and its notice, then the study comes back.
        store.Remove(HostStandIn::Level_Patient, VOLATILE_PATIENT);
        OnChangeCallback(VantiroPluginChangeType_Deleted, VantiroPluginResourceType_Patient, VOLATILE_PATIENT);
        OnChangeCallback(VantiroPluginChangeType_Deleted, VantiroPluginResourceType_Study, VOLATILE_STUDY);
        store.AddPatient(VOLATILE_PATIENT, "P9");
        store.AddStudy(VOLATILE_STUDY, VOLATILE_PATIENT, VOLATILE_STUDY_UID, { "cardio" });

        // Notices of deletions that did not happen: the caches drop the
        // entries and read them again; the decisions stay the same.
        HostStandIn::Level level;
        const char* const* item = sample[i % (sizeof(sample) / sizeof(sample[0]))];
        HostStandIn::DicomStore::ParseLevelWord(level, item[0]);
        OnChangeCallback(VantiroPluginChangeType_Deleted, static_cast<VantiroPluginResourceType>(level), item[1]);

        changes_ += 3;
        i++;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  };
}


TEST_F(StressTest, SixteenThreadsDecideAsEachTokenAllowsWhileCachesEvictAndResourcesAreDeleted)
{
  host_.GetStore().AddPatient(VOLATILE_PATIENT, "P9");
  host_.GetStore().AddStudy(VOLATILE_STUDY, VOLATILE_PATIENT, VOLATILE_STUDY_UID, { "cardio" });

  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + TIME_LIMIT;

  std::atomic<bool> stop(false);
  std::thread changes([&] { ChangeLoop(stop); });

  std::vector<std::thread> workers;
  for (unsigned int t = 0; t < THREADS; t++)
  {
    workers.emplace_back([this, t, deadline]
    {
      const std::vector<Path>& paths = GetPaths();
      const size_t userCount = sizeof(USERS) / sizeof(USERS[0]);

      for (unsigned int i = 0; i < ITERATIONS && std::chrono::steady_clock::now() < deadline; i++)
      {
        // Every thread walks all the (user, path) pairs, each from its own offset.
        const unsigned int n = t * 7 + i;
        const User& user = USERS[n % userCount];
        CheckFilter(user, paths[(n / userCount + t) % paths.size()]);

        if (i % 10 == t % 10)
        {
          CheckRoutes(user);
        }

        if (i % 15 == 0)
        {
          CheckVolatileStudy(user);
        }
      }
    });
  }

  for (std::thread& worker : workers)
  {
    worker.join();
  }

  stop = true;
  changes.join();

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "stress: " << filterCalls_ << " filter decisions (" << served_ << " served), "
            << routeCalls_ << " route calls, " << changes_ << " change notices, "
            << service_.CountRequests() << " web-service requests, in " << seconds << " s" << std::endl;

  for (const std::string& mismatch : mismatches_)
  {
    ADD_FAILURE() << mismatch;
  }

  // ERROR lines are expected for the unknown tokens (the service answers 401),
  // for the routes' refusals, and for requests that met the volatile study
  // while it was gone; any other one is a fault.
  const char* const expectedErrors[] = {
    "received HTTP status 401", "Access to a resource is forbidden", "Unknown resource", VOLATILE_STUDY
  };
  for (const std::string& error : errors_)
  {
    bool expected = false;
    for (const char* text : expectedErrors)
    {
      expected = expected || error.find(text) != std::string::npos;
    }

    if (!expected)
    {
      ADD_FAILURE() << "unexpected ERROR line: " << error;
    }
  }

  EXPECT_GT(filterCalls_.load(), THREADS);  // the run did something before any time limit
  EXPECT_EQ(0, host_.GetOutstandingAllocations());
}


TEST_F(StressTest, ConcurrentFirstRequestsOfOneResourceReadEachLevelFromTheHostOnce)
{
  // Caches that keep everything, so that only concurrency could make a second read
  RunWithLargeParserCaches();

  const User& cardio = USERS[2];
  const Path path = { "/instances/dddd0001", "bbbb0001", false, false };
  ASSERT_TRUE(IsExpectedToServe(cardio, path));

  // A slow host: each read takes a few milliseconds, so that requests that need the same
  // missing resource meet while it is being read.
  VantiroTests::TestHost::Get().SetDataCallPause(std::chrono::milliseconds(20));
  host_.SetUriRecords(true);
  host_.ResetCounts();

  std::mutex startMutex;
  std::condition_variable startSignal;
  unsigned int ready = 0;

  std::vector<std::thread> workers;
  for (unsigned int t = 0; t < THREADS; t++)
  {
    workers.emplace_back([&]
    {
      {
        std::unique_lock<std::mutex> lock(startMutex);
        ready++;
        startSignal.notify_all();
        startSignal.wait(lock, [&] { return ready == THREADS; });
      }
      CheckFilter(cardio, path);
    });
  }

  for (std::thread& worker : workers)
  {
    worker.join();
  }

  VantiroTests::TestHost::Get().SetDataCallPause(std::chrono::milliseconds(0));

  for (const std::string& mismatch : mismatches_)
  {
    ADD_FAILURE() << mismatch;
  }

  EXPECT_EQ(THREADS, filterCalls_.load());
  for (const char* uri : { "/instances/dddd0001", "/series/cccc0001", "/studies/bbbb0001", "/patients/aaaa0001" })
  {
    EXPECT_EQ(1u, host_.GetRestGetCount(uri)) << uri;
  }
  EXPECT_EQ(4u, host_.GetTotalRestCount());
  EXPECT_TRUE(errors_.empty());
}


namespace
{
  // A host whose read of one instance takes a while, and says when it began
  std::mutex heldReadMutex_;
  std::condition_variable heldReadSignal_;
  bool heldReadBegun_ = false;

  VantiroPluginErrorCode HostHoldingOneRead(VantiroPluginService service, const void* params)
  {
    if (params != nullptr &&
        std::string(static_cast<const VantiroPluginRestApiGet*>(params)->uri) == "/instances/dddd0001")
    {
      {
        std::lock_guard<std::mutex> lock(heldReadMutex_);
        heldReadBegun_ = true;
      }
      heldReadSignal_.notify_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the frame request arrives meanwhile
    }
    return VantiroTests::TestHost::Get().GetHost().ServeDefault(service, params);
  }
}


TEST_F(StressTest, AFrameRequestByUidWhileTheFileRequestReadsItsInstanceFindsWhatThatReadStored)
{
  RunWithLargeParserCaches();

  const User& cardio = USERS[2];
  const Path file = { "/instances/dddd0001/file", "bbbb0001", false, false };
  const Path frame = { "/dicom-web/studies/1.2.3.1/series/1.2.3.1.1/instances/1.2.3.1.1.1/frames/1",
                       "bbbb0001", false, false };
  const Path otherFrame = { "/dicom-web/studies/1.2.3.1/series/1.2.3.1.1/instances/1.2.3.1.1.2/frames/1",
                            "bbbb0001", false, false };
  CheckFilter(cardio, otherFrame);  // the series, its study and its patient are known from here on

  host_.SetServiceOverride(HostService_RestApiGet, HostHoldingOneRead);
  host_.SetUriRecords(true);
  host_.ResetCounts();
  heldReadBegun_ = false;

  std::thread fileRequest([&] { CheckFilter(cardio, file); });
  {
    std::unique_lock<std::mutex> lock(heldReadMutex_);
    heldReadSignal_.wait(lock, [] { return heldReadBegun_; });
  }
  std::thread frameRequest([&] { CheckFilter(cardio, frame); });

  fileRequest.join();
  frameRequest.join();
  host_.SetServiceOverride(HostService_RestApiGet, nullptr);

  for (const std::string& mismatch : mismatches_)
  {
    ADD_FAILURE() << mismatch;
  }

  // The read by identifier gave the UID: the frame request did not look it up
  EXPECT_EQ(1u, host_.GetRestGetCount("/instances/dddd0001"));
  EXPECT_EQ(0u, host_.GetServiceCount(HostService_LookupInstance));
  EXPECT_EQ(1u, host_.GetTotalRestCount());
  EXPECT_TRUE(errors_.empty());
}
