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

#include <httplib.h>
#include <json/value.h>
#include <json/writer.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace VantiroBenchmarks;

namespace
{
  typedef std::chrono::steady_clock Clock;

  std::string Base64Url(const unsigned char* data, size_t size)
  {
    std::string encoded(4 * ((size + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]), data, static_cast<int>(size));
    encoded.resize(length);
    while (!encoded.empty() && encoded.back() == '=')
    {
      encoded.pop_back();
    }
    for (char& c : encoded)
    {
      c = (c == '+' ? '-' : c == '/' ? '_' : c);
    }
    return encoded;
  }

  std::string Base64Url(const std::string& text)
  {
    return Base64Url(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }

  std::string Compact(const Json::Value& value)
  {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value);
  }


  /** An RSA key, its JWK and RS256 signatures. */
  class SigningKey
  {
  private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;

    std::string Parameter(const char* name) const
    {
      BIGNUM* number = nullptr;
      if (EVP_PKEY_get_bn_param(key_.get(), name, &number) != 1)
      {
        throw std::runtime_error("no RSA parameter");
      }
      std::vector<unsigned char> bytes(BN_num_bytes(number));
      BN_bn2bin(number, bytes.data());
      BN_free(number);
      return Base64Url(bytes.data(), bytes.size());
    }

  public:
    SigningKey() :
      key_(EVP_RSA_gen(2048), &EVP_PKEY_free)
    {
      if (key_ == nullptr)
      {
        throw std::runtime_error("no RSA key");
      }
    }

    Json::Value GetJwks() const
    {
      Json::Value key;
      key["kty"] = "RSA";
      key["use"] = "sig";
      key["alg"] = "RS256";
      key["kid"] = "bench-key";
      key["n"] = Parameter(OSSL_PKEY_PARAM_RSA_N);
      key["e"] = Parameter(OSSL_PKEY_PARAM_RSA_E);

      Json::Value jwks;
      jwks["keys"].append(key);
      return jwks;
    }

    std::string Sign(const Json::Value& claims) const
    {
      const std::string input = Base64Url(std::string(R"({"alg":"RS256","typ":"JWT","kid":"bench-key"})")) +
                                "." + Base64Url(Compact(claims));

      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
      size_t length = 0;
      if (EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
          EVP_DigestSignUpdate(context.get(), input.data(), input.size()) != 1 ||
          EVP_DigestSignFinal(context.get(), nullptr, &length) != 1)
      {
        throw std::runtime_error("cannot sign");
      }

      std::vector<unsigned char> signature(length);
      if (EVP_DigestSignFinal(context.get(), signature.data(), &length) != 1)
      {
        throw std::runtime_error("cannot sign");
      }
      return input + "." + Base64Url(signature.data(), length);
    }
  };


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
    const SigningKey key;

    httplib::Server provider;
    const int port = provider.bind_to_any_port("127.0.0.1");
    const std::string issuer = "http://127.0.0.1:" + std::to_string(port);

    Json::Value metadata;
    metadata["issuer"] = issuer;
    metadata["jwks_uri"] = issuer + "/jwks";
    const std::string metadataText = Compact(metadata);
    const std::string jwksText = Compact(key.GetJwks());

    provider.Get("/.well-known/openid-configuration", [&](const httplib::Request&, httplib::Response& answer) {
      answer.set_content(metadataText, "application/json");
    });
    provider.Get("/jwks", [&](const httplib::Request&, httplib::Response& answer) {
      answer.set_content(jwksText, "application/json");
    });
    std::thread listener([&provider]() { provider.listen_after_bind(); });

    BenchmarkPlugin plugin(1);

    Json::Value option;
    Json::Value& entry = option["Providers"].append(Json::objectValue);
    entry["Issuer"] = issuer;
    entry["Audience"] = "vantiro";
    entry["PermissionsClaim"] = "realm_access.roles";
    entry["RolePermissions"]["doctor"].append("view");
    entry["LabelsClaim"] = "groups";
    entry["GroupLabels"]["cardiology"].append("cardio");

    Json::Value extra;
    extra["OpenIdConnect"] = option;
    plugin.Start(Configuration_UsersAndResourceTokens, extra);

    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();

    auto claimsOf = [&](size_t n) {
      Json::Value claims;
      claims["iss"] = issuer;
      claims["aud"] = "vantiro";
      claims["sub"] = "alice";
      claims["preferred_username"] = "alice";
      claims["jti"] = "bench-" + std::to_string(n);
      claims["iat"] = Json::Int64(now);
      claims["exp"] = Json::Int64(now + 3600);
      claims["realm_access"]["roles"].append("doctor");
      claims["groups"].append("cardiology");
      return claims;
    };

    const std::string path = "/studies/" + plugin.GetChain(0).study;
    const BenchmarkPlugin::Request webServiceRequest(path, { { "token", BenchmarkPlugin::USER_TOKEN } });
    const BenchmarkPlugin::Request providerRequest(path, { { "Authorization", "Bearer " + key.Sign(claimsOf(0)) } });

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
      cold.emplace_back(new BenchmarkPlugin::Request(path, { { "Authorization", "Bearer " + key.Sign(claimsOf(i + 1)) } }));
    }
    const Clock::time_point coldStart = Clock::now();
    for (const std::unique_ptr<BenchmarkPlugin::Request>& request : cold)
    {
      refused += (plugin.Filter(*request) == 1 ? 0 : 1);
    }
    const double first = MicrosecondsPer(coldStart, Clock::now(), coldCount);

    provider.stop();
    listener.join();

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
