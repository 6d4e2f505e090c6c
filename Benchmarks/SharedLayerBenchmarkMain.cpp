/**
 * What a local miss costs when another server already put the answer in
 * Redis, side by side in one run with a local hit and with a miss that asks
 * the (loopback) web service. Needs a redis-server on 127.0.0.1.
 *
 *   VantiroSharedLayerBenchmark --redis-port N [--count N] [--vantiro-table FILE]
 */
#include "Plugin/WebService/AuthorizationWebService.h"
#include "Plugin/Caches/MemoryCache.h"
#include "Plugin/SharedLayer/SharedAnswerCache.h"
#include "Plugin/SharedLayer/SharedLayer.h"
#include "Tests/Support/TestWebService.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

using namespace VantiroPlugins;

namespace
{
  typedef std::chrono::steady_clock Clock;

  // count must not be zero: main() refuses a zero count, and the number of exchanges is then at
  // least 1 too. Half a second over 20000 lookups gives 25 µs.
  double MicrosecondsPer(Clock::time_point start, Clock::time_point end, unsigned int count)
  {
    return std::chrono::duration<double, std::micro>(end - start).count() / count;
  }

  std::string Format(double value)
  {
    char buffer[32];
    snprintf(buffer, sizeof(buffer), "%.1f", value);
    return buffer;
  }
}


