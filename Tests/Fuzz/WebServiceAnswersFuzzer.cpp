/**
 * The answers of the authorization web service, served by a loopback web
 * service: any status, content type and body, for each of the six exchanges
 * (validation, profile, token creation, decoding, reading and replacing the
 * roles), straight to the web-service client or through its caching
 * decorator; and the same bodies fed to the profile reader directly.
 *
 * Validation may raise VantiroException only; every other exchange answers
 * true or false and raises nothing (its URL is configured).
 *
 * Lines: "O x" picks the exchanges (V, P, C, D, R, U; several letters run
 * several); "S n" the HTTP status (200 by default); "T type" the content
 * type; "K" goes through the caching decorator. The body after "---" is the
 * answer, and the profile reader's input.
 */

#include "Tests/Support/TestHost.h"
#include "Support/FuzzInput.h"

#include "Framework/VantiroException.h"
#include "Plugin/WebService/AuthorizationWebService.h"
#include "Plugin/WebService/CachedAuthorizationService.h"
#include "Plugin/Caches/MemoryCache.h"
#include "Tests/Support/TestWebService.h"

#include <json/reader.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

using namespace VantiroPlugins;

namespace
{
  std::unique_ptr<VantiroTests::TestWebService> service_;
  std::unique_ptr<AuthorizationWebService> direct_;
  std::unique_ptr<CachedAuthorizationService> cached_;

  std::mutex mutex_;
  VantiroTests::TestAnswer answer_;  // guarded by mutex_


  std::unique_ptr<AuthorizationWebService> CreateClient()
  {
    std::unique_ptr<AuthorizationWebService> client(new AuthorizationWebService(
      service_->GetTokenValidationUrl(), service_->GetTokenCreationBaseUrl(), service_->GetUserProfileUrl(),
      service_->GetTokenDecoderUrl(), service_->GetSettingsRolesUrl()));
    client->SetIdentifier("fuzz");
    return client;
  }


  template <typename Action>
  void MustNotRaise(Action action)
  {
    try
    {
      action();
    }
    catch (...)
    {
      abort();
    }
  }


  void Run(IAuthorizationService& service, char operation)
  {
    const Token token(TokenType_HttpHeader, "token");
    unsigned int validity = 0;

    switch (operation)
    {
      case 'V':
        try
        {
          service.IsGranted(validity, VantiroPluginHttpMethod_Get,
                            AccessedResource(AccessLevel_Study, "bbbb0001", "1.2.3.1", { "cardio" }), token, "t");
        }
        catch (const Vantiro::VantiroException&)
        {
          // The filter refuses.
        }
        catch (...)
        {
          abort();
        }
        break;

      case 'P':
        MustNotRaise([&]
        {
          IAuthorizationService::UserProfile profile;
          service.GetUserProfile(validity, profile, token, "t");
        });
        break;

      case 'C':
        MustNotRaise([&]
        {
          IAuthorizationService::CreatedToken created;
          IAuthorizationService::VantiroResource resource;
          resource.vantiroId = "bbbb0001";
          resource.level = "study";
          service.CreateToken(created, "viewer-instant-link", "id", { resource }, "", 60);
        });
        break;

      case 'D':
        MustNotRaise([&]
        {
          IAuthorizationService::DecodedToken decoded;
          service.DecodeToken(decoded, "token", "t");
        });
        break;

      case 'R':
        MustNotRaise([&]
        {
          Json::Value roles;
          service.GetSettingsRoles(roles);
        });
        break;

      case 'U':
        MustNotRaise([&]
        {
          Json::Value response;
          Json::Value roles;
          roles["roles"] = Json::objectValue;
          service.UpdateSettingsRoles(response, roles);
        });
        break;

      default:
        break;
    }
  }


  void ReadProfileDirectly(const std::string& body)
  {
    Json::Value json;
    Json::CharReaderBuilder builder;
    std::istringstream stream(body);
    std::string errors;
    if (!Json::parseFromStream(builder, stream, &json, &errors))
    {
      return;
    }

    IAuthorizationService::UserProfile profile;
    try
    {
      AuthorizationWebService::FromJson(profile, json);
    }
    catch (const Vantiro::VantiroException&)
    {
      return;  // a malformed profile
    }
    catch (...)
    {
      abort();
    }

    // What is read back is written again the same way.
    Json::Value written;
    AuthorizationWebService::ToJson(written, profile);
    IAuthorizationService::UserProfile again;
    AuthorizationWebService::FromJson(again, written);
    if (again.name != profile.name || again.permissions != profile.permissions ||
        again.authorizedLabels != profile.authorizedLabels)
    {
      abort();
    }
  }
}


extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
  VantiroTests::TestHost::Get().ResetForLongRun();  // the global context and the log

  service_.reset(new VantiroTests::TestWebService);
  service_->SetHandler("GET", "/*", [] (const VantiroTests::RecordedRequest&)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return answer_;
  });
  service_->SetHandler("POST", "/*", [] (const VantiroTests::RecordedRequest&)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return answer_;
  });
  service_->SetHandler("PUT", "/*", [] (const VantiroTests::RecordedRequest&)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return answer_;
  });

  direct_ = CreateClient();

  MemoryCache::Factory factory(2);
  cached_.reset(new CachedAuthorizationService(CreateClient(), factory));
  return 0;
}


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  VantiroTests::TestHost::Get().ForgetCalls();
  service_->ClearRequests();

  VantiroFuzz::FuzzInput input(data, size);

  VantiroTests::TestAnswer answer;
  answer.body = input.GetBody();
  std::string operations = "VP";
  bool throughCache = false;

  for (const VantiroFuzz::FuzzLine& line : input.GetLines())
  {
    switch (line.tag)
    {
      case 'O': operations = line.text.substr(0, 6); break;
      case 'S': answer.status = atoi(line.text.c_str()); break;
      case 'T': answer.contentType = line.text; break;
      case 'K': throughCache = true; break;
      default: break;
    }
  }

  // An interim status (1xx) leaves the client waiting for the real answer
  // until its timeout; the fault-injection tests cover the silent service.
  if (answer.status < 200 || answer.status > 599)
  {
    answer.status = 200;
  }

  {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = answer;
  }

  for (char operation : operations)
  {
    Run(throughCache ? static_cast<IAuthorizationService&>(*cached_) : *direct_, operation);
  }

  ReadProfileDirectly(answer.body);
  return 0;
}
