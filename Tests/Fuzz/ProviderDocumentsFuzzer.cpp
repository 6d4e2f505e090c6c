/**
 * The documents of an identity provider, served by a loopback web service:
 * the input is a key set (JWKS), the provider's metadata, an introspection
 * answer and the key set's "Cache-Control" header, in turn, separated by
 * lines "---" (a missing part is empty); "{issuer}" in them stands for the
 * loopback issuer. Each input reads the keys through a new ProviderKeys,
 * introspects a token, maps the answer's claims to a profile with a sample
 * mapping, and imports the key set directly as well.
 *
 * Besides the sanitizers: no key set holds more than KeySet::MAXIMUM_KEYS
 * keys, nor a key for an HMAC algorithm or "none"; an answer taken as active
 * says so and holds the audience. The metadata may name only the loopback
 * key set: another "jwks_uri" is replaced before it is served.
 */

#include "Tests/Support/TestHost.h"

#include "Plugin/Identity/ClaimMapping.h"
#include "Plugin/Identity/KeySet.h"
#include "Plugin/Identity/ProviderDocuments.h"
#include "Plugin/Identity/ProviderKeys.h"
#include "Plugin/Identity/ProviderSettings.h"
#include "Plugin/Identity/OpaqueTokenCheck.h"
#include "Framework/Toolbox.h"
#include "Tests/Support/TestWebService.h"

#include <boost/algorithm/string/replace.hpp>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace VantiroPlugins;

namespace
{
  const int64_t NOW = 1800000000;
  const char* const JWKS_PATH = "/jwks";
  const char* const INTROSPECTION_PATH = "/introspect";

  std::unique_ptr<VantiroTests::TestWebService> service_;
  std::unique_ptr<ProviderSettings> settings_;
  std::unique_ptr<ProviderDocuments> documents_;

  std::mutex mutex_;
  VantiroTests::TestAnswer jwks_;            // guarded by mutex_
  VantiroTests::TestAnswer metadata_;        // guarded by mutex_
  VantiroTests::TestAnswer introspection_;   // guarded by mutex_


  void Check(bool condition, const char* what)
  {
    if (!condition)
    {
      std::cerr << "ProviderDocumentsFuzzer: " << what << std::endl;
      abort();
    }
  }


  std::vector<std::string> Split(const std::string& input)
  {
    static const std::string SEPARATOR = "\n---\n";

    std::vector<std::string> parts;
    size_t start = 0;
    while (parts.size() < 3)
    {
      const size_t found = input.find(SEPARATOR, start);
      if (found == std::string::npos)
      {
        break;
      }
      parts.push_back(input.substr(start, found - start));
      start = found + SEPARATOR.size();
    }
    parts.push_back(input.substr(start));
    parts.resize(4);

    for (std::string& part : parts)
    {
      boost::algorithm::replace_all(part, "{issuer}", service_->GetRootUrl());
    }
    return parts;
  }


  // The plug-in reads the key set from the metadata's "jwks_uri": only the loopback one may be served
  std::string KeepToLoopback(const std::string& metadata)
  {
    Json::Value document;
    if (!ProviderDocuments::ParseObject(document, metadata.data(), metadata.size()) ||
        !document["jwks_uri"].isString() ||
        document["jwks_uri"].asString() == service_->GetUrl(JWKS_PATH))
    {
      return metadata;
    }

    document["jwks_uri"] = service_->GetUrl(JWKS_PATH);
    std::string replaced;
    Vantiro::Toolbox::WriteFastJson(replaced, document);
    return replaced;
  }


  void CheckKeySet(const KeySet& keys)
  {
    Check(keys.GetSize() <= KeySet::MAXIMUM_KEYS, "more keys than allowed");

    static const char* const FORBIDDEN[] = { "HS256", "HS384", "HS512", "none", "" };
    for (const char* alg : FORBIDDEN)
    {
      std::vector<const cjose_jwk_t*> found;
      keys.Find(found, alg, "");
      Check(found.empty(), "a key for a symmetric algorithm or none");
    }
  }


