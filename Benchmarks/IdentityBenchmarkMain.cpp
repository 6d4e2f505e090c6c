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
 * "--vantiro-mode=keys" measures instead the constructions that could key
 * the verified tokens (a keyed hash of one provider's token), with Google
 * Benchmark on one and on eight threads, against the one in use.
 *
 *   VantiroIdentityBenchmark [--vantiro-mode=decisions|keys] [--vantiro-count=N] [--vantiro-table=FILE]
 *                            [Google Benchmark options, keys only]
 */
#include "BenchmarkArguments.h"
#include "BenchmarkPlugin.h"
#include "LoopbackIdentityProvider.h"

#include "Plugin/Identity/VerifiedTokenCache.h"

#include <benchmark/benchmark.h>
#include <json/value.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace VantiroBenchmarks;

namespace
{
  // The steady clock does not move when the system time is adjusted, so an interval between two
  // readings cannot come out negative or stretched.
  typedef std::chrono::steady_clock Clock;

  // Divides the elapsed time by the number of calls: 50 ms over 20000 calls gives 2.5 µs. The
  // count must not be zero; main refuses a zero count, and the cold count is at least 1.
  double MicrosecondsPer(Clock::time_point start, Clock::time_point end, size_t count)
  {
    return std::chrono::duration<double, std::micro>(end - start).count() / static_cast<double>(count);
  }

  // The format must take exactly one double. The result is cut at 31 characters by the buffer,
  // which the short numbers of the tables stay under.
  std::string Format(const char* format, double value)
  {
    char buffer[32];
    snprintf(buffer, sizeof(buffer), format, value);
    return buffer;
  }

  std::string Format(double value)
  {
    return Format("%.2f", value);
  }

  // Takes its own copy, so that sorting leaves the caller's rounds in the order they were
  // measured. The list must not be empty. With an odd number of values the result is one of them
  // (index 4 of 9 rounds, index 2 of 5 samples); with an even number it is the upper of the two
  // middle ones.
  double Median(std::vector<double> values)
  {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }

  /** "median (min-max)" of ratios. */
  std::string Spread(const std::vector<double>& values)
  {
    // Ratios of 1.1, 1.1 and 1.2 print as "1.10 (1.10-1.20)".
    return Format(Median(values)) + " (" + Format(*std::min_element(values.begin(), values.end())) + "-" +
      Format(*std::max_element(values.begin(), values.end())) + ")";
  }

  /** count calls of the filter, µs each. */
  double TimeCalls(const BenchmarkPlugin& plugin, const BenchmarkPlugin::Request& request, size_t count,
                   size_t& refused)
  {
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < count; i++)
    {
      // A result of 1 counts as granted and anything else as refused. The count is added to the
      // caller's total rather than reset, so one check after the measurements covers the untimed,
      // warm and cold calls together.
      refused += (plugin.Filter(request) == 1 ? 0 : 1);
    }
    return MicrosecondsPer(start, Clock::now(), count);
  }


  // Appends a Markdown table to text and returns 0, or returns 1 with text untouched if a decision
  // was refused. It times two requests for the same study that differ in how the user is
  // established, then a series of requests with a new token in each.
  int MeasureDecisions(size_t count, std::string& text)
  {
    // Declared before the plug-in, so destroyed after it: the loopback server is still listening
    // for as long as the plug-in exists.
    const LoopbackIdentityProvider provider;
    BenchmarkPlugin plugin(1);

    Json::Value extra;
    // The provider's option carries the issuer with the port picked at run time, so it has to be
    // read from the running provider and cannot be a fixed configuration.
    extra["OpenIdConnect"] = provider.GetOption();
    plugin.Start(Configuration_UsersAndResourceTokens, extra);

    const std::string path = "/studies/" + plugin.GetChain(0).study;
    const BenchmarkPlugin::Request webServiceRequest(path, { { "token", BenchmarkPlugin::USER_TOKEN } });
    // The token is issued once and the same request is reused, so its text stays identical from
    // call to call; a token issued anew would be a first sight again.
    const BenchmarkPlugin::Request providerRequest(path, { { "Authorization", "Bearer " + provider.IssueToken("warm") } });

    // One untimed round of each first: the first timed round of the web service's ran slower
    size_t refused = 0;
    // These rounds also do the work of a first sight, the verification of the "warm" token
    // included, so that the timed rounds below find it kept.
    TimeCalls(plugin, webServiceRequest, count, refused);
    TimeCalls(plugin, providerRequest, count, refused);

    // Rounds of both in turn, so that both meet the same moments of a shared machine
    const int rounds = 9;
    std::vector<double> webServiceRounds, warmRounds, warmRatios;
    for (int round = 0; round < rounds; round++)
    {
      webServiceRounds.push_back(TimeCalls(plugin, webServiceRequest, count, refused));
      warmRounds.push_back(TimeCalls(plugin, providerRequest, count, refused));
      // The ratio is taken within a round, between neighbours in time, which cancels a slowdown
      // that hits both. With web-service rounds of 10, 20 and 10 µs and warm rounds of 11, 22 and
      // 12 µs, the ratios are 1.1, 1.1 and 1.2 and their median 1.1, whereas the medians of the
      // times, 12 and 10, would give 1.2.
      warmRatios.push_back(warmRounds.back() / webServiceRounds.back());
    }
    const double webService = Median(webServiceRounds);
    const double warm = Median(warmRounds);

    // Cold: each token is seen once (signed beforehand, outside the timing)
    const size_t coldCount = std::min<size_t>(count / 10 + 1, 2000);
    std::vector<std::unique_ptr<BenchmarkPlugin::Request>> cold;
    for (size_t i = 0; i < coldCount; i++)
    {
      // The number in the token's identifier makes the tokens differ, so that none of them can be
      // answered by the verification of an earlier one.
      cold.emplace_back(new BenchmarkPlugin::Request(path, { { "Authorization", "Bearer " + provider.IssueToken("cold-" + std::to_string(i)) } }));
    }
    const Clock::time_point coldStart = Clock::now();
    for (const std::unique_ptr<BenchmarkPlugin::Request>& request : cold)
    {
      // A single pass, unlike the warm rounds: a second one over the same tokens would no longer
      // measure a first sight.
      refused += (plugin.Filter(*request) == 1 ? 0 : 1);
    }
    const double first = MicrosecondsPer(coldStart, Clock::now(), coldCount);

    // A refused decision may end early and look fast, so even one of them discards the whole
    // result instead of printing a misleading table.
    if (refused != 0)
    {
      std::cerr << refused << " decisions refused: the benchmark measures nothing" << std::endl;
      return 1;
    }

    text += "| Decision of a GET of a study (one thread) | µs each | × web-service profile hit (range over the rounds) |\n";
    text += "|---|---:|---:|\n";
    text += "| user of the web service, profile kept (warm) | " + Format(webService) + " | 1.00 |\n";
    // The time column holds the median of the rounds, while the ratio column holds the median of
    // the per-round ratios, so dividing the printed times need not give the printed ratio exactly.
    text += "| user of the identity provider, token verified and kept (warm) | " + Format(warm) + " | " +
      Spread(warmRatios) + " |\n";
    // The cold requests have no web-service counterpart in the same round, so their average is
    // divided by the median of the web-service rounds, and no range is shown.
    text += "| user of the identity provider, first sight of the token (one RS256 signature, no exchange) | " +
      Format(first) + " | " + Format(first / webService) + " |\n";
    // The 1.2 x target is only printed for the reader; exceeding it changes neither the table nor
    // the exit status.
    text += "\n- " + std::to_string(count) + " decisions in each of " + std::to_string(rounds) +
      " rounds taken in turn for the warm rows: medians, and the range of the rounds' own ratios; " +
      std::to_string(coldCount) + " distinct tokens for the cold row; target of the warm provider row: within 1.2 x.\n";
    return 0;
  }


  // ---- the constructions of a key

  const char* const KEY_BASELINE = "sha256(secret||token)";
  // Used both to register the cases and to look up their samples when printing, so the two agree
  // on the thread count of the second pair of columns.
  const int KEY_THREADS = 8;
  // An odd number, so that the median is a sample that was really measured.
  const int KEY_SAMPLES = 5;

  /** What the constructions share: the token, the secret and what is prepared once. */
  struct KeyMaterial
  {
    std::string token;
    // Filled with random bytes for each run. The HMAC, BLAKE2 and plain SHA-256 cases use the 32
    // bytes, SipHash the first 16.
    unsigned char secret[32];
    EVP_MD* sha256 = nullptr;
    EVP_MAC* hmac = nullptr;
    EVP_MAC* blake2b = nullptr;
    EVP_MAC* blake2s = nullptr;
    EVP_MAC* siphash = nullptr;
    EVP_MAC_CTX* keyedHmac = nullptr;      // only read (duplicated) once made
    EVP_MAC_CTX* keyedBlake2b = nullptr;
    EVP_MAC_CTX* keyedBlake2s = nullptr;
    EVP_MAC_CTX* keyedSiphash = nullptr;
    std::unique_ptr<VantiroPlugins::VerifiedTokenCache> cache;

    explicit KeyMaterial(const std::string& t) :
      token(t)
    {
      // The algorithms are fetched here once, so that the timed loops that use them do not pay for
      // the lookup. The chain stops at the first failure, and a missing algorithm ends the whole
      // measurement rather than dropping one row.
      if (RAND_bytes(secret, sizeof(secret)) != 1 ||
          (sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr)) == nullptr ||
          (hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr)) == nullptr ||
          (blake2b = EVP_MAC_fetch(nullptr, "BLAKE2BMAC", nullptr)) == nullptr ||
          (blake2s = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr)) == nullptr ||
          (siphash = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr)) == nullptr)
      {
        throw std::runtime_error("OpenSSL lacks a construction");
      }

      keyedHmac = MakeKeyed(hmac, true, sizeof(secret));
      keyedBlake2b = MakeKeyed(blake2b, false, sizeof(secret));
      keyedBlake2s = MakeKeyed(blake2s, false, sizeof(secret));
      // SipHash takes a key of 128 bits, hence 16 bytes instead of the full secret.
      keyedSiphash = MakeKeyed(siphash, false, 16);
      cache.reset(new VantiroPlugins::VerifiedTokenCache(16));
    }

    ~KeyMaterial()
    {
      // Released in the reverse order of their creation, contexts before the algorithms they were
      // made from. The cache goes afterwards, with its own pointer.
      EVP_MAC_CTX_free(keyedSiphash);
      EVP_MAC_CTX_free(keyedBlake2s);
      EVP_MAC_CTX_free(keyedBlake2b);
      EVP_MAC_CTX_free(keyedHmac);
      EVP_MAC_free(siphash);
      EVP_MAC_free(blake2s);
      EVP_MAC_free(blake2b);
      EVP_MAC_free(hmac);
      EVP_MD_free(sha256);
    }

    // The members are raw owning pointers: a copy would free the same OpenSSL objects a second
    // time.
    KeyMaterial(const KeyMaterial&) = delete;
    KeyMaterial& operator=(const KeyMaterial&) = delete;

    /** HMAC with SHA-256, or another MAC of its longest output (BLAKE2: 32 bytes of 64 or 32;
     *  SipHash-2-4: 16), keyed with keySize bytes of the secret. */
    EVP_MAC_CTX* MakeKeyed(EVP_MAC* mac, bool isHmac, size_t keySize)
    {
      // The caller owns the context returned. On failure it is freed here before the exception,
      // which also holds for a null one, since freeing null does nothing.
      EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
      char digest[] = "SHA256";
      // The key size also selects the output size: a 16-byte key marks SipHash with its 16-byte
      // result, and the other callers get 32. HMAC ignores this value, as its length follows from
      // the digest.
      size_t size = (keySize == 16 ? 16 : 32);
      // The parameters hold pointers to digest and size, not copies, so both variables must live
      // until EVP_MAC_init has read them. The length of 0 makes OpenSSL measure the string itself.
      OSSL_PARAM parameters[] = {
        isHmac ? OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0) :
                 OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_end()
      };
      if (context == nullptr ||
          EVP_MAC_init(context, secret, keySize, parameters) != 1)
      {
        EVP_MAC_CTX_free(context);
        throw std::runtime_error("OpenSSL refuses a MAC");
      }
      return context;
    }

    const unsigned char* GetBytes() const { return reinterpret_cast<const unsigned char*>(token.data()); }
  };

  // The benchmark functions receive nothing but their State, so they reach the shared material
  // through this pointer. MeasureKeys sets it before the run and clears it after the table is
  // printed, since Print reads the token's size from it too.
  KeyMaterial* keys_ = nullptr;


  // Feeds the token to a context that is already keyed and takes the result. A null context gives
  // false, which lets callers pass on a failed duplication unchecked. The context is used up
  // afterwards: the callers either discard it or start it again.
  bool Finish(EVP_MAC_CTX* context, unsigned char (&digest)[EVP_MAX_MD_SIZE])
  {
    size_t size = 0;
    return (context != nullptr &&
            EVP_MAC_update(context, keys_->GetBytes(), keys_->token.size()) == 1 &&
            EVP_MAC_final(context, digest, &size, sizeof(digest)) == 1);
  }


  /** The construction kept before: SHA-256 over the secret then the token, a digest context per call. */
  void KeySha256(benchmark::State& state)
  {
    bool ok = true;
    for (auto _ : state)
    {
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int size = 0;
      // The flag is gathered with &= and tested after the loop, so one failed call marks the case
      // as failed while the loop itself carries no early exit. The other cases follow the same
      // pattern.
      ok &= (context != nullptr &&
             EVP_DigestInit_ex(context.get(), keys_->sha256, nullptr) == 1 &&
             EVP_DigestUpdate(context.get(), keys_->secret, sizeof(keys_->secret)) == 1 &&
             EVP_DigestUpdate(context.get(), keys_->token.data(), keys_->token.size()) == 1 &&
             EVP_DigestFinal_ex(context.get(), digest, &size) == 1);
      // Keeps the compiler from dropping the computation, as nothing else reads the digest.
      benchmark::DoNotOptimize(digest);
    }
    if (!ok) state.SkipWithError("failed");
  }


  void KeyHmacOneShot(benchmark::State& state)
  {
    bool ok = true;
    for (auto _ : state)
    {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int size = 0;
      // The one-shot call sets up and releases its state internally, so this case shows what that
      // convenience costs against the contexts prepared below.
      ok &= (HMAC(EVP_sha256(), keys_->secret, sizeof(keys_->secret), keys_->GetBytes(), keys_->token.size(),
                  digest, &size) != nullptr);
      benchmark::DoNotOptimize(digest);
    }
    if (!ok) state.SkipWithError("failed");
  }


  /** The MAC fetched once, a context made and keyed per call. */
  void KeyHmacNewContext(benchmark::State& state)
  {
    bool ok = true;
    char name[] = "SHA256";
    for (auto _ : state)
    {
      std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> context(EVP_MAC_CTX_new(keys_->hmac), &EVP_MAC_CTX_free);
      const OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name, 0), OSSL_PARAM_construct_end()
      };
      unsigned char digest[EVP_MAX_MD_SIZE];
      // The key is set up inside the loop, on purpose: the difference from the duplicated case is
      // the price of keying for each token.
      ok &= (context != nullptr &&
             EVP_MAC_init(context.get(), keys_->secret, sizeof(keys_->secret), parameters) == 1 &&
             Finish(context.get(), digest));
      benchmark::DoNotOptimize(digest);
    }
    if (!ok) state.SkipWithError("failed");
  }


  /** The keyed context duplicated per call. */
  void KeyDuplicated(benchmark::State& state, EVP_MAC_CTX* const KeyMaterial::* keyed)
  {
    bool ok = true;
    for (auto _ : state)
    {
      // The shared context is only the source of the copy, so several threads can duplicate it at
      // once while each of them updates and finishes its own.
      std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> context(EVP_MAC_CTX_dup(keys_->*keyed), &EVP_MAC_CTX_free);
      unsigned char digest[EVP_MAX_MD_SIZE];
      ok &= Finish(context.get(), digest);
      benchmark::DoNotOptimize(digest);
    }
    if (!ok) state.SkipWithError("failed");
  }


  /** One context per thread (duplicated once), started again without the key per call. */
  void KeyPerThread(benchmark::State& state, EVP_MAC_CTX* const KeyMaterial::* keyed)
  {
    // Google Benchmark runs this function once in each thread, so a context made before the loop
    // belongs to one thread, and its duplication stays outside the timing.
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> context(EVP_MAC_CTX_dup(keys_->*keyed), &EVP_MAC_CTX_free);
    bool ok = (context != nullptr);
    for (auto _ : state)
    {
      unsigned char digest[EVP_MAX_MD_SIZE];
      // A null key means that the key already in the context is kept and only the running state is
      // reset, which is needed because the previous iteration finished it.
      ok &= (EVP_MAC_init(context.get(), nullptr, 0, nullptr) == 1 &&
             Finish(context.get(), digest));
      benchmark::DoNotOptimize(digest);
    }
    if (!ok) state.SkipWithError("failed");
  }


  /** The verified tokens' own. */
  void KeyInUse(benchmark::State& state)
  {
    for (auto _ : state)
    {
      // The cache is shared by the threads of the case, so the figure for 8 threads includes
      // whatever they cost each other inside GetKey.
      benchmark::DoNotOptimize(keys_->cache->GetKey(keys_->token));
    }
  }


  /** Keeps each case's samples (wall time per key over all threads) and prints them side by side. */
  class KeyTable : public benchmark::ConsoleReporter
  {
  private:
    // A list, because it fixes the order of the printed rows to that of registration; samples
    // arrive in another order and the maps sort by name.
    std::vector<std::pair<std::string, std::string>> rows_;   // name, description
    // Keyed by name and thread count, so the runs on 1 and on 8 threads of one case stay apart.
    std::map<std::pair<std::string, int64_t>, std::vector<double>> samples_;
    // Keyed by name alone: a failure on either thread count replaces the whole row by its message.
    std::map<std::string, std::string> errors_;

    // Builds two table columns, the time and its ratio to the baseline at the same thread count.
    // Samples of 480, 500 and 530 ns against a baseline median of 400 give "500 (480-530) | 1.25
    // |".
    std::string Cell(const std::string& name, int64_t threads) const
    {
      auto found = samples_.find(std::make_pair(name, threads));
      auto base = samples_.find(std::make_pair(std::string(KEY_BASELINE), threads));
      if (found == samples_.end() || found->second.empty())
      {
        // Two empty columns keep the row aligned when a case has not run, for example because a
        // filter on the command line left it out.
        return "| |";
      }

      const std::vector<double>& s = found->second;
      std::string cell = Format("%.0f", Median(s)) + " (" + Format("%.0f", *std::min_element(s.begin(), s.end())) +
        "-" + Format("%.0f", *std::max_element(s.begin(), s.end())) + ") | ";
      // Without baseline samples the ratio column stays empty, and the time is still shown.
      if (base != samples_.end() && !base->second.empty())
      {
        cell += Format(Median(s) / Median(base->second));
      }
      return cell + " |";
    }

  public:
    KeyTable()
    {
      // The progress report goes to the error stream, which leaves the standard output to the
      // finished table that main prints.
      SetOutputStream(&std::cerr);
      SetErrorStream(&std::cerr);
    }

    void Describe(const std::string& name, const std::string& description)
    {
      rows_.push_back(std::make_pair(name, description));
    }

    void ReportRuns(const std::vector<Run>& reports) override
    {
      for (const Run& run : reports)
      {
        // With repetitions, Google Benchmark also reports aggregates such as the mean. They are
        // skipped, since they would be counted as further samples; the table computes its own
        // median and range.
        if (run.run_type != Run::RT_Iteration)
        {
          continue;
        }
        if (run.error_occurred)
        {
          errors_[run.run_name.function_name] = run.error_message;
        }
        else if (run.iterations > 0)
        {
          // Seconds to nanoseconds per key: 0.5 s over 1000000 iterations is 500 ns. Runs without
          // iterations are left out, which avoids a division by zero.
          samples_[std::make_pair(run.run_name.function_name, run.threads)].push_back(
            run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations));
        }
      }
      ConsoleReporter::ReportRuns(reports);
    }

    std::string Print() const
    {
      std::string text = "| Key of a " + std::to_string(keys_->token.size()) + "-byte token | " +
        "1 thread: ns per key (range) | × " + KEY_BASELINE + " | " + std::to_string(KEY_THREADS) +
        " threads: ns per key, wall (range) | × " + KEY_BASELINE + " |\n|---|---:|---:|---:|---:|\n";
      for (const std::pair<std::string, std::string>& row : rows_)
      {
        auto error = errors_.find(row.first);
        // The failure text fills the first column and leaves three empty ones, so the row has the
        // same five columns as the others.
        text += "| " + row.second + " | " + (error != errors_.end() ? "failed: " + error->second + " | | | |" :
                                              Cell(row.first, 1) + " " + Cell(row.first, KEY_THREADS)) + "\n";
      }
      return text + "\n- " + std::to_string(KEY_SAMPLES) + " samples of each, taken in a random order (Google "
        "Benchmark's interleaving when asked): medians, and the range of the samples.\n";
    }
  };


  // Registers the cases, runs them and overwrites text with the table. The order matters: the
  // material has to exist and keys_ to point to it before the run, and the samples have to be in
  // before Print.
  int MeasureKeys(std::string& text)
  {
    // Serves here to sign a token of realistic size and form; no plug-in is started.
    const LoopbackIdentityProvider provider;
    KeyMaterial material(provider.IssueToken("keys"));
    keys_ = &material;

    KeyTable table;
    // Registers a case under the very name by which the table later looks up its samples. Real
    // time is used, as the CPU time of 8 threads would hide waiting between them.
    auto add = [&table](const std::string& name, const std::string& description,
                        const std::function<void(benchmark::State&)>& function) {
      table.Describe(name, description);
      benchmark::RegisterBenchmark(name.c_str(), function)->UseRealTime()->Repetitions(KEY_SAMPLES)
        ->Threads(1)->Threads(KEY_THREADS);
    };

    // Must be registered under KEY_BASELINE, because the ratio columns divide by the samples found
    // under that name.
    add(KEY_BASELINE, "SHA-256 over the secret then the token (the construction before), a digest context per call",
        KeySha256);
    add("hmac/one_shot", "HMAC-SHA256, OpenSSL's one-shot HMAC()", KeyHmacOneShot);
    add("hmac/new_context", "HMAC-SHA256, EVP_MAC fetched once, a context made and keyed per call",
        KeyHmacNewContext);
    add("hmac/dup", "HMAC-SHA256, EVP_MAC keyed once, the context duplicated per call (EVP_MAC_CTX_dup)",
        [](benchmark::State& state) { KeyDuplicated(state, &KeyMaterial::keyedHmac); });
    add("hmac/per_thread", "HMAC-SHA256, EVP_MAC keyed once, a context per thread started again without the key",
        [](benchmark::State& state) { KeyPerThread(state, &KeyMaterial::keyedHmac); });
    add("blake2b/dup", "BLAKE2BMAC (32 bytes), keyed once, duplicated per call",
        [](benchmark::State& state) { KeyDuplicated(state, &KeyMaterial::keyedBlake2b); });
    add("blake2b/per_thread", "BLAKE2BMAC (32 bytes), keyed once, a context per thread",
        [](benchmark::State& state) { KeyPerThread(state, &KeyMaterial::keyedBlake2b); });
    add("blake2s/dup", "BLAKE2SMAC (32 bytes), keyed once, duplicated per call",
        [](benchmark::State& state) { KeyDuplicated(state, &KeyMaterial::keyedBlake2s); });
    add("blake2s/per_thread", "BLAKE2SMAC (32 bytes), keyed once, a context per thread",
        [](benchmark::State& state) { KeyPerThread(state, &KeyMaterial::keyedBlake2s); });
    add("siphash/dup", "SipHash-2-4 (16 bytes, a 128-bit key), keyed once, duplicated per call",
        [](benchmark::State& state) { KeyDuplicated(state, &KeyMaterial::keyedSiphash); });
    add("siphash/per_thread", "SipHash-2-4 (16 bytes, a 128-bit key), keyed once, a context per thread",
        [](benchmark::State& state) { KeyPerThread(state, &KeyMaterial::keyedSiphash); });
    add("in_use", "in use: VerifiedTokenCache::GetKey (HMAC-SHA256, a context per thread's stripe)", KeyInUse);

    benchmark::RunSpecifiedBenchmarks(&table);
    text = table.Print();
    keys_ = nullptr;
    return 0;
  }
}


