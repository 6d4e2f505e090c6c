/**
 * What the decision log and the metrics cost one decision of the filter.
 * The plug-in starts once per process, so each setting runs in a process of
 * its own (scripts/bench.sh runs them one after the other, three rounds in
 * the same run, and prints them side by side):
 *
 *   VantiroAuditBenchmarks --vantiro-audit=off|log|metrics|log+metrics|writer --vantiro-rows=FILE
 *                          [Google Benchmark options]
 *
 * "off" is the configuration of the dev host; "log" adds "DecisionLog" (a file
 * in a temporary directory); "metrics" turns on "Metrics" alone, "log+metrics"
 * both. Each decision runs in two regimes:
 *
 *   - "paced/...": each thread makes PACED_BURSTS bursts of PACED_BURST decisions
 *     with a pause of PACED_PAUSE between them (at most ~30000 decisions per second
 *     and thread, above what the host's HTTP threads reach), so that the
 *     writer keeps up; the time is the processor time of one decision on its
 *     thread (its thread's clock, so that the machine's other processes do
 *     not count; the writer's own time is the "format_line" rows below);
 *   - the plain name: decisions back to back, as fast as the threads go; the
 *     time is the wall time per decision over all threads. The writer cannot
 *     keep up: its queue fills and most lines are shed, and counted.
 *
 * Each row of FILE is "setting|benchmark|threads|nanoseconds per
 * decision|lines written|lines dropped"; the last two count the decision-log
 * lines of that benchmark (0 without the log).
 *
 * "writer" measures the decision log's writer thread instead: the lines that
 * one decision of each kind writes, read back into records, and the time the
 * writer takes to make each line again ("format_line/..." rows, nanoseconds
 * per line): the rate above which the log drops lines; and what the hooks of
 * such a decision cost the deciding thread, the filter aside ("hooks/..."
 * rows, with a decision log of the benchmark's own).
 */
#include "BenchmarkArguments.h"
#include "BenchmarkPlugin.h"

#include "Plugin/Boundary/AuditTrail.h"
#include "Plugin/Audit/DecisionLog.h"
#include "Plugin/Audit/DecisionRecord.h"
#include "Plugin/Decision/Decision.h"
#include "Plugin/Request/HttpRequestView.h"

#include <json/reader.h>

#include <benchmark/benchmark.h>

#include <chrono>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

using namespace VantiroBenchmarks;

namespace
{
  BenchmarkPlugin* plugin_ = nullptr;

  // The paced regime
  const int PACED_BURST = 16;
  const std::chrono::microseconds PACED_PAUSE(500);
  const int PACED_BURSTS = 1500;   // per thread (about a second): the measured time is too short for --benchmark_min_time

  /** Keeps the wall time per decision of each run; Google Benchmark's own output goes on. */
  class RowReporter : public benchmark::ConsoleReporter
  {
  public:
    struct Row
    {
      std::string name;
      int64_t threads;
      double nanoseconds;
      uint64_t written;
      uint64_t dropped;
    };

    std::vector<Row> rows;

    static uint64_t GetCounter(const Run& run, const char* name)
    {
      const auto found = run.counters.find(name);
      return found == run.counters.end() ? 0 : static_cast<uint64_t>(found->second.value);
    }

    void ReportRuns(const std::vector<Run>& reports) override
    {
      for (const Run& run : reports)
      {
        if (!run.error_occurred &&
            run.run_type == Run::RT_Iteration &&
            run.iterations > 0)
        {
          const std::string name = run.run_name.function_name;
          double nanoseconds;
          if (name.compare(0, 6, "paced/") == 0)
          {
            // The measured time of a thread (averaged over the threads), for its share of the
            // bursts: the time of one decision on its thread
            nanoseconds = run.real_accumulated_time * static_cast<double>(run.threads) /
              (static_cast<double>(run.iterations) * PACED_BURST) * 1e9;
          }
          else
          {
            // Iterations are counted over all threads, the time is the wall time of the run
            nanoseconds = run.real_accumulated_time / static_cast<double>(run.iterations) * 1e9;
          }
          rows.push_back({ name, run.threads, nanoseconds, GetCounter(run, "written"), GetCounter(run, "dropped") });
        }
      }
      ConsoleReporter::ReportRuns(reports);
    }
  };


