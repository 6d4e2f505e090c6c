/**
 * The label-filtered study search of a worklist page (limit 50) for a user
 * restricted to one of 20 departments, over a store of 10000 studies (500 per
 * department, their identifiers interleaved), against the host's own find of
 * the same page for an unrestricted user, and against the same route for a
 * user with the labels "*". Each case runs the pages 0 to 9 in turn, for about
 * two seconds; the figure is the median time of one page. The resident memory
 * is read before the searches and after them, with the peak of the process.
 * Prints a Markdown table on stdout.
 *
 *   VantiroSearchBenchmark [--vantiro-table=FILE]
 */
#include "BenchmarkPlugin.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>

using namespace VantiroBenchmarks;

namespace
{
  // 10000 studies over 20 departments give 500 per department, and 500 / 50 is 10 pages. The pages
  // 0 to 9 that Measure() runs therefore cover a restricted user's studies exactly; changing one
  // of the three numbers without the others leaves pages empty, and SearchOnRoute() throws on
  // those.
  const size_t STUDIES = 10000;
  const size_t DEPARTMENTS = 20;
  const unsigned int PAGE = 50;
  const char* const RESTRICTED_TOKEN = "search-restricted";
  // Serves both as the option "DicomWebSearchRoot" and as the start of the path SearchOnRoute()
  // calls, so the two cannot drift apart.
  const char* const ROOT = "/auth/dicom-web/";

  // The remainder wraps the index, so any study index is accepted: 3, 23 and 9983 all give
  // "dept03". Neighbouring studies thus fall in different departments.
  std::string Department(size_t index)
  {
    char name[16];
    snprintf(name, sizeof(name), "dept%02zu", index % DEPARTMENTS);
    return name;
  }

  size_t ReadResidentBytes()
  {
    // Without this, heap blocks already freed but still held by the allocator would count as
    // resident.
    malloc_trim(0);
    std::ifstream statm("/proc/self/statm");
    size_t size = 0, resident = 0;
    // The first two fields are the total and the resident size, both in pages; the first is read
    // only to reach the second.
    if (!(statm >> size >> resident))
    {
      throw std::runtime_error("cannot read /proc/self/statm");
    }
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
  }

  size_t ReadPeakBytes()
  {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
      if (line.compare(0, 6, "VmHWM:") == 0)
      {
        // The kernel writes this value in kB. std::stoull skips the blanks before the number and
        // stops at the unit, so "VmHWM:  2048 kB" gives 2097152 bytes.
        return static_cast<size_t>(std::stoull(line.substr(6))) * 1024;
      }
    }
    throw std::runtime_error("cannot read VmHWM");
  }

  std::string Megabytes(double bytes)
  {
    char buffer[32];
    snprintf(buffer, sizeof(buffer), "%.1f MiB", bytes / (1024.0 * 1024.0));
    return buffer;
  }

  /** Median seconds of one call, over about two seconds of calls (at least 20). */
  double Measure(const std::function<void(unsigned int page)>& search)
  {
    std::vector<double> samples;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Both conditions must be met before the loop ends: a search of 0.2 s still gets its 20
    // samples and runs for about 4 s, while a fast one repeats until the two seconds are over.
    for (unsigned int i = 0; samples.size() < 20 || std::chrono::steady_clock::now() < end; i++)
    {
      const auto start = std::chrono::steady_clock::now();
      search(i % 10);
      samples.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    // The vector holds at least 20 samples, so the index is valid. With an even number this takes
    // the upper of the two middle values: the eleventh smallest of 20.
    return samples[samples.size() / 2];
  }

  // One page through the plug-in's route, with the token as a request header. Page 3 asks for
  // offset 150 and limit 50. Any unexpected answer throws, so that a refusal is never timed as a
  // search.
  void SearchOnRoute(BenchmarkPlugin& plugin, const std::string& token, unsigned int page)
  {
    const HostStandIn::RestAnswer answer = plugin.GetHost().CallRoute(
      VantiroPluginHttpMethod_Get, std::string(ROOT) + "studies", "", { { "token", token } },
      { { "limit", std::to_string(PAGE) }, { "offset", std::to_string(page * PAGE) } });

    // 2 * PAGE is a floor of 100 bytes, not a count of studies: it turns away a body such as "[]".
    if (answer.result != 0 || answer.status != 200 || answer.body.size() < 2 * PAGE)
    {
      throw std::runtime_error("the search was not answered: " + answer.errorDetails + answer.body);
    }
  }

  // The same page asked of the host's built-in REST call, the yardstick for the other two cases.
  // "Since" plays the part of the offset: page 9 starts at 450.
  void SearchOnHost(BenchmarkPlugin& plugin, unsigned int page)
  {
    const std::string query = "{\"Level\": \"Study\", \"Query\": {}, \"Expand\": true, \"Limit\": " +
      std::to_string(PAGE) + ", \"Since\": " + std::to_string(page * PAGE) + "}";
    const HostStandIn::BuiltinAnswer answer = plugin.GetHost().BuiltinRest(VantiroPluginHttpMethod_Post,
                                                                           "/tools/find", query);
    if (answer.code != 0)
    {
      throw std::runtime_error("the host's find failed: " + answer.body);
    }
  }
}


