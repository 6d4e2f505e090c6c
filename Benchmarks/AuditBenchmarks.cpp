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
 * both. Each row of FILE is "setting|benchmark|threads|nanoseconds per
 * decision|lines written|lines dropped"; the last two count the decision-log
 * lines of the whole process (0 without the log).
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

#include "Plugin/AuditTrail.h"
#include "Plugin/DecisionLog.h"
#include "Plugin/DecisionRecord.h"

#include <json/reader.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

using namespace VantiroBenchmarks;

namespace
{
  BenchmarkPlugin* plugin_ = nullptr;

  /** Keeps the wall time per decision of each run; Google Benchmark's own output goes on. */
  class RowReporter : public benchmark::ConsoleReporter
  {
  public:
    struct Row
    {
      std::string name;
      int64_t threads;
      double nanoseconds;
    };

    std::vector<Row> rows;

    void ReportRuns(const std::vector<Run>& reports) override
    {
      for (const Run& run : reports)
      {
        if (!run.error_occurred &&
            run.run_type == Run::RT_Iteration &&
            run.iterations > 0)
        {
          // Iterations are counted over all threads, the time is the wall time of the run
          rows.push_back({ run.run_name.function_name, run.threads,
                           run.real_accumulated_time / static_cast<double>(run.iterations) * 1e9 });
        }
      }
      ConsoleReporter::ReportRuns(reports);
    }
  };


  void Decision(benchmark::State& state, const std::string& uri, const std::string& token)
  {
    HostStandIn::Pairs headers;
    if (!token.empty())
    {
      headers.push_back(std::make_pair("token", token));
    }
    const BenchmarkPlugin::Request request(uri, headers);

    if (plugin_->Filter(request) != 1)
    {
      state.SkipWithError(("refused: " + uri).c_str());
      return;
    }

    for (auto _ : state)
    {
      int32_t decision = plugin_->Filter(request);
      benchmark::DoNotOptimize(decision);
    }
  }


  void Register(const std::string& name, const std::string& uri, const std::string& token)
  {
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
      DecisionRecord::Resource& resource = record->resources.Add();
      resource.level = item["level"].asString();
      resource.vantiroId = item.isMember("uri") ? item["uri"].asString() : item["vantiro-id"].asString();
      resource.dicomUid = item["dicom-uid"].asString();
    }

    static const char* const DECISIONS[] = { "granted", "refused", "answered", "failed" };
    for (const char* decision : DECISIONS)
    {
      if (json["decision"].asString() == decision)
      {
        record->decision = decision;
      }
    }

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


  /** The hooks that a decision of the filter calls, for the lines of the "writer" mode: what
   *  the decision log costs the deciding thread itself, filter aside (its record filled from
   *  the texts of record, then queued for the writer thread, which runs meanwhile). */
  void Hooks(benchmark::State& state, const VantiroPlugins::DecisionRecord& record)
  {
    using VantiroPlugins::AuditTrail;

    std::vector<std::string> steps;
    for (size_t i = 0; i < record.steps.size(); i++)
    {
      steps.emplace_back(record.steps[i]);
    }

    for (auto _ : state)
    {
      AuditTrail::FilterScope scope(record.method, record.uri.c_str(), record.client.c_str(), 0, nullptr, nullptr);
      if (record.tokensLookedAt)
      {
        AuditTrail::SetTokens(record.hasTokens || record.hasUser);
      }
      if (record.hasRule)
      {
        AuditTrail::SetRule(record.rulePattern, record.rulePermissions);
      }
      if (record.hasUser)
      {
        AuditTrail::SetUser(record.user);
      }
      for (size_t i = 0; i < record.resources.size(); i++)
      {
        AuditTrail::AddResource(record.resources[i].level, record.resources[i].vantiroId, record.resources[i].dicomUid);
      }
      for (const std::string& step : steps)
      {
        AuditTrail::AddStep(record.reason, step);
      }
      AuditTrail::SetReason(record.reason);
      benchmark::DoNotOptimize(scope.Decide(1));
    }
  }


  /** Lines written and lines that the log reported dropped. */
  void CountLines(uint64_t& written, uint64_t& dropped, const std::string& path)
  {
    written = 0;
    dropped = 0;

    std::ifstream file(path);
    std::string line;
    const std::string marker = "\"dropped-lines\":";
    while (std::getline(file, line))
    {
      const size_t position = line.find(marker);
      if (position == std::string::npos)
      {
        written++;
      }
      else
      {
        dropped += std::strtoull(line.c_str() + position + marker.size(), nullptr, 10);
      }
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

  int status = 0;
  try
  {
    Json::Value extra(Json::objectValue);
    if (setting == "log" || setting == "log+metrics" || setting == "writer")
    {
      extra["DecisionLog"]["Path"] = logPath;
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
      VantiroPlugins::AuditTrail::SetDecisionLog(
        std::make_unique<VantiroPlugins::DecisionLog>(hooksLogPath, VantiroPlugins::DecisionLog::DEFAULT_QUEUE_SIZE));
      for (size_t i = 0; i < records.size(); i++)
      {
        const VantiroPlugins::DecisionRecord* record = records[i].get();
        benchmark::RegisterBenchmark((std::string("hooks/") + decisions[i].name).c_str(),
                                     [record](benchmark::State& state) { Hooks(state, *record); })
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
    VantiroPlugins::AuditTrail::SetDecisionLog(nullptr);

    plugin.GetHost().Finalize();  // the writer writes what is queued
    plugin_ = nullptr;

    uint64_t written = 0;
    uint64_t dropped = 0;
    if (setting != "writer")
    {
      CountLines(written, dropped, logPath);
    }

    std::ostringstream rows;
    for (const RowReporter::Row& row : reporter.rows)
    {
      rows << setting << "|" << row.name << "|" << row.threads << "|" << row.nanoseconds << "|"
           << written << "|" << dropped << "\n";
    }
    std::cout << rows.str() << std::flush;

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