  std::string logPath_;   // the plug-in's decision log; empty without it


  /** Lines written and lines that the log reported dropped, in path from offset on; offset
   *  moves to the end. Read in blocks: the saturated runs write gigabytes. */
  void CountLines(uint64_t& written, uint64_t& dropped, const std::string& path, std::streamoff& offset)
  {
    written = 0;
    dropped = 0;

    std::ifstream file(path, std::ios::binary);
    file.seekg(offset);
    const std::string marker = "\"dropped-lines\":";
    std::vector<char> block;   // the partial line of the previous read, then what this one read
    size_t kept = 0;
    for (;;)
    {
      const size_t READ = 1 << 20;
      block.resize(kept + READ);
      file.read(block.data() + kept, static_cast<std::streamsize>(READ));
      const std::streamsize count = file.gcount();
      if (count <= 0)
      {
        break;
      }

      // The whole lines
      const char* data = block.data();
      const size_t size = kept + static_cast<size_t>(count);
      const char* lastEnd = static_cast<const char*>(memrchr(data, '\n', size));
      const size_t whole = (lastEnd == nullptr ? 0 : lastEnd + 1 - data);
      offset += static_cast<std::streamoff>(whole);

      written += static_cast<uint64_t>(std::count(data, data + whole, '\n'));
      for (const char* at = data;
           (at = static_cast<const char*>(memmem(at, data + whole - at, marker.data(), marker.size()))) != nullptr;
           at += marker.size())
      {
        dropped += std::strtoull(at + marker.size(), nullptr, 10);
        written--;   // a notice, not a decision
      }

      std::memmove(block.data(), data + whole, size - whole);
      kept = size - whole;
    }
  }


