#include "LoopbackIdentityProvider.h"

#include <json/writer.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <chrono>
#include <stdexcept>
#include <vector>

namespace VantiroBenchmarks
{
  namespace
  {
    // Base64 writes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a
    // terminating zero, hence the extra byte. Padding is then removed and two characters replaced:
    // the byte 0xFF becomes "/w==" and ends as "_w".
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
      // An empty indentation puts the JSON on one line, without padding between its elements.
      writer["indentation"] = "";
      return Json::writeString(writer, value);
    }

    std::string Parameter(EVP_PKEY* key, const char* name)
    {
      // Must start as null, so that OpenSSL allocates the number; it is then freed here.
      BIGNUM* number = nullptr;
      if (EVP_PKEY_get_bn_param(key, name, &number) != 1)
      {
        throw std::runtime_error("no RSA parameter");
      }
      // The big-endian bytes without leading zeros, as a JWK expects: the exponent 65537 is 01 00
      // 01 and becomes "AQAB".
      std::vector<unsigned char> bytes(BN_num_bytes(number));
      BN_bn2bin(number, bytes.data());
      BN_free(number);
      return Base64Url(bytes.data(), bytes.size());
    }
  }


  LoopbackIdentityProvider::LoopbackIdentityProvider() :
    key_(EVP_RSA_gen(2048), &EVP_PKEY_free)
  {
    if (key_ == nullptr)
    {
      throw std::runtime_error("no RSA key");
    }

    // Binding comes before listening because the port is chosen by the system and the issuer
    // address must contain it.
    const int port = server_.bind_to_any_port("127.0.0.1");
    if (port <= 0)
    {
      throw std::runtime_error("the identity provider cannot bind 127.0.0.1");
    }
    issuer_ = "http://127.0.0.1:" + std::to_string(port);

    Json::Value metadata;
    metadata["issuer"] = issuer_;
    metadata["jwks_uri"] = issuer_ + "/jwks";
    metadata_ = Compact(metadata);

    Json::Value jwk;
    jwk["kty"] = "RSA";
    jwk["use"] = "sig";
    jwk["alg"] = "RS256";
    // The same identifier stands in the header written by Sign; a verifier picks the key by it, so
    // the two must change together.
    jwk["kid"] = "bench-key";
    jwk["n"] = Parameter(key_.get(), OSSL_PKEY_PARAM_RSA_N);
    jwk["e"] = Parameter(key_.get(), OSSL_PKEY_PARAM_RSA_E);
    Json::Value jwks;
    jwks["keys"].append(jwk);
    jwks_ = Compact(jwks);

    server_.Get("/.well-known/openid-configuration", [this](const httplib::Request&, httplib::Response& answer) {
      answer.set_content(metadata_, "application/json");
    });
    server_.Get("/jwks", [this](const httplib::Request&, httplib::Response& answer) {
      answer.set_content(jwks_, "application/json");
    });
    listener_ = std::thread([this]() { server_.listen_after_bind(); });
  }


  LoopbackIdentityProvider::~LoopbackIdentityProvider()
  {
    // Stopping makes the listening call return; without it the join would wait forever.
    server_.stop();
    if (listener_.joinable())
    {
      listener_.join();
    }
  }


  // The audience, claim paths, role and group here mirror what IssueToken writes: "doctor" under
  // realm_access.roles gives "view", and "cardiology" under groups gives "cardio".
  Json::Value LoopbackIdentityProvider::GetOption() const
  {
    Json::Value provider;
    provider["Issuer"] = issuer_;
    provider["Audience"] = "vantiro";
    provider["PermissionsClaim"] = "realm_access.roles";
    provider["RolePermissions"]["doctor"].append("view");
    provider["LabelsClaim"] = "groups";
    provider["GroupLabels"]["cardiology"].append("cardio");

    Json::Value option;
    option["Providers"].append(provider);
    return option;
  }


  std::string LoopbackIdentityProvider::Sign(const Json::Value& claims) const
  {
    const std::string input = Base64Url(std::string(R"({"alg":"RS256","typ":"JWT","kid":"bench-key"})")) +
                              "." + Base64Url(Compact(claims));

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t length = 0;
    if (context == nullptr ||
        EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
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


  // The tokens are alike but for jti and the issue time, so a distinct jti yields a distinct
  // token. Each expires 3600 seconds after it is issued.
  std::string LoopbackIdentityProvider::IssueToken(const std::string& jti) const
  {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();

    Json::Value claims;
    claims["iss"] = issuer_;
    claims["aud"] = "vantiro";
    claims["sub"] = "alice";
    claims["preferred_username"] = "alice";
    claims["jti"] = jti;
    claims["iat"] = Json::Int64(now);
    claims["exp"] = Json::Int64(now + 3600);
    claims["realm_access"]["roles"].append("doctor");
    claims["groups"].append("cardiology");
    return Sign(claims);
  }
}