  void Serve(const char* method, const char* path, VantiroTests::TestAnswer& answer)
  {
    service_->SetHandler(method, path, [&answer] (const VantiroTests::RecordedRequest&)
    {
      std::lock_guard<std::mutex> lock(mutex_);
      return answer;
    });
  }
}


extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
  VantiroTests::TestHost::Get().ResetForLongRun();  // the global context and the log

  service_.reset(new VantiroTests::TestWebService);
  Serve("GET", JWKS_PATH, jwks_);
  Serve("GET", "/.well-known/openid-configuration", metadata_);
  Serve("POST", INTROSPECTION_PATH, introspection_);

  Json::Value option;
  option["Issuer"] = service_->GetRootUrl();
  option["Audience"] = "vantiro";
  option["IntrospectionUrl"] = service_->GetUrl(INTROSPECTION_PATH);
  option["IntrospectionClientId"] = "plugin";
  option["IntrospectionClientSecret"] = "secret";
  option["NameClaims"].append("preferred_username");
  option["NameClaims"].append("sub");
  option["PermissionsClaim"] = "realm_access.roles";
  option["RolePermissions"]["doctor"] = "view";
  option["RolePermissions"]["admin"].append("all");
  option["LabelsClaim"] = "groups";
  option["GroupLabels"]["cardiology"] = "cardio";
  option["GroupLabels"]["admins"] = "*";
  option["LabelPrefix"] = "label:";
  settings_.reset(new ProviderSettings(ProviderSettings::Read(option, "Fuzz")));

  documents_.reset(new ProviderDocuments("", 10, 64 * 1024));
  return 0;
}


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  service_->ClearRequests();

  const std::vector<std::string> parts = Split(std::string(reinterpret_cast<const char*>(data), size));

  {
    std::lock_guard<std::mutex> lock(mutex_);
    jwks_ = VantiroTests::TestAnswer::FromText(200, parts[0], "application/json");
    if (!parts[3].empty())
    {
      jwks_.headers.push_back(std::make_pair("Cache-Control", parts[3].substr(0, parts[3].find('\n'))));
    }
    metadata_ = VantiroTests::TestAnswer::FromText(200, KeepToLoopback(parts[1]), "application/json");
    introspection_ = VantiroTests::TestAnswer::FromText(200, parts[2], "application/json");
  }

  Json::Value jwks;
  if (ProviderDocuments::ParseObject(jwks, parts[0].data(), parts[0].size()))
  {
    KeySet direct;
    KeySet::Import(direct, jwks);
    CheckKeySet(direct);
  }

  // A clock that stands still: each object reads the documents once
  const ProviderKeys::Clock::time_point start = ProviderKeys::Clock::now();
  ProviderKeys keys(*settings_, *documents_, [start]() { return start; });
  std::shared_ptr<const KeySet> served = keys.GetKeys("");
  if (served.get() != nullptr)
  {
    CheckKeySet(*served);
  }

  Json::Value claims;
  std::string failedCheck;
  OpaqueTokenCheck introspection(*settings_, *documents_, keys);
  const OpaqueTokenCheck::Answer answer = introspection.Introspect(claims, failedCheck, "opaque-token", NOW);
  if (answer == OpaqueTokenCheck::Answer_Active)
  {
    Check(claims["active"] == Json::Value(true), "an answer taken as active that does not say so");

    const Json::Value& aud = claims["aud"];
    bool holdsAudience = (aud == Json::Value("vantiro"));
    for (Json::Value::ArrayIndex i = 0; aud.isArray() && i < aud.size(); i++)
    {
      holdsAudience = holdsAudience || aud[i] == Json::Value("vantiro");
    }
    Check(holdsAudience, "an answer taken as active without the audience");
  }

  if (claims.isObject())
  {
    IAuthorizationService::UserProfile profile;
    ClaimMapping::MapClaims(profile, claims, *settings_);
  }

  return 0;
}