// Returns 2 for a wrong argument, and 1 when anything below throws. The table is printed only once
// every figure is known, so a failed run prints none.
int main(int argc, char** argv)
{
  std::string tableFile;
  for (int i = 1; i < argc; i++)
  {
    const std::string arg = argv[i];
    if (arg.compare(0, 16, "--vantiro-table=") == 0)
    {
      tableFile = arg.substr(16);
    }
    else
    {
      std::cerr << "usage: VantiroSearchBenchmark [--vantiro-table=FILE]" << std::endl;
      return 2;
    }
  }

  try
  {
    BenchmarkPlugin plugin(STUDIES);
    HostStandIn::DicomStore& store = plugin.GetHost().GetStore();
    for (size_t i = 0; i < STUDIES; i++)
    {
      const ResourceChain& chain = plugin.GetChain(i);
      // The label "cardio" gives way to the department's, before the plug-in starts. Study 23 gets
      // "dept03".
      store.RemoveLabel(HostStandIn::Level_Study, chain.study, "cardio");
      store.AddLabel(HostStandIn::Level_Study, chain.study, Department(i));
    }
    // Department(3) matches the studies 3, 23, 43 up to 9983, which are the 500 that the
    // restricted searches page through.
    plugin.GetWebService().AddUserProfile(RESTRICTED_TOKEN, "bench-department", { "view" }, { Department(3) }, 3600);

    Json::Value extra(Json::objectValue);
    extra["DicomWebSearchRoot"] = ROOT;
    plugin.Start(Configuration_UsersAndResourceTokens, extra);

    // Once each first: the profiles are fetched, one-time allocations made
    SearchOnRoute(plugin, RESTRICTED_TOKEN, 0);
    SearchOnRoute(plugin, BenchmarkPlugin::ADMIN_TOKEN, 0);
    // The test service records every request; dropping the records here and again before the
    // second reading keeps them out of the memory compared.
    plugin.GetWebService().ClearRequests();
    const size_t before = ReadResidentBytes();

    const double host = Measure([&](unsigned int page) { SearchOnHost(plugin, page); });
    const double restricted = Measure([&](unsigned int page) { SearchOnRoute(plugin, RESTRICTED_TOKEN, page); });
    const double whole = Measure([&](unsigned int page) {
      SearchOnRoute(plugin, BenchmarkPlugin::ADMIN_TOKEN, page); });

    plugin.GetWebService().ClearRequests();
    const size_t after = ReadResidentBytes();
    // The peak covers the whole life of the process, building the store included, and not the
    // searches alone.
    const size_t peak = ReadPeakBytes();

    std::ostringstream text;
    char line[256];
    text << "| Worklist page (limit 50, pages 0 to 9), 10000 studies in 20 departments | median | × host's find "
         << "| × whole search |\n"
         << "|---|---:|---:|---:|\n";
    snprintf(line, sizeof(line), "| host's own find of the page (unrestricted user, expanded) | %.2f ms | 1.00 | |\n",
             host * 1000);
    text << line;
    snprintf(line, sizeof(line), "| filtered search, user with the labels \"*\" (whole archive) | %.2f ms | %.2f | 1.00 |\n",
             whole * 1000, whole / host);
    text << line;
    // With 8 ms for the host, 12 ms for the whole archive and 6 ms for the department, this row
    // shows 0.75 against the host and 0.50 against the whole search.
    snprintf(line, sizeof(line), "| filtered search, user of one department (500 studies) | %.2f ms | %.2f | %.2f |\n",
             restricted * 1000, restricted / host, restricted / whole);
    text << line;
    text << "\n| Resident memory (host + plug-in) | |\n|---|---:|\n";
    text << "| before the searches (store and plug-in started) | " << Megabytes(before) << " |\n";
    // The cast makes the subtraction a floating-point one: should memory have shrunk, the row
    // shows a negative figure where size_t would wrap around.
    text << "| after the searches | " << Megabytes(after) << " (" << Megabytes(static_cast<double>(after) - before)
         << " more) |\n";
    text << "| peak of the process | " << Megabytes(peak) << " |\n";

    std::cout << text.str();
    if (!tableFile.empty())
    {
      std::ofstream(tableFile) << text.str();
    }
    return 0;
  }
  catch (const std::exception& e)
  {
    std::cerr << "VantiroSearchBenchmark: " << e.what() << std::endl;
    return 1;
  }
}
