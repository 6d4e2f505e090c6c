/**
 * A Google Benchmark reporter that keeps every run of the process and, at
 * the end, prints the figures side by side: each decision's wall time as a
 * multiple of the baseline measured in the same run, and each threaded
 * case's throughput against its one-thread figure and against the scaling of
 * a baseline whose threads share nothing. A case run several times
 * (repetitions) is reported by the median of its samples. The console output of
 * Google Benchmark is passed through unchanged (to stderr), so the raw
 * numbers stay visible.
 *
 * Used from the benchmark thread only (Google Benchmark reports from its
 * main thread).
 */
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace VantiroBenchmarks
{
  class ResultTable : public benchmark::ConsoleReporter
  {
  public:
    struct Figure
    {
      std::string name;          // the benchmark's name, without the thread suffix
      int64_t threads = 1;
      double secondsPerItem = 0; // wall time of the run / decisions made on all threads; median of the samples
      double decisionsPerSecond = 0;
      std::vector<double> samples; // secondsPerItem of each repetition
      std::map<std::string, double> counters;
      bool failed = false;
      std::string error;
    };

    ResultTable();

    void ReportRuns(const std::vector<Run>& reports) override;

    /** Names the row of a benchmark; rows are printed in the order of these calls. */
    void Describe(const std::string& name, const std::string& description);

    /** Prints the tables in Markdown. baseline names the benchmark that every other one is divided by;
     *  scalingBaseline, when not empty, the one whose scaling with the threads the others are compared to. */
    void Print(std::ostream& out, const std::string& baseline, const std::string& scalingBaseline = "") const;

  private:
    std::vector<Figure> figures_;
    std::vector<std::pair<std::string, std::string> > descriptions_;

    const Figure* Find(const std::string& name, int64_t threads) const;
    Figure* Find(const std::string& name, int64_t threads);
  };
}
