#include "PluginWiring.h"

#include "../Boundary/AuditTrail.h"
#include "../WebService/AuthorizationWebService.h"
#include "../Decision/Authorizer.h"
#include "../WebService/CachedAuthorizationService.h"
#include "../Boundary/ChangeListener.h"
#include "../Audit/DecisionLog.h"
#include "../Hierarchy/DefaultAuthorizationParser.h"
#include "../Routes/LabelRoutes.h"
#include "../Caches/MemoryCache.h"
#include "../Audit/Metrics.h"
#include "../Routes/MonitoringRoutes.h"
#include "../Decision/PermissionParser.h"
#include "PluginOptions.h"
#include "../Request/RequestDeadline.h"
#include "../Boundary/RequestFilter.h"
#include "../Routes/SettingsRoutes.h"
#include "../SharedLayer/SharedAnswerCache.h"
#include "../SharedLayer/SharedLayer.h"
#include "../Routes/SharedLayerRoutes.h"
#include "../Routes/TokenRoutes.h"

#include "../../Framework/HttpClient.h"
#include "../../Framework/InputChecks.h"
#include "../../Framework/Logging.h"
#include "../../Framework/VantiroException.h"
#include "../../Framework/WebServiceParameters.h"
#include "../../PluginWrapper/PluginContext.h"
#include "../../PluginWrapper/Protect.h"

#include <list>
#include <memory>
#include <string>

namespace VantiroPlugins
{
  namespace
  {
    void EnableResourceTokens(Authorizer::Parts& parts, const PluginOptions& options)
    {
      if (!options.tokenValidationUrl.empty())
      {
        LOG(WARNING) << "Authorization plugin: url defined for Token Validation: " << options.tokenValidationUrl
                     << ", resource tokens validation is enabled";
        parts.resourceTokensEnabled = true;
      }
      else
      {
        LOG(WARNING) << "Authorization plugin: no url defined for Token Validation, resource tokens validation is disabled";
        parts.resourceTokensEnabled = false;
      }
    }


    void EnableUserTokens(Authorizer::Parts& parts, const PluginOptions& options)
    {
      if (!options.userProfileUrl.empty())
      {
        LOG(WARNING) << "Authorization plugin: url defined for User Profile: " << options.userProfileUrl
                     << ", user tokens validation is enabled";
        parts.userTokensEnabled = true;

        parts.permissionParser.reset(new PermissionParser(options.dicomWebRoot));
        parts.permissionParser->Add(options.permissions, *parts.authorizationParser);
      }
      else
      {
        LOG(WARNING) << "Authorization plugin: no url defined for User Profile, user tokens validation is disabled";
        parts.userTokensEnabled = false;
      }
    }


    void LogOtherUrls(const Authorizer::Parts& parts, const PluginOptions& options)
    {
      if (!options.tokenCreationBaseUrl.empty())
      {
        LOG(WARNING) << "Authorization plugin: base url defined for Token Creation : " << options.tokenCreationBaseUrl;
      }
      else
      {
        LOG(WARNING) << "Authorization plugin: no base url defined for Token Creation";
      }

      if (!options.settingsRolesUrl.empty())
      {
        LOG(WARNING) << "Authorization plugin: settings-roles url defined : " << options.settingsRolesUrl;
      }
      else
      {
        LOG(WARNING) << "Authorization plugin: no settings-roles url defined";
      }

      if (!parts.userTokensEnabled &&
          !parts.resourceTokensEnabled)
      {
        if (options.authenticationEnabled)
        {
          LOG(WARNING) << "Authorization plugin: No Token Validation or User Profile url defined -> "
                       << "will only be able to generate tokens.  All API routes are accessible to all registered users.";
        }
        else
        {
          LOG(WARNING) << "Authorization plugin: ----------- insecure setup ---------- No Token Validation or User Profile url defined -> "
                       << "will only be able to generate tokens.  Authentication is not enabled -> anyone will have access to all API routes.";
        }
      }
    }


    // Tokens, answers and the service account travel in clear over http://: say so
    // when they leave this machine.
    void WarnAboutCleartextWebService(const PluginOptions& options)
    {
      std::list<std::string> cleartext;
      for (const std::string* url : { &options.tokenValidationUrl, &options.tokenDecoderUrl,
                                      &options.tokenCreationBaseUrl, &options.userProfileUrl,
                                      &options.settingsRolesUrl })
      {
        if (Vantiro::InputChecks::IsCleartextToAnotherMachine(*url))
        {
          cleartext.push_back(Vantiro::WebServiceParameters::RedactUrl(*url));
        }
      }

      if (!cleartext.empty())
      {
        std::string urls;
        for (const std::string& url : cleartext)
        {
          urls += (urls.empty() ? "" : ", ") + url;
        }

        LOG(WARNING) << "Authorization plugin: the web service is reached over http:// on another machine ("
                     << urls << "): tokens and answers travel unencrypted, use https://";

        if (options.hasCredentials &&
            !options.username.empty() &&
            !options.password.empty())
        {
          LOG(WARNING) << "Authorization plugin: the web-service account \"WebServiceUsername\" "
                       << "is sent unencrypted over http:// to another machine, use https://";
        }
      }
    }


