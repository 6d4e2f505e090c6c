/**
 * What a decision costs when an identity provider's token establishes the
 * user, side by side in one run with the same decision when the web
 * service's profile is a cache hit: warm (the token verified before and
 * kept), and cold (the first sight of a token: one RS256 signature checked,
 * no exchange). The provider is a small loopback server of this program
 * (its metadata and key set), the tokens are signed here with OpenSSL; the
 * plug-in is the real library in the stand-in host, configured as the dev
 * host plus the provider.
 *
 *   VantiroIdentityBenchmark [--count N] [--vantiro-table=FILE]
 */
#include "BenchmarkPlugin.h"
#include "LoopbackIdentityProvider.h"

#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace VantiroBenchmarks;

namespace
{
  typedef std::chrono::steady_clock Clock;

  double MicrosecondsPer(Clock::time_point start, Clock::time_point end, size_t count)
  {
    return std::chrono::duration<double, std::micro>(end - start).count() / static_cast<double>(count);
  }

  std::string Format(double value)
  {
    char buffer[32];
    snprintf(buffer, sizeof(buffer), "%.2f", value);
    return buffer;
  }

  double Median(std::vector<double> values)
  {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }

  /** count calls of the filter, µs each. */
  double TimeCalls(const BenchmarkPlugin& plugin, const BenchmarkPlugin::Request& request, size_t count,
                   size_t& refused)
  {
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < count; i++)
    {
      refused += (plugin.Filter(request) == 1 ? 0 : 1);
    }
    return MicrosecondsPer(start, Clock::now(), count);
  }
}


int main(int argc, char** argv)
{
  size_t count = 20000;
  std::string table;

  for (int i = 1; i < argc; i++)
  {
    const std::string arg = argv[i];
    if (arg == "--count" && i + 1 < argc) count = static_cast<size_t>(atoi(argv[++i]));
    else if (arg.compare(0, 16, "--vantiro-table=") == 0) table = arg.substr(16);
    else { std::cerr << "unknown argument " << arg << std::endl; return 2; }
  }

  if (count == 0)
  {
    std::cerr << "usage: VantiroIdentityBenchmark [--count N] [--vantiro-table=FILE]" << std::endl;
    return 2;
  }

  try
  {
    const LoopbackIdentityProvider provider;
    BenchmarkPlugin plugin(1);

    Json::Value extra;
    extra["OpenIdConnect"] = provider.GetOption();
    plugin.Start(Configuration_UsersAndResourceTokens, extra);

    const std::string path = "/studies/" + plugin.GetChain(0).study;
    const BenchmarkPlugin::Request webServiceRequest(path, { { "token", BenchmarkPlugin::USER_TOKEN } });
    const BenchmarkPlugin::Request providerRequest(path, { { "Authorization", "Bearer " + provider.IssueToken("warm") } });

    size_t refused = 0;
    for (int i = 0; i < 100; i++)
    {
      refused += (plugin.Filter(webServiceRequest) == 1 ? 0 : 1);
      refused += (plugin.Filter(providerRequest) == 1 ? 0 : 1);
    }

    // Rounds of both in turn, so that both meet the same moments of a shared machine
    std::vector<double> webServiceRounds, warmRounds;
    for (int round = 0; round < 7; round++)
    {
      webServiceRounds.push_back(TimeCalls(plugin, webServiceRequest, count, refused));
      warmRounds.push_back(TimeCalls(plugin, providerRequest, count, refused));
    }
    const double webService = Median(webServiceRounds);
    const double warm = Median(warmRounds);

    // Cold: each token is seen once (signed beforehand, outside the timing)
    const size_t coldCount = std::min<size_t>(count / 10 + 1, 2000);
    std::vector<std::unique_ptr<BenchmarkPlugin::Request>> cold;
    for (size_t i = 0; i < coldCount; i++)
    {
      cold.emplace_back(new BenchmarkPlugin::Request(path, { { "Authorization", "Bearer " + provider.IssueToken("cold-" + std::to_string(i)) } }));
    }
    const Clock::time_point coldStart = Clock::now();
    for (const std::unique_ptr<BenchmarkPlugin::Request>& request : cold)
    {
      refused += (plugin.Filter(*request) == 1 ? 0 : 1);
    }
    const double first = MicrosecondsPer(coldStart, Clock::now(), coldCount);

    if (refused != 0)
    {
      std::cerr << refused << " decisions refused: the benchmark measures nothing" << std::endl;
      return 1;
    }

    std::string text;
    text += "| Decision of a GET of a study (one thread) | µs each | × web-service profile hit |\n";
    text += "|---|---:|---:|\n";
    text += "| user of the web service, profile kept (warm) | " + Format(webService) + " | 1.00 |\n";
    text += "| user of the identity provider, token verified and kept (warm) | " + Format(warm) + " | " +
      Format(warm / webService) + " |\n";
    text += "| user of the identity provider, first sight of the token (one RS256 signature, no exchange) | " +
      Format(first) + " | " + Format(first / webService) + " |\n";
    text += "\n- " + std::to_string(count) + " decisions in each of 7 rounds taken in turn (median) for the warm rows, " +
      std::to_string(coldCount) + " distinct tokens for the cold row; target of the warm provider row: within 1.2 x.\n";

    std::cout << text;
    if (!table.empty())
    {
      std::ofstream(table) << text;
    }
  }
  catch (const std::exception& e)
  {
    std::cerr << e.what() << std::endl;
    return 1;
  }

  return 0;
}