// Four timed loops follow one another, and their order matters: one fills Redis, two reads it back
// with an empty local cache, the same keys are then read from that local cache, and the plain
// cache and the web service give the figures to compare with.
int main(int argc, char** argv)
{
  int redisPort = 0;
  unsigned int count = 20000;
  std::string table;

  for (int i = 1; i < argc; i++)
  {
    const std::string arg = argv[i];
    // An option given last, without its value, falls through to the unknown argument. The table
    // file is read only in the form with "=". atoi() gives 0 for text that is no number, which the
    // next check refuses.
    if (arg == "--redis-port" && i + 1 < argc) redisPort = atoi(argv[++i]);
    else if (arg == "--count" && i + 1 < argc) count = static_cast<unsigned int>(atoi(argv[++i]));
    else if (arg.compare(0, 16, "--vantiro-table=") == 0) table = arg.substr(16);
    else { std::cerr << "unknown argument " << arg << std::endl; return 2; }
  }

  if (redisPort == 0 || count == 0)
  {
    std::cerr << "usage: VantiroSharedLayerBenchmark --redis-port N [--count N] [--vantiro-table=FILE]" << std::endl;
    return 2;
  }

  Json::Value option;
  option["Url"] = "redis://127.0.0.1:" + std::to_string(redisPort);
  option["Secret"] = "benchmark-secret-0123456789";
  option["KeyPrefix"] = "bench:";

  RedisSettings settings;
  std::string reason;
  if (!RedisSettings::Parse(settings, reason, option))
  {
    std::cerr << reason << std::endl;
    return 1;
  }

  std::shared_ptr<SharedLayer> layer = std::make_shared<SharedLayer>(settings, SharedLayer::DeletionHandler());
  // Checked before any timing, so that an unreachable Redis is reported as such and not as failed
  // lookups at the end.
  if (!layer->IsUp())
  {
    std::cerr << "Redis is not reached on port " << redisPort << std::endl;
    return 1;
  }

  const std::string profile = "{\"authorized-labels\":[\"cardio\"],\"name\":\"carla\",\"permissions\":[\"view\"]}";
  // One distinct key per index, such as "user-profile|token|token-7", so that a first pass never
  // meets the same key twice. The key is built inside the timed loops of all three cache passes,
  // so each of their figures includes that cost.
  auto key = [](unsigned int i) { return "user-profile|token|token-" + std::to_string(i); };

  // "Server 1" answers every token from its web service and shares the answers
  MemoryCache::Factory localOne(count + 10);
  SharedAnswerCache::Factory sharedOne(localOne, layer, layer->GetKeyedHash(), "bench:", SharedAnswerCache::GetWallClockMilliseconds);
  std::unique_ptr<ICache> one = sharedOne.Create();
  for (unsigned int i = 0; i < count; i++)
  {
    std::string ignored;
    // Looks up before storing, as a server does. The result is not counted: whatever is found, the
    // profile is stored again.
    one->Retrieve(ignored, key(i));
    one->Store(key(i), profile, 600);
  }

  // "Server 2": each first lookup is a local miss that Redis serves
  MemoryCache::Factory localTwo(count + 10);
  // Takes the same layer, keyed hash and prefix as the first factory, so that both caches agree on
  // where an answer lies in Redis. Only the local cache is separate.
  SharedAnswerCache::Factory sharedTwo(localTwo, layer, layer->GetKeyedHash(), "bench:", SharedAnswerCache::GetWallClockMilliseconds);
  std::unique_ptr<ICache> two = sharedTwo.Create();

  unsigned int served = 0;
  std::string value;
  const Clock::time_point missStart = Clock::now();
  for (unsigned int i = 0; i < count; i++)
  {
    // Nothing was ever stored through two, so an answer here can only come through the shared
    // layer.
    served += two->Retrieve(value, key(i)) ? 1 : 0;
  }
  const Clock::time_point missEnd = Clock::now();

  const Clock::time_point hitStart = Clock::now();
  for (unsigned int i = 0; i < count; i++)
  {
    // Relies on the loop above having run over the same keys, since that is what filled the local
    // cache of two.
    served += two->Retrieve(value, key(i)) ? 1 : 0;
  }
  const Clock::time_point hitEnd = Clock::now();

  // Without the shared layer: the memory cache alone
  MemoryCache plain(count + 10);
  for (unsigned int i = 0; i < count; i++)
  {
    plain.Store(key(i), profile, 600);
  }
  const Clock::time_point plainStart = Clock::now();
  for (unsigned int i = 0; i < count; i++)
  {
    served += plain.Retrieve(value, key(i)) ? 1 : 0;
  }
  const Clock::time_point plainEnd = Clock::now();

  // A miss without Redis: one exchange with the loopback web service
  VantiroTests::TestWebService service;
  service.AddUserProfile("carla-token", "carla", { "view" }, { "cardio" });
  AuthorizationWebService webService("", "", service.GetUrl("/user/get-profile"), "", "");
  // An exchange is far slower than a cache lookup, so at most 2000 are made: a count of 20000
  // gives 2000, a count of 500 gives 500.
  const unsigned int exchanges = (count < 2000 ? count : 2000);
  const Token token(TokenType_HttpHeader, "token");
  unsigned int fetched = 0;
  const Clock::time_point webStart = Clock::now();
  for (unsigned int i = 0; i < exchanges; i++)
  {
    unsigned int validity = 0;
    IAuthorizationService::UserProfile answer;
    // Calls the web service client directly, with no cache of this program in front. The token
    // value must be the one registered above, or no profile comes back.
    fetched += webService.GetUserProfile(validity, answer, token, "carla-token") ? 1 : 0;
  }
  const Clock::time_point webEnd = Clock::now();

  layer->Stop();

  // served adds up three passes, the two over two and the one over plain: 60000 for a count of
  // 20000. One failed lookup would distort an average, so no table is printed then.
  if (served != 3 * count || fetched != exchanges)
  {
    std::cerr << "lookups failed: " << served << " of " << 3 * count << ", " << fetched << " of " << exchanges << std::endl;
    return 1;
  }

  const double hit = MicrosecondsPer(hitStart, hitEnd, count);
  const double plainHit = MicrosecondsPer(plainStart, plainEnd, count);
  const double fromRedis = MicrosecondsPer(missStart, missEnd, count);
  // Divided by exchanges and not by count, since this loop may be the shorter one.
  const double fromWeb = MicrosecondsPer(webStart, webEnd, exchanges);

  std::string text;
  text += "| Lookup of a user profile | µs each | × local hit without Redis |\n";
  text += "|---|---:|---:|\n";
  text += "| local hit, memory cache alone (no \"Redis\" option) | " + Format(plainHit) + " | 1.0 |\n";
  text += "| local hit with the shared layer | " + Format(hit) + " | " + Format(hit / plainHit) + " |\n";
  text += "| local miss served from Redis (another server stored it) | " + Format(fromRedis) + " | " + Format(fromRedis / plainHit) + " |\n";
  text += "| miss served by the web service (one exchange, loopback, kept-alive) | " + Format(fromWeb) + " | " + Format(fromWeb / plainHit) + " |\n";
  // The factor is the web service's time over that of Redis: 120 µs against 40 µs gives 3.0. A
  // figure below 1.0 means that Redis was the slower.
  text += "\n- " + std::to_string(count) + " lookups each (" + std::to_string(exchanges) + " exchanges); a miss served from Redis costs " +
    Format(fromWeb / fromRedis) + "× less than one served by the web service.\n";

  std::cout << text;
  if (!table.empty())
  {
    std::ofstream(table) << text;
  }

  return 0;
}