  /** Once the plug-in's writer has written all that it was given (the file stops growing for
   *  longer than the writer's period). */
  void WaitForTheWriter()
  {
    struct stat before;
    struct stat after;
    if (stat(logPath_.c_str(), &before) != 0)
    {
      return;
    }
    for (;;)
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
      if (stat(logPath_.c_str(), &after) != 0 ||
          after.st_size == before.st_size)
      {
        return;
      }
      before = after;
    }
  }


  /** The lines that the decision log wrote and dropped during a benchmark, as its counters
   *  (thread 0 only: the counters of the threads are summed). */
  class LineCounts
  {
  private:
    benchmark::State& state_;
    bool counting_;
    std::streamoff offset_ = 0;

  public:
    explicit LineCounts(benchmark::State& state) :
      state_(state),
      counting_(state.thread_index() == 0 && !logPath_.empty())
    {
      if (counting_)
      {
        WaitForTheWriter();
        uint64_t written;
        uint64_t dropped;
        CountLines(written, dropped, logPath_, offset_);
      }
    }

    /** After the timed loop (which ends together on all threads). */
    void Count()
    {
      if (counting_)
      {
        WaitForTheWriter();
        uint64_t written;
        uint64_t dropped;
        CountLines(written, dropped, logPath_, offset_);
        state_.counters["written"] = static_cast<double>(written);
        state_.counters["dropped"] = static_cast<double>(dropped);
      }
    }
  };


  /** The processor time of the calling thread: what the deciding thread spends itself, whatever
   *  the other processes of the machine take from it. */
  double GetThreadSeconds()
  {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
  }


  /** The header that carries token, none for an empty one. */
  HostStandIn::Pairs TokenHeaders(const std::string& token)
  {
    HostStandIn::Pairs headers;
    if (!token.empty())
    {
      headers.push_back(std::make_pair("token", token));
    }
    return headers;
  }


  /** Whether the request is served, as every timed decision must be; else the case fails. */
  bool IsServed(benchmark::State& state, const BenchmarkPlugin::Request& request, const std::string& uri)
  {
    if (plugin_->Filter(request) != 1)
    {
      state.SkipWithError(("refused: " + uri).c_str());
      return false;
    }
    return true;
  }


  void PacedDecision(benchmark::State& state, const std::string& uri, const std::string& token)
  {
    const BenchmarkPlugin::Request request(uri, TokenHeaders(token));
    if (!IsServed(state, request, uri))
    {
      return;
    }

    LineCounts counts(state);
    for (auto _ : state)
    {
      const double start = GetThreadSeconds();
      for (int i = 0; i < PACED_BURST; i++)
      {
        int32_t decision = plugin_->Filter(request);
        benchmark::DoNotOptimize(decision);
      }
      state.SetIterationTime(GetThreadSeconds() - start);
      std::this_thread::sleep_for(PACED_PAUSE);
    }
    counts.Count();
    state.SetItemsProcessed(state.iterations() * PACED_BURST);
  }


  void Decision(benchmark::State& state, const std::string& uri, const std::string& token)
  {
    const BenchmarkPlugin::Request request(uri, TokenHeaders(token));
    if (!IsServed(state, request, uri))
    {
      return;
    }

    LineCounts counts(state);
    for (auto _ : state)
    {
      int32_t decision = plugin_->Filter(request);
      benchmark::DoNotOptimize(decision);
    }
    counts.Count();
  }


  void Register(const std::string& name, const std::string& uri, const std::string& token)
  {
    benchmark::RegisterBenchmark(("paced/" + name).c_str(), [uri, token](benchmark::State& state) {
      PacedDecision(state, uri, token);
    })->UseManualTime()->Iterations(PACED_BURSTS)->Threads(1)->Threads(8);
    benchmark::RegisterBenchmark(name.c_str(), [uri, token](benchmark::State& state) {
      Decision(state, uri, token);
    })->UseRealTime()->Threads(1)->Threads(8);
  }


  /** A line of the decision log back into the record that it was written from (its time aside). */
  std::unique_ptr<VantiroPlugins::DecisionRecord> ReadRecord(const std::string& line)
  {
    using VantiroPlugins::DecisionRecord;
    using VantiroPlugins::DecisionReason;

    Json::Value json;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (!reader->parse(line.data(), line.data() + line.size(), &json, nullptr))
    {
      throw std::runtime_error("not a JSON line: " + line);
    }

    std::unique_ptr<DecisionRecord> record(new DecisionRecord);
    record->time = std::chrono::system_clock::now();
    record->number = json["request"].asUInt64();
    record->isRoute = (json["kind"].asString() == "route");
    const std::string method = json["method"].asString();
    record->method = (method == "POST" ? VantiroPluginHttpMethod_Post :
                      method == "PUT" ? VantiroPluginHttpMethod_Put :
                      method == "DELETE" ? VantiroPluginHttpMethod_Delete : VantiroPluginHttpMethod_Get);
    record->uri = json["uri"].asString();
    record->client = json["client"].isString() ? json["client"].asString() : "";

    const Json::Value& user = json["user"];
    record->tokensLookedAt = !user.isNull();
    record->hasTokens = (user.asString() == "resource token");
    record->hasUser = (user.isString() && user.asString() != "resource token" && user.asString() != "anonymous");
    record->user = record->hasUser ? user.asString() : "";

    for (const Json::Value& item : json["resources"])
    {
      record->resources.push_back({ item["level"].asString(),
                                    item.isMember("uri") ? item["uri"].asString() : item["vantiro-id"].asString(),
                                    item["dicom-uid"].asString() });
    }

    record->decision = json["decision"].asString();

    for (int reason = 0; reason < VantiroPlugins::DecisionReason_Count; reason++)
    {
      if (json["reason"].asString() == VantiroPlugins::DecisionReasonToString(static_cast<DecisionReason>(reason)))
      {
        record->reason = static_cast<DecisionReason>(reason);
      }
    }

    if (json.isMember("rule"))
    {
      record->hasRule = true;
      record->rulePattern = json["rule"]["pattern"].asString();
      record->rulePermissions = json["rule"]["permissions"].asString();
    }

    for (const Json::Value& step : json["steps"])
    {
      record->steps.push_back(step.asString());
    }

    record->error = json["error"].asString();
    return record;
  }


  /** The writer's work for one line: the record made into its JSON line. */
  void FormatLine(benchmark::State& state, const VantiroPlugins::DecisionRecord& record)
  {
    std::string text;
    for (auto _ : state)
    {
      text.clear();
      record.AppendJsonLine(text);
      benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  }


  /** What the boundary does with a decision of the filter, for the lines of the "writer" mode:
   *  what the decision log costs the deciding thread itself, filter aside (its record made from
   *  a Decision with the texts of record - the resources parsed, the rule's texts -, copied into
   *  it, then queued for the writer thread, which runs meanwhile). */
  void Hooks(benchmark::State& state, const VantiroPlugins::DecisionRecord& record,
             const VantiroPlugins::AuditTrail& audit)
  {
    using VantiroPlugins::AccessedResource;
    const VantiroPlugins::HttpRequestView noArguments(0, nullptr, nullptr, 0, nullptr, nullptr);

    std::vector<std::string> steps;
    for (size_t i = 0; i < record.steps.size(); i++)
    {
      steps.emplace_back(record.steps[i]);
    }

    AccessedResource::List resources;
    for (size_t i = 0; i < record.resources.size(); i++)
    {
      const VantiroPlugins::DecisionRecord::Resource& resource = record.resources[i];
      const VantiroPlugins::AccessLevel level = VantiroPlugins::StringToAccessLevel(resource.level);
      resources.push_back(AccessedResource(level, resource.vantiroId,
                                           level == VantiroPlugins::AccessLevel_System ? "" : resource.dicomUid, {}));
    }

    for (auto _ : state)
    {
      VantiroPlugins::Decision decision;
      decision.method = record.method;
      decision.uri = record.uri;
      decision.client = record.client;
      if (record.tokensLookedAt)
      {
        decision.SetTokens(record.hasTokens || record.hasUser);
      }
      if (record.hasRule)
      {
        decision.SetRule(record.rulePattern, record.rulePermissions);
      }
      if (record.hasUser)
      {
        decision.SetUser(record.user);
      }
      if (!resources.empty())
      {
        decision.SetResources(resources);
      }
      for (const std::string& step : steps)
      {
        decision.AddStep(record.reason, step);
      }
      decision.SetReason(record.reason);
      decision.granted = true;
      audit.RecordFilterDecision(decision, noArguments);
      benchmark::DoNotOptimize(decision);
    }
  }
}


