/**
 * Resident memory of the host with the plug-in, from empty caches to caches
 * that hold their 10000 entries each, then after as many requests again
 * (the caches are full and evict, so memory must stay where it was).
 * Every request is a GET of an instance never seen before with a token
 * never seen before: each one adds entries to the four caches of the
 * resource hierarchy and one user profile to the cache of the
 * authorization service. The store and the web service's profiles are
 * built before the first reading, so that only the plug-in's caches grow.
 * Prints a Markdown table on stdout.
 *
 *   VantiroMemoryBenchmark [--vantiro-table=FILE]
 */
#include "BenchmarkArguments.h"
#include "BenchmarkPlugin.h"
#include "ProcessMemory.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

using namespace VantiroBenchmarks;

namespace
{
  const size_t CACHE_ENTRIES = 10000;   // what the plug-in gives each of its caches

  std::string TokenOf(size_t index)
  {
    return "memory-token-" + std::to_string(index);
  }

  void SendFirstRequests(BenchmarkPlugin& plugin, size_t first, size_t count)
  {
    for (size_t i = first; i < first + count; i++)
    {
      if (plugin.Get("/instances/" + plugin.GetChain(i).instance, TokenOf(i)) != 1)
      {
        throw std::runtime_error("request " + std::to_string(i) + " was refused");
      }

      if (i % 256 == 0)
      {
        plugin.GetWebService().ClearRequests();   // the test service records every request
      }
    }
    plugin.GetWebService().ClearRequests();
  }
}


int main(int argc, char** argv)
{
  std::string tableFile;
  if (!ReadTableArgument(tableFile, argc, argv, "VantiroMemoryBenchmark"))
  {
    return 2;
  }

  try
  {
    BenchmarkPlugin plugin(2 * CACHE_ENTRIES);

    std::vector<std::string> tokens;
    for (size_t i = 0; i < 2 * CACHE_ENTRIES; i++)
    {
      tokens.push_back(TokenOf(i));
    }
    plugin.AddUserTokens(tokens);
    plugin.Start(Configuration_UsersAndResourceTokens);

    // One request first, so that one-time allocations (the HTTP client, thread buffers) are in
    // the empty figure; its resources are read again below, as those of every other request
    plugin.Get("/instances/" + plugin.GetChain(0).instance, BenchmarkPlugin::USER_TOKEN);

    // The stand-in host counts its REST calls per URI: the counts are read and
    // dropped before each figure, so that only the plug-in's memory is compared
    plugin.GetHost().ResetCounts();
    const size_t empty = ReadResidentBytes();

    SendFirstRequests(plugin, 0, CACHE_ENTRIES);
    const unsigned int restCalls = plugin.GetHost().GetTotalRestCount();
    plugin.GetHost().ResetCounts();
    const size_t full = ReadResidentBytes();

    SendFirstRequests(plugin, CACHE_ENTRIES, CACHE_ENTRIES);
    plugin.GetHost().ResetCounts();
    const size_t twice = ReadResidentBytes();

    // Five caches of 10000 entries: parent links, DICOM UIDs, host identifiers, labels, service answers
    const double perEntry = (static_cast<double>(full) - static_cast<double>(empty)) / (5.0 * CACHE_ENTRIES);

    std::ostringstream text;
    char line[256];
    text << "| Resident memory (host + plug-in) | resident | over empty caches |\n"
         << "|---|---:|---:|\n";
    text << "| plug-in started, caches empty | " << Megabytes(empty) << " | |\n";
    snprintf(line, sizeof(line), "| after %zu first requests (every cache holds 10000 entries) | %s | %s |\n",
             CACHE_ENTRIES, Megabytes(full).c_str(), Megabytes(static_cast<double>(full) - empty).c_str());
    text << line;
    snprintf(line, sizeof(line), "| after %zu more first requests (caches full, evicting) | %s | %s |\n",
             CACHE_ENTRIES, Megabytes(twice).c_str(), Megabytes(static_cast<double>(twice) - empty).c_str());
    text << line;
    snprintf(line, sizeof(line), "| per cache entry (5 caches × 10000) | %.0f bytes | |\n", perEntry);
    text << line;
    snprintf(line, sizeof(line), "| host REST calls per first request | %.2f | |\n",
             static_cast<double>(restCalls) / CACHE_ENTRIES);
    text << line;

    std::cout << text.str() << std::flush;
    if (!tableFile.empty())
    {
      std::ofstream file(tableFile, std::ios::binary);
      file << text.str();
    }
    return 0;
  }
  catch (const std::exception& e)
  {
    std::cerr << "VantiroMemoryBenchmark: " << e.what() << std::endl;
    return 1;
  }
}