    // An unreachable Redis never stops the start-up.
    // The Authorizer that owns both stops the layer before the parser goes.
    void StartSharedLayer(Authorizer::Parts& parts, const PluginOptions& options)
    {
      if (!options.hasRedis)
      {
        return;
      }

      IAuthorizationParser* parser = parts.authorizationParser.get();
      parts.sharedLayer = std::make_shared<SharedLayer>(options.redis, [parser](Vantiro::ResourceType level, const std::string& id) {
        if (parser != nullptr)
        {
          parser->Invalidate(level, id);
        }
      });

      if (parts.permissionParser.get() != nullptr)
      {
        // Last, so that a rule of the configuration for the same route comes first
        parts.permissionParser->Add("delete", "^/auth/tokens/cache$", "admin-permissions");
      }
    }


    // With the shared layer, the cached service's caches ask Redis on a local miss.
    std::unique_ptr<ICacheFactory> MakeSharedAnswerCacheFactory(const std::shared_ptr<SharedLayer>& sharedLayer,
                                                                ICacheFactory& local)
    {
      if (sharedLayer.get() == nullptr)
      {
        return std::unique_ptr<ICacheFactory>();
      }

      return std::unique_ptr<ICacheFactory>(new SharedAnswerCache::Factory(
        local, sharedLayer, sharedLayer->GetKeyedHash(), sharedLayer->GetSettings().keyPrefix,
        SharedAnswerCache::GetWallClockMilliseconds));
    }


    void BuildAuthorizationService(Authorizer::Parts& parts, const PluginOptions& options, ICacheFactory& cacheFactory)
    {
      // The transport library is not safe to initialise lazily from concurrent
      // callbacks: do it now, before any callback is registered.
      Vantiro::HttpClient::GlobalInitialize();

      std::unique_ptr<AuthorizationWebService> webService(
        new AuthorizationWebService(options.tokenValidationUrl,
                                    options.tokenCreationBaseUrl,
                                    options.userProfileUrl,
                                    options.tokenDecoderUrl,
                                    options.settingsRolesUrl));

      if (options.hasIdentifier)
      {
        webService->SetIdentifier(options.identifier);
      }

      if (options.hasCredentials)
      {
        webService->SetCredentials(options.username, options.password);
      }

      webService->SetTransport(options.transport);

      webService->SetFailFastDuration(options.failFastSeconds);
      webService->SetMaxExchangesPerRequest(options.maxExchangesPerRequest);

      std::unique_ptr<ICacheFactory> shared = MakeSharedAnswerCacheFactory(parts.sharedLayer, cacheFactory);
      std::unique_ptr<CachedAuthorizationService> cached(
        new CachedAuthorizationService(std::move(webService), shared ? *shared : cacheFactory));
      cached->SetRefusedProfileValidity(options.refusedProfileSeconds);
      cached->SetWaitTimeout(options.transport.GetTimeout());
      parts.authorizationService = std::move(cached);
    }


    // A refused registration fails the start-up: running without the checks
    // the configuration asks for would look like success to the host.
    void InvokeRegistration(VantiroPluginService service, const void* params, const std::string& what)
    {
      VantiroPluginContext* context = GetGlobalContext();

      const VantiroPluginErrorCode code = context->InvokeService(context, service, params);
      if (code != VantiroPluginErrorCode_Success)
      {
        throw Vantiro::VantiroException(static_cast<Vantiro::ErrorCode>(code),
                                        "Authorization plugin: the host refused to register " + what, true);
      }
    }


    // All the web-service exchanges of one route call share one timeout.
    template <Internals::RestCallback Callback>
    void WithDeadline(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request)
    {
      const RequestDeadline::Scope deadline;
      Callback(output, url, request);
    }


    void RegisterRestCallback(const char* path, VantiroPluginRestCallback callback)
    {
      VantiroPluginRestCallbackParams params;
      params.pathRegularExpression = path;
      params.callback = callback;
      InvokeRegistration(HostService_RegisterRestCallback, &params, std::string("the route ") + path);
    }


