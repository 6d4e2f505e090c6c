/**
 * What one decision of the request filter costs, measured inside the
 * stand-in host with the real plug-in library, against a baseline measured
 * in the same run (the median of several samples): one full
 * regular-expression match of the same path with the host-resource
 * expression plus one lookup in a std::map of 10000 entries. The thread table
 * compares each case's scaling with that of a second baseline whose threads
 * share nothing (a hand-written test of the path and a lookup in a map of the
 * thread's own), since Boost.Regex's matchers share one pool of memory blocks
 * that keeps the first baseline from scaling. Prints a Markdown table on
 * stdout; Google Benchmark's own output goes to stderr.
 *
 *   VantiroFilterBenchmarks [--vantiro-mode=users|resource-tokens] [--vantiro-table=FILE]
 *                           [Google Benchmark options]
 *
 * "users" (the default) starts the plug-in as the dev host does (user
 * profiles, permissions, labels and resource tokens); "resource-tokens"
 * configures token validation only. The plug-in starts once per process.
 */
#include "BenchmarkArguments.h"
#include "BenchmarkPlugin.h"
#include "ResultTable.h"

#include <benchmark/benchmark.h>
#include <boost/regex.hpp>

#include <atomic>
#include <deque>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>

using namespace VantiroBenchmarks;

namespace
{
  const char* const BASELINE = "baseline/regex_match+map_find";
  const char* const SCALING_BASELINE = "baseline/per_thread_prefix_test+map_find";
  const size_t COLD_ITERATIONS = 3000;
  const int MAX_THREADS = 8;
  const int BASELINE_SAMPLES = 7;
  const int DECISION_SAMPLES = 5;

  BenchmarkPlugin* plugin_ = nullptr;
  std::atomic<size_t> nextColdChain_(1);  // chain 0 is the warm one


  /** Counts what the plug-in did during the timed loop of a one-thread run. */
  class ActivityCounter
  {
  private:
    benchmark::State& state_;
    uint64_t logLines_;
    unsigned int restCalls_;
    size_t webServiceCalls_;

  public:
    explicit ActivityCounter(benchmark::State& state) :
      state_(state),
      logLines_(plugin_->GetLogLines()),
      restCalls_(plugin_->GetHost().GetTotalRestCount()),
      webServiceCalls_(plugin_->GetWebService().CountRequests())
    {
    }

    void Report()
    {
      if (state_.threads() != 1)
      {
        return;
      }

      const auto average = benchmark::Counter::kAvgIterations;
      state_.counters["log_lines"] = benchmark::Counter(
        static_cast<double>(plugin_->GetLogLines() - logLines_), average);
      state_.counters["host_rest_calls"] = benchmark::Counter(
        static_cast<double>(plugin_->GetHost().GetTotalRestCount() - restCalls_), average);
      state_.counters["web_service_calls"] = benchmark::Counter(
        static_cast<double>(plugin_->GetWebService().CountRequests() - webServiceCalls_), average);
    }
  };


  std::map<std::string, std::string> MakeBaselineTable()
  {
    std::map<std::string, std::string> result;
    for (size_t i = 0; i < 10000; i++)
    {
      result["2|" + BenchmarkPlugin::MakeChain(i).study] = BenchmarkPlugin::MakeChain(i).patient;
    }
    return result;
  }


  void Baseline(benchmark::State& state)
  {
    static const boost::regex expression("^/(patients|studies|series|instances)/([a-f0-9-]+)(|/.*)$");
    static const std::map<std::string, std::string> table = MakeBaselineTable();

    const ResourceChain chain = BenchmarkPlugin::MakeChain(0);
    const std::string path = "/studies/" + chain.study;
    const std::string key = "2|" + chain.study;

    for (auto _ : state)
    {
      boost::smatch what;
      bool matched = boost::regex_match(path, what, expression);
      auto found = table.find(key);
      benchmark::DoNotOptimize(matched);
      benchmark::DoNotOptimize(found);
    }
  }


