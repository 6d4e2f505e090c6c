/*
 * Gathers finished benchmark runs into one figure per benchmark name and thread count, then writes
 * two Markdown tables from them: one-thread cost and scaling with threads. ReportRuns fills the
 * figures while the benchmarks run and hands the same runs on to the console reporter. Describe
 * supplies the row labels and their order, and a figure without a description gets no row. Print
 * only reads this state, so it belongs after the runs.
 */
#include "ResultTable.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace VantiroBenchmarks
{
  namespace
  {
    // The format must hold exactly one floating-point conversion, since it goes straight to
    // snprintf.
    std::string Format(const char* format, double value)
    {
      char buffer[64];
      snprintf(buffer, sizeof(buffer), format, value);
      return buffer;
    }

    // Switches unit at 10000 ns: 2.5e-7 s gives "250 ns", 1.25e-5 s gives "12.5 µs".
    std::string FormatTime(double seconds)
    {
      const double ns = seconds * 1e9;
      if (ns < 10000)
      {
        return Format("%.0f ns", ns);
      }
      else
      {
        return Format("%.1f µs", ns / 1000.0);
      }
    }

    // A counter that the benchmark never set gives an empty cell, which differs from a measured
    // "0.00".
    std::string FormatCounter(const std::map<std::string, double>& counters, const char* name)
    {
      auto found = counters.find(name);
      return found == counters.end() ? "" : Format("%.2f", found->second);
    }
  }


  ResultTable::ResultTable()
  {
    // The table goes to stdout; Google Benchmark's own lines to stderr
    SetOutputStream(&std::cerr);
    SetErrorStream(&std::cerr);
  }


  void ResultTable::ReportRuns(const std::vector<Run>& reports)
  {
    for (const Run& run : reports)
    {
      // With repetitions, Google Benchmark also reports aggregates such as mean and stddev as
      // runs; counting them would distort the samples.
      if (run.run_type != Run::RT_Iteration)
      {
        continue;
      }

      Figure* figure = Find(run.run_name.function_name, run.threads);
      if (figure == nullptr)
      {
        // Growing the vector can move its elements, so a Figure pointer holds only until the next
        // insertion and is looked up again for each run.
        figures_.emplace_back();
        figure = &figures_.back();
        figure->name = run.run_name.function_name;
        figure->threads = run.threads;
      }

      // One failed repetition marks the whole figure; the flag is not cleared by later good ones,
      // and Print shows the message in place of the times.
      if (run.error_occurred)
      {
        figure->failed = true;
        figure->error = run.error_message;
      }
      else if (run.iterations > 0 &&
               run.real_accumulated_time > 0)
      {
        // Iterations are counted over all threads, the time is the wall time of the run
        figure->samples.push_back(run.real_accumulated_time / static_cast<double>(run.iterations));

        // The median is recomputed after each repetition on a sorted copy, so samples stay in run
        // order. Samples 3, 1, 2, 10 sort to 1, 2, 3, 10 and give (2 + 3) / 2 = 2.5.
        std::vector<double> sorted = figure->samples;
        std::sort(sorted.begin(), sorted.end());
        const size_t middle = sorted.size() / 2;
        figure->secondsPerItem = (sorted.size() % 2 == 1 ? sorted[middle] :
                                  (sorted[middle - 1] + sorted[middle]) / 2);
        figure->decisionsPerSecond = 1.0 / figure->secondsPerItem;
      }

      for (const auto& counter : run.counters)
      {
        // Counters are overwritten, so the last repetition's values are printed, not a median.
        figure->counters[counter.first] = counter.second.value;
      }
    }

    ConsoleReporter::ReportRuns(reports);
  }


  void ResultTable::Describe(const std::string& name, const std::string& description)
  {
    descriptions_.push_back(std::make_pair(name, description));
  }


  ResultTable::Figure* ResultTable::Find(const std::string& name, int64_t threads)
  {
    for (Figure& figure : figures_)
    {
      if (figure.name == name && figure.threads == threads)
      {
        return &figure;
      }
    }
    return nullptr;
  }


  const ResultTable::Figure* ResultTable::Find(const std::string& name, int64_t threads) const
  {
    for (const Figure& figure : figures_)
    {
      if (figure.name == name && figure.threads == threads)
      {
        return &figure;
      }
    }
    return nullptr;
  }


  void ResultTable::Print(std::ostream& out, const std::string& baseline, const std::string& scalingBaseline) const
  {
    const Figure* base = Find(baseline, 1);
    // Zero stands for a baseline that is absent or failed; the ratio column then shows "?".
    const double baseTime = (base != nullptr && !base->failed) ? base->secondsPerItem : 0;

    out << "| In-process, one thread | time per request | × baseline | samples | log lines | host REST calls | web-service calls |\n"
        << "|---|---:|---:|---:|---:|---:|---:|\n";

    for (const auto& description : descriptions_)
    {
      const Figure* figure = Find(description.first, 1);
      // A described benchmark may not have run, for instance when a command-line filter left it
      // out.
      if (figure == nullptr)
      {
        continue;
      }

      out << "| " << description.second << " | ";
      if (figure->failed)
      {
        out << "failed: " << figure->error << " | | | | | |\n";
        continue;
      }

      out << FormatTime(figure->secondsPerItem) << " | "
          << (baseTime > 0 ? Format("%.1f", figure->secondsPerItem / baseTime) : std::string("?")) << " | "
          << figure->samples.size() << " | "
          << FormatCounter(figure->counters, "log_lines") << " | "
          << FormatCounter(figure->counters, "host_rest_calls") << " | "
          << FormatCounter(figure->counters, "web_service_calls") << " |\n";
    }

    bool header = false;
    for (const auto& description : descriptions_)
    {
      const Figure* one = Find(description.first, 1);
      // A two-thread figure is what marks a case as threaded, and the one-thread figure is the
      // divisor for its scaling.
      if (one == nullptr || one->failed || Find(description.first, 2) == nullptr)
      {
        continue;
      }

      // Written with the first row, so that a run without threaded cases prints no empty table.
      if (!header)
      {
        out << "\n| In-process, threads | threads | requests per second | × one thread | scaling against the "
            << (scalingBaseline.empty() ? "baseline's" : "scaling baseline's") << " | time per request per thread |\n"
            << "|---|---:|---:|---:|---:|---:|\n";
        header = true;
      }

      for (int64_t threads = 1; threads <= 64; threads *= 2)
      {
        const Figure* figure = Find(description.first, threads);
        if (figure == nullptr)
        {
          continue;
        }

        out << "| " << description.second << " | " << threads << " | ";
        if (figure->failed)
        {
          out << "failed: " << figure->error << " | | | |\n";
          continue;
        }

        // How much of the parallelism that the machine gave the baseline at this
        // thread count the case kept (1.00: it scales as well as the baseline)
        const double scaling = figure->decisionsPerSecond / one->decisionsPerSecond;
        const std::string& reference = scalingBaseline.empty() ? baseline : scalingBaseline;
        const Figure* referenceOne = Find(reference, 1);
        const Figure* referenceAtThreads = Find(reference, threads);
        // Stays empty when the reference has no usable figure at one thread or at this count.
        std::string relative;
        if (referenceOne != nullptr && !referenceOne->failed &&
            referenceAtThreads != nullptr && !referenceAtThreads->failed &&
            referenceOne->decisionsPerSecond > 0 && referenceAtThreads->decisionsPerSecond > 0)
        {
          // If the case goes from 1 to 3 million requests per second and the reference from 1 to 4
          // million, this is 3 / 4 = "0.75".
          relative = Format("%.2f", scaling / (referenceAtThreads->decisionsPerSecond /
                                               referenceOne->decisionsPerSecond));
        }

        // The last column multiplies wall time per request by the threads: 100 ns across 4 threads
        // means each thread spent 400 ns on a request.
        out << Format("%.0f", figure->decisionsPerSecond) << " | "
            << Format("%.2f", scaling) << " | "
            << relative << " | "
            << FormatTime(figure->secondsPerItem * static_cast<double>(threads)) << " |\n";
      }
    }
  }
}