// Exits with 0 after a complete measurement, 1 if it failed or threw, and 2 for arguments it does
// not accept.
int main(int argc, char** argv)
{
  std::string mode = "decisions";
  std::string countText = "20000";
  std::string table;

  if (!InitializeBenchmarks(argc, argv, { { "--vantiro-mode=", &mode },
                                          { "--vantiro-count=", &countText },
                                          { "--vantiro-table=", &table } }))
  {
    return 2;
  }

  // Text that does not start with a number gives 0, which the check below turns into the usage
  // message. The count has no effect on the keys mode, but is checked there as well.
  const size_t count = static_cast<size_t>(atoi(countText.c_str()));
  if (count == 0 ||
      (mode != "decisions" && mode != "keys"))
  {
    std::cerr << "usage: VantiroIdentityBenchmark [--vantiro-mode=decisions|keys] [--vantiro-count=N] "
              << "[--vantiro-table=FILE]" << std::endl;
    return 2;
  }

  try
  {
    std::string text;
    const int status = (mode == "keys" ? MeasureKeys(text) : MeasureDecisions(count, text));
    if (status != 0)
    {
      return status;
    }

    std::cout << text;
    if (!table.empty())
    {
      // Written only after a successful measurement, with the same text as the standard output, so
      // a failed run leaves an earlier table in place.
      std::ofstream(table) << text;
    }
  }
  catch (const std::exception& e)
  {
    std::cerr << e.what() << std::endl;
    return 1;
  }

  benchmark::Shutdown();
  return 0;
}