int main(int argc, char** argv)
{
  std::string setting = "off";
  std::string rowsFile;

  if (!VantiroBenchmarks::InitializeBenchmarks(argc, argv, { { "--vantiro-audit=", &setting },
                                                             { "--vantiro-rows=", &rowsFile } }))
  {
    return 2;
  }

  char directory[] = "/tmp/vantiro-audit-bench.XXXXXX";
  if (mkdtemp(directory) == nullptr)
  {
    std::cerr << "cannot create a temporary directory" << std::endl;
    return 1;
  }
  const std::string logPath = std::string(directory) + "/decisions.log";
  const std::string hooksLogPath = std::string(directory) + "/hooks.log";
  const std::set<VantiroPlugins::Token> noTokens;
  std::unique_ptr<VantiroPlugins::DecisionLog> hooksLog;        // of this process's own (the plug-in's has stopped)
  std::unique_ptr<VantiroPlugins::AuditTrail> hooksAudit;

  int status = 0;
  try
  {
    Json::Value extra(Json::objectValue);
    if (setting == "log" || setting == "log+metrics" || setting == "writer")
    {
      extra["DecisionLog"]["Path"] = logPath;
    }
    if (setting == "log" || setting == "log+metrics")
    {
      logPath_ = logPath;
    }
    if (setting == "metrics" || setting == "log+metrics")
    {
      extra["Metrics"]["Enabled"] = true;
    }
    if (setting != "off" && extra.empty())
    {
      std::cerr << "unknown --vantiro-audit: " << setting << std::endl;
      return 2;
    }

    BenchmarkPlugin plugin(1);
    plugin_ = &plugin;
    plugin.Start(Configuration_UsersAndResourceTokens, extra);

    const ResourceChain& chain = plugin.GetChain(0);
    const struct
    {
      const char* name;
      std::string uri;
      const char* token;
    } decisions[] = {
      { "user_token/study", "/studies/" + chain.study, BenchmarkPlugin::USER_TOKEN },
      { "admin_token/study", "/studies/" + chain.study, BenchmarkPlugin::ADMIN_TOKEN },
      { "unchecked_folder", "/ui/app/index.html", "" },
    };

    std::vector<std::unique_ptr<VantiroPlugins::DecisionRecord>> records;
    if (setting == "writer")
    {
      // One decision of each kind, whose lines become the records to format
      for (const auto& decision : decisions)
      {
        plugin.Get(decision.uri, decision.token);
      }
      plugin.GetHost().Finalize();

      std::ifstream file(logPath);
      std::string line;
      for (const auto& decision : decisions)
      {
        if (!std::getline(file, line))
        {
          throw std::runtime_error("the decision log lacks the line of " + std::string(decision.name));
        }
        records.push_back(ReadRecord(line));
        const VantiroPlugins::DecisionRecord* record = records.back().get();
        benchmark::RegisterBenchmark((std::string("format_line/") + decision.name).c_str(),
                                     [record](benchmark::State& state) { FormatLine(state, *record); });
      }

      // The hooks, with a decision log of this process's own (the plug-in's has stopped)
      hooksLog = std::make_unique<VantiroPlugins::DecisionLog>(hooksLogPath,
                                                               VantiroPlugins::DecisionLog::DEFAULT_QUEUE_SIZE);
      hooksAudit = std::make_unique<VantiroPlugins::AuditTrail>(hooksLog.get(), nullptr, noTokens);
      for (size_t i = 0; i < records.size(); i++)
      {
        const VantiroPlugins::DecisionRecord* record = records[i].get();
        const VantiroPlugins::AuditTrail* audit = hooksAudit.get();
        benchmark::RegisterBenchmark((std::string("hooks/") + decisions[i].name).c_str(),
                                     [record, audit](benchmark::State& state) { Hooks(state, *record, *audit); })
          ->UseRealTime()->Threads(1)->Threads(8);
      }
    }
    else
    {
      for (const auto& decision : decisions)
      {
        Register(decision.name, decision.uri, decision.token);
      }
    }

    RowReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    hooksAudit.reset();
    hooksLog.reset();

    plugin.GetHost().Finalize();  // the writer writes what is queued
    plugin_ = nullptr;

    std::ostringstream rows;
    uint64_t written = 0;
    uint64_t dropped = 0;
    for (const RowReporter::Row& row : reporter.rows)
    {
      rows << setting << "|" << row.name << "|" << row.threads << "|" << row.nanoseconds << "|"
           << row.written << "|" << row.dropped << "\n";
      written += row.written;
      dropped += row.dropped;
    }
    std::cout << rows.str() << std::flush;
    std::cerr << "decision log of the process: " << written << " lines written, " << dropped
              << " reported dropped" << std::endl;

    if (!rowsFile.empty())
    {
      std::ofstream file(rowsFile, std::ios::binary);
      file << rows.str();
      if (!file)
      {
        std::cerr << "cannot write " << rowsFile << std::endl;
        status = 1;
      }
    }

    benchmark::Shutdown();
  }
  catch (const std::exception& e)
  {
    std::cerr << "VantiroAuditBenchmarks: " << e.what() << std::endl;
    status = 1;
  }

  unlink(logPath.c_str());
  unlink(hooksLogPath.c_str());
  rmdir(directory);
  return status;
}