    void RegisterCallbacks(const Authorizer& authorizer, const PluginOptions& options)
    {
      if (!options.tokenValidationUrl.empty())
      {
        VantiroPluginOnChangeCallbackParams params;
        params.callback = OnChangeCallback;
        InvokeRegistration(HostService_RegisterChangeCallback, &params, "the change listener");
      }

      if (!options.tokenDecoderUrl.empty())
      {
        RegisterRestCallback("/auth/tokens/decode", Internals::Protect<Internals::Audited<WithDeadline<DecodeToken> > >);
      }

      if (!options.userProfileUrl.empty())
      {
        RegisterRestCallback("/auth/user/profile", Internals::Protect<Internals::Audited<WithDeadline<GetUserProfile> > >);
        RegisterRestCallback("/tools/find", Internals::Protect<Internals::Audited<WithDeadline<ToolsFind> > >);
        RegisterRestCallback("/tools/labels", Internals::Protect<Internals::Audited<WithDeadline<ToolsLabels> > >);
        RegisterRestCallback("/auth/settings/roles", Internals::Protect<WithDeadline<AuthSettingsRoles> >);
        RegisterRestCallback("/auth/settings/permissions", Internals::Protect<WithDeadline<GetPermissionList> >);
      }

      if (authorizer.GetSharedLayer() != nullptr)
      {
        // Before "/auth/tokens/(.*)", which would take it otherwise
        RegisterRestCallback("/auth/tokens/cache", Internals::Protect<RevokeCachedToken>);
      }

      if (!options.tokenCreationBaseUrl.empty())
      {
        RegisterRestCallback("/auth/tokens/(.*)", Internals::Protect<Internals::Audited<WithDeadline<CreateToken> > >);
      }

      if (Metrics::Get() != nullptr)
      {
        RegisterRestCallback("/auth/metrics", Internals::Protect<GetMetrics>);
        RegisterRestCallback("/auth/health", Internals::Protect<GetHealth>);
      }
    }


    void RegisterRequestFilter(const Authorizer& authorizer, const PluginOptions& options)
    {
      if (authorizer.IsResourceTokensEnabled() ||
          authorizer.IsUserTokensEnabled())
      {
        if (options.authenticationEnabled)
        {
          throw Vantiro::VantiroException(
            Vantiro::ErrorCode_BadFileFormat,
            "Authorization plugin: you are using the plugin to grant access to resources or handle user permissions.  "
            "This is not compatible with \"AuthenticationEnabled\" = true", true);
        }

        LOG(WARNING) << "Authorization plugin: Registering Incoming HTTP Request Filter";

        VantiroPluginIncomingHttpRequestFilterParams params;
        params.callback = FilterHttpRequests;
        InvokeRegistration(HostService_RegisterRequestFilter, &params, "the request filter");
      }
    }
  }


  std::unique_ptr<Authorizer::Parts> PluginWiring::StartParsers(const PluginOptions& options, uint32_t cacheSize)
  {
    // Before the caches, which register with the metrics
    options.monitoring.Apply();

    std::unique_ptr<Authorizer::Parts> parts(new Authorizer::Parts);
    MemoryCache::Factory cacheFactory(cacheSize);
    parts->authorizationParser.reset(new DefaultAuthorizationParser(cacheFactory, options.dicomWebRoot));

    EnableResourceTokens(*parts, options);
    EnableUserTokens(*parts, options);
    options.monitoring.AddPermissions(parts->permissionParser.get());
    LogOtherUrls(*parts, options);
    return parts;
  }


  void PluginWiring::Start(const PluginOptions& options, uint32_t cacheSize)
  {
    Start(options, StartParsers(options, cacheSize), cacheSize);
  }


  void PluginWiring::Start(const PluginOptions& options, std::unique_ptr<Authorizer::Parts> parsers, uint32_t cacheSize)
  {
    if (parsers == nullptr)
    {
      parsers = StartParsers(options, cacheSize);
    }

    Authorizer::SetRunning(BuildAuthorizer(options, std::move(parsers), cacheSize));
    const Authorizer& authorizer = *Authorizer::GetRunning();

    RegisterCallbacks(authorizer, options);
    RegisterRequestFilter(authorizer, options);
  }


  std::unique_ptr<Authorizer> PluginWiring::BuildAuthorizer(const PluginOptions& options,
                                                            std::unique_ptr<Authorizer::Parts> parsers,
                                                            uint32_t cacheSize)
  {
    Authorizer::Parts parts(std::move(*parsers));
    parts.tokens = options.tokens;
    parts.uncheckedResources = options.uncheckedResources;
    parts.uncheckedFolders = options.uncheckedFolders;
    parts.uncheckedLevels = options.uncheckedLevels;
    parts.bodyAddressedRoutes = options.bodyAddressedRoutes;
    parts.listingRoutes = options.listingRoutes;

    MemoryCache::Factory cacheFactory(cacheSize);
    WarnAboutCleartextWebService(options);
    StartSharedLayer(parts, options);
    BuildAuthorizationService(parts, options, cacheFactory);

    return std::make_unique<Authorizer>(std::move(parts));
  }


  void PluginWiring::Reset() noexcept
  {
    try
    {
      Authorizer::SetRunning(nullptr);  // the shared layer stopped first, then everything it owns
    }
    catch (...)
    {
    }

    try
    {
      AuditTrail::SetDecisionLog(nullptr);  // what is queued written, the file closed; the metrics, still on, forget it
    }
    catch (...)
    {
    }
    Metrics::Disable();
  }
}
