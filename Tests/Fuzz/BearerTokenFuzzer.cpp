/**
 * A bearer token, the whole input, through the steps that a JWS token takes
 * in the plug-in (its shape, its header and payload, the verification with
 * the provider's keys and settings, the claims -> profile mapping), with a
 * fixed key set (BearerToken/jwks.json: an RSA and an EC P-256 public key),
 * fixed settings and a fixed clock. The keys are served once by a loopback
 * web service and never read again. An input that begins with "{" is the
 * header and the payload as JSON text, one line each, then the signature
 * part: the fuzzer encodes them, so that mutations reach the JSON.
 *
 * Besides the sanitizers, the oracle: the private keys of jwks.json exist
 * nowhere (BearerToken/make-tokens.js drops them), so a token whose
 * signature passes (accepted, or refused only for its claims) must carry the
 * header and the payload of one of BearerToken/signed-tokens.txt, and its
 * verified claims must be that token's.
 */

#include "Tests/Support/TestHost.h"

#include "Plugin/Identity/ClaimMapping.h"
#include "Plugin/Identity/CompactJws.h"
#include "Plugin/Identity/JwsVerifier.h"
#include "Plugin/Identity/ProviderDocuments.h"
#include "Plugin/Identity/ProviderKeys.h"
#include "Plugin/Identity/ProviderSettings.h"
#include "Tests/Support/TestWebService.h"

#include <cjose/base64.h>
#include <cjose/util.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace VantiroPlugins;

namespace
{
  // The settings and the clock that BearerToken/make-tokens.js signed for
  const char* const ISSUER = "https://idp.fuzz.test/realms/clinic";
  const int64_t NOW = 1800000000;

  struct SignedContent
  {
    std::string header;    // decoded
    std::string payload;   // decoded
    Json::Value claims;
  };

  std::unique_ptr<VantiroTests::TestWebService> service_;
  std::unique_ptr<ProviderSettings> keySource_;   // the loopback service as the issuer of the keys
  std::unique_ptr<ProviderSettings> settings_;
  std::unique_ptr<ProviderDocuments> documents_;
  std::unique_ptr<ProviderKeys> keys_;
  std::unique_ptr<JwsVerifier> verifier_;
  std::vector<SignedContent> signed_;


  void Check(bool condition, const char* what)
  {
    if (!condition)
    {
      std::cerr << "BearerTokenFuzzer: " << what << std::endl;
      abort();
    }
  }


  std::string ReadFixture(const std::string& name)
  {
    std::ifstream file(std::string(VANTIRO_SOURCE_DIR) + "/Tests/Fuzz/BearerToken/" + name, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    Check(file.good() && !text.str().empty(), "a file of Tests/Fuzz/BearerToken cannot be read");
    return text.str();
  }


  Json::Value ParseFixture(const std::string& text)
  {
    Json::Value value;
    Check(ProviderDocuments::ParseObject(value, text.data(), text.size()), "a fixture is not a JSON object");
    return value;
  }


  bool Decode(std::string& header, std::string& payload, const std::string& token)
  {
    const size_t first = token.find('.');
    const size_t second = (first == std::string::npos ? first : token.find('.', first + 1));
    return (second != std::string::npos &&
            CompactJws::DecodeBase64Url(header, token.data(), first) &&
            CompactJws::DecodeBase64Url(payload, token.data() + first + 1, second - first - 1));
  }


  const SignedContent* FindSigned(const std::string& token)
  {
    std::string header, payload;
    if (Decode(header, payload, token))
    {
      for (const SignedContent& content : signed_)
      {
        if (content.header == header &&
            content.payload == payload)
        {
          return &content;
        }
      }
    }

    return nullptr;
  }


  std::string EncodeBase64Url(const std::string& text)
  {
    char* encoded = nullptr;
    size_t length = 0;
    cjose_err error;
    Check(cjose_base64url_encode(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &encoded, &length,
                                 &error), "base64url encoding failed");
    const std::string result(encoded, length);
    cjose_get_dealloc()(encoded);
    return result;
  }


  std::string MakeToken(const std::string& input)
  {
    if (input.empty() ||
        input[0] != '{')
    {
      return input;
    }

    const size_t first = input.find('\n');
    const size_t second = (first == std::string::npos ? first : input.find('\n', first + 1));
    if (second == std::string::npos)
    {
      return input;
    }

    return (EncodeBase64Url(input.substr(0, first)) + "." +
            EncodeBase64Url(input.substr(first + 1, second - first - 1)) + "." + input.substr(second + 1));
  }


  ProviderSettings ReadSettings(const std::string& issuer)
  {
    Json::Value option = ParseFixture(R"({
      "Audience": "vantiro",
      "PermissionsClaim": "realm_access.roles",
      "RolePermissions": { "doctor": ["view"], "admin": ["all"] },
      "LabelsClaim": "groups",
      "GroupLabels": { "cardiology": "cardio", "admins": "*" },
      "LabelPrefix": "label:" })");
    option["Issuer"] = issuer;
    return ProviderSettings::Read(option, "Fuzz");
  }
}


extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
  VantiroTests::TestHost::Get().ResetForLongRun();  // the global context and the log

  service_.reset(new VantiroTests::TestWebService);
  Json::Value metadata;
  metadata["issuer"] = service_->GetRootUrl();
  metadata["jwks_uri"] = service_->GetUrl("/jwks");
  service_->SetJsonAnswer("GET", "/.well-known/openid-configuration", metadata);
  service_->SetJsonAnswer("GET", "/jwks", ParseFixture(ReadFixture("jwks.json")));

  keySource_.reset(new ProviderSettings(ReadSettings(service_->GetRootUrl())));
  settings_.reset(new ProviderSettings(ReadSettings(ISSUER)));
  documents_.reset(new ProviderDocuments("", 10, 1024 * 1024));

  // A clock that stands still: the keys read now are never due again, nor refreshed for an unknown kid
  const ProviderKeys::Clock::time_point start = ProviderKeys::Clock::now();
  keys_.reset(new ProviderKeys(*keySource_, *documents_, [start]() { return start; }));
  std::shared_ptr<const KeySet> keys = keys_->GetKeys("");
  Check(keys.get() != nullptr && keys->GetSize() == 2, "the fixed key set was not read");
  service_->Stop();

  verifier_.reset(new JwsVerifier(*settings_, *keys_));

  std::istringstream tokens(ReadFixture("signed-tokens.txt"));
  std::string token;
  while (std::getline(tokens, token))
  {
    SignedContent content;
    Check(Decode(content.header, content.payload, token), "a signed token is not a compact JWS");
    content.claims = ParseFixture(content.payload);
    signed_.push_back(content);
  }

  return 0;
}


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string token = MakeToken(std::string(reinterpret_cast<const char*>(data), size));

  CompactJws jws;
  if (!CompactJws::HasShape(token) ||
      !CompactJws::Parse(jws, token))
  {
    return 0;
  }

  Json::Value claims;
  std::string failedCheck;
  const bool verified = verifier_->Verify(claims, failedCheck, token, jws, NOW);

  static const std::set<std::string> CLAIM_CHECKS = { "issuer", "audience", "expiry", "not yet valid" };
  if (verified ||
      CLAIM_CHECKS.count(failedCheck) == 1)
  {
    const SignedContent* content = FindSigned(token);
    Check(content != nullptr, "a token that the fixed keys never signed passed the signature check");
    Check(claims == content->claims, "the verified claims are not those that were signed");
  }
  else
  {
    Check(failedCheck == "algorithm" || failedCheck == "key" || failedCheck == "signature",
          "a refusal that names no check");
  }

  if (verified)
  {
    IAuthorizationService::UserProfile profile;
    ClaimMapping::MapClaims(profile, claims, *settings_);
  }

  return 0;
}