  /** The same work without shared state: each thread has its own table, and the path is tested by hand. */
  void ScalingBaseline(benchmark::State& state)
  {
    const std::map<std::string, std::string> table = MakeBaselineTable();
    const ResourceChain chain = BenchmarkPlugin::MakeChain(0);
    const std::string path = "/studies/" + chain.study;
    const std::string key = "2|" + chain.study;
    const std::string prefix = "/studies/";

    for (auto _ : state)
    {
      bool matched = (path.compare(0, prefix.size(), prefix) == 0 && path.size() > prefix.size());
      for (size_t i = prefix.size(); matched && i < path.size(); i++)
      {
        const char c = path[i];
        matched = ((c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == '-');
      }
      auto found = table.find(key);
      benchmark::DoNotOptimize(matched);
      benchmark::DoNotOptimize(found);
    }
  }


  /** A GET of uri with the header "token" (none when token is empty), the decision checked first. */
  void Decision(benchmark::State& state, const std::string& uri, const std::string& token, int32_t expected)
  {
    HostStandIn::Pairs headers;
    if (!token.empty())
    {
      headers.push_back(std::make_pair("token", token));
    }
    const BenchmarkPlugin::Request request(uri, headers);

    // Warms the caches of the plug-in
    for (int i = 0; i < 3; i++)
    {
      if (plugin_->Filter(request) != expected)
      {
        state.SkipWithError(("unexpected decision for " + uri).c_str());
        return;
      }
    }

    ActivityCounter counter(state);
    for (auto _ : state)
    {
      int32_t decision = plugin_->Filter(request);
      benchmark::DoNotOptimize(decision);
    }
    counter.Report();
  }


  /** The user token on a resource whose hierarchy the plug-in has never read. */
  void ColdInstance(benchmark::State& state)
  {
    const HostStandIn::Pairs headers = {{"token", BenchmarkPlugin::USER_TOKEN}};

    // Warms the profile only
    plugin_->Filter(BenchmarkPlugin::Request("/studies/" + plugin_->GetChain(0).study, headers));

    std::deque<BenchmarkPlugin::Request> requests;
    for (benchmark::IterationCount i = 0; i < state.max_iterations; i++)
    {
      const size_t index = nextColdChain_++;
      if (index >= plugin_->GetChainCount())
      {
        state.SkipWithError("not enough resources left in the store for cold requests");
        return;
      }
      requests.emplace_back("/instances/" + plugin_->GetChain(index).instance, headers);
    }

    size_t next = 0;
    bool allGranted = true;
    ActivityCounter counter(state);
    for (auto _ : state)
    {
      allGranted &= (plugin_->Filter(requests[next++]) == 1);
    }
    counter.Report();

    if (!allGranted)
    {
      state.SkipWithError("a cold request was refused");
    }
  }


  benchmark::internal::Benchmark* AddDecision(ResultTable& table, const std::string& name,
                                              const std::string& description, const std::string& uri,
                                              const std::string& token, int32_t expected = 1)
  {
    table.Describe(name, description);
    return benchmark::RegisterBenchmark(name.c_str(), [uri, token, expected](benchmark::State& state) {
      Decision(state, uri, token, expected);
    })->UseRealTime()->Repetitions(DECISION_SAMPLES);
  }


  void AddThreads(benchmark::internal::Benchmark* benchmark)
  {
    for (int threads = 1; threads <= MAX_THREADS; threads *= 2)
    {
      benchmark->Threads(threads);
    }
  }


  void RegisterUserBenchmarks(ResultTable& table)
  {
    const ResourceChain& chain = plugin_->GetChain(0);
    const std::string user = BenchmarkPlugin::USER_TOKEN;

    AddThreads(AddDecision(table, "decision/unchecked_folder",
                           "GET under an unchecked folder (/ui/app/...)", "/ui/app/index.html", ""));

    AddThreads(AddDecision(table, "decision/user_token/study",
                           "user token, study (/studies/{id}), warm", "/studies/" + chain.study, user));
    AddDecision(table, "decision/user_token/instance",
                "user token, instance (/instances/{id}), warm", "/instances/" + chain.instance, user);
    AddDecision(table, "decision/user_token/dicomweb_series",
                "user token, DICOMweb series (/dicom-web/studies/{uid}/series/{uid}/metadata), warm",
                "/dicom-web/studies/" + chain.studyUid + "/series/" + chain.seriesUid + "/metadata", user);
    AddThreads(AddDecision(table, "decision/admin_token/study",
                           "user token with labels \"*\" (no URI parsing), study, warm",
                           "/studies/" + chain.study, BenchmarkPlugin::ADMIN_TOKEN));
    AddDecision(table, "decision/resource_token/instance",
                "resource token, instance, warm (dev host configuration: the token has no user profile)",
                "/instances/" + chain.instance, BenchmarkPlugin::RESOURCE_TOKEN);

    table.Describe("decision/user_token/cold_instance",
                   "user token, instance never seen (cold hierarchy, warm profile)");
    benchmark::RegisterBenchmark("decision/user_token/cold_instance", ColdInstance)
      ->Iterations(COLD_ITERATIONS)->UseRealTime();
  }


  void RegisterResourceTokenBenchmarks(ResultTable& table)
  {
    const ResourceChain& chain = plugin_->GetChain(0);
    AddDecision(table, "decision/resource_token_only/instance",
                "resource token, instance, warm (token validation only configured)",
                "/instances/" + chain.instance, BenchmarkPlugin::RESOURCE_TOKEN);
    AddThreads(AddDecision(table, "decision/resource_token_only/study",
                           "resource token, study, warm (token validation only configured)",
                           "/studies/" + chain.study, BenchmarkPlugin::RESOURCE_TOKEN));
  }
}


int main(int argc, char** argv)
{
  std::string mode = "users";
  std::string tableFile;

  if (!VantiroBenchmarks::InitializeBenchmarks(argc, argv, { { "--vantiro-mode=", &mode },
                                                             { "--vantiro-table=", &tableFile } }))
  {
    return 2;
  }

  try
  {
    ResultTable table;
    table.Describe(BASELINE, "baseline: one regex_match of /studies/{id} + one std::map::find (10000 keys)");
    AddThreads(benchmark::RegisterBenchmark(BASELINE, Baseline)->UseRealTime()->Repetitions(BASELINE_SAMPLES));
    table.Describe(SCALING_BASELINE, "scaling baseline: prefix test and hex scan of /studies/{id} + one "
                   "std::map::find in a per-thread map (10000 keys)");
    AddThreads(benchmark::RegisterBenchmark(SCALING_BASELINE, ScalingBaseline)->UseRealTime()
                 ->Repetitions(BASELINE_SAMPLES));

    BenchmarkPlugin plugin(1 + COLD_ITERATIONS);
    plugin_ = &plugin;

    if (mode == "users")
    {
      plugin.Start(Configuration_UsersAndResourceTokens);
      RegisterUserBenchmarks(table);
    }
    else if (mode == "resource-tokens")
    {
      plugin.Start(Configuration_ResourceTokensOnly);
      RegisterResourceTokenBenchmarks(table);
    }
    else
    {
      std::cerr << "unknown --vantiro-mode: " << mode << std::endl;
      return 2;
    }

    benchmark::RunSpecifiedBenchmarks(&table);

    std::ostringstream text;
    table.Print(text, BASELINE, SCALING_BASELINE);
    std::cout << text.str() << std::flush;

    if (!tableFile.empty())
    {
      std::ofstream file(tableFile, std::ios::binary);
      file << text.str();
      if (!file)
      {
        std::cerr << "cannot write " << tableFile << std::endl;
        return 1;
      }
    }

    plugin_ = nullptr;
    benchmark::Shutdown();
    return 0;
  }
  catch (const std::exception& e)
  {
    std::cerr << "VantiroFilterBenchmarks: " << e.what() << std::endl;
    return 1;
  }
}
