/*
 * Builds the running plug-in from a PluginOptions value and registers it with the host. The pieces
 * gather in an Authorizer::Parts: StartParsers() fills in the metrics, the hierarchy parser and
 * the permission rules, then BuildAuthorizer() adds the filter's lists, the shared layer, the web
 * service and the identity providers, and moves it all into an Authorizer. Start() publishes that
 * Authorizer before it registers the routes and the filter, so a callback finds it in place.
 * StartParsers() can also run ahead, with its result handed to Start(). Reset() withdraws the
 * running Authorizer.
 */
#include "PluginWiring.h"

#include "../Boundary/DecisionWriter.h"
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
#include "../Routes/SearchRoutes.h"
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
      // Only the validation URL decides. A decoder or creation URL alone registers its route later
      // but leaves this flag false, so it does not bring in the request filter.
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
      // The permission parser is created only where user tokens are enabled. In the last branch it
      // stays null, and the later steps that add rules test for that.
      if (!options.userProfileUrl.empty())
      {
        LOG(WARNING) << "Authorization plugin: url defined for User Profile: " << options.userProfileUrl
                     << ", user tokens validation is enabled";
        parts.userTokensEnabled = true;

        parts.permissionParser.reset(new PermissionParser(options.dicomWebRoot));
        // Dereferences the hierarchy parser, which StartParsers() has to create beforehand. The
        // rules of the configuration go in first; the ones that the plug-in adds itself follow.
        parts.permissionParser->Add(options.permissions, *parts.authorizationParser);
      }
      else if (options.hasOpenIdConnect)
      {
        // Reached only without a profile URL. When both are configured, the first branch runs and
        // leaves the same state; only the message differs.
        LOG(WARNING) << "Authorization plugin: no url defined for User Profile, user tokens are validated by the "
                     << "identity providers of \"OpenIdConnect\" only";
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


    // After the web service: the transport library is initialised by then.
    void StartIdentityProviders(Authorizer::Parts& parts, const PluginOptions& options)
    {
      if (!options.hasOpenIdConnect)
      {
        return;
      }

      // This loop only writes messages; the providers themselves are built after it, all in one
      // object.
      for (const ProviderSettings& provider : options.openIdConnect.providers)
      {
        LOG(WARNING) << "Authorization plugin: the tokens of the identity provider \"" << provider.issuer
                     << "\" for the audience \"" << provider.audience << "\" are verified by the plugin"
                     << (provider.hasIntrospection ? ", opaque tokens are introspected" : "");

        if (Vantiro::InputChecks::IsCleartextToAnotherMachine(provider.issuer))
        {
          LOG(WARNING) << "Authorization plugin: the identity provider \"" << provider.issuer
                       << "\" is reached over http:// on another machine: its keys can be altered on the way, "
                       << "use https://";
        }
      }

      // The providers get the certificate bundle and the timeout of the web service, so
      // "WebServiceCaBundle" and "WebServiceTimeout" apply to them as well.
      parts.identityProviders.reset(new IdentityProviders(options.openIdConnect,
                                                          options.transport.GetCaBundleFile(),
                                                          options.transport.GetTimeout()));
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

      // Reads the flags set by EnableResourceTokens() and EnableUserTokens(), so it has to run
      // after both. With neither set, RegisterRequestFilter() installs no filter, and access then
      // depends on the host's own authentication alone; hence the two different messages.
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
      // The list holds pointers, so the five strings are looked at in place and not copied.
      for (const std::string* url : { &options.tokenValidationUrl, &options.tokenDecoderUrl,
                                      &options.tokenCreationBaseUrl, &options.userProfileUrl,
                                      &options.settingsRolesUrl })
      {
        if (Vantiro::InputChecks::IsCleartextToAnotherMachine(*url))
        {
          // The message is given the redacted form, so the URL does not reach the log as it was
          // configured.
          cleartext.push_back(Vantiro::WebServiceParameters::RedactUrl(*url));
        }
      }

      if (!cleartext.empty())
      {
        std::string urls;
        for (const std::string& url : cleartext)
        {
          // The separator is left out before the first entry: two URLs A and B give "A, B".
          urls += (urls.empty() ? "" : ", ") + url;
        }

        LOG(WARNING) << "Authorization plugin: the web service is reached over http:// on another machine ("
                     << urls << "): tokens and answers travel unencrypted, use https://";

        // hasCredentials is also true when both options are given as empty strings; the two
        // further tests limit the warning to an account that has something to disclose.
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

      // Plain pointers, because the callbacks below must not own the parser. They stay valid when
      // parts is moved into the Authorizer: the move hands over the ownership, and the object
      // keeps its address.
      IAuthorizationParser* parser = parts.authorizationParser.get();
      Metrics* metrics = parts.metrics.get();
      parts.sharedLayer = std::make_shared<SharedLayer>(options.redis, [parser](Vantiro::ResourceType level, const std::string& id) {
        if (parser != nullptr)
        {
          parser->Invalidate(level, id);
        }
      }, metrics == nullptr ? nullptr : metrics->RegisterSharedLayer(),
      [parser](bool all, Vantiro::ResourceType level, const std::string& id) {
        // When all is true the level and the identifier are ignored, and the change counts for
        // every resource. Otherwise it concerns the one resource that they name.
        if (parser != nullptr && all)
        {
          parser->NoteLabelChangeOfAll();
        }
        else if (parser != nullptr)
        {
          parser->NoteLabelChange(level, id);
        }
      });

      // Null when user tokens are disabled, and then there is no table to add a rule to. The rule
      // guards the route that RegisterCallbacks() registers when the shared layer exists.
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
      // A null result tells BuildAuthorizationService() to use the local factory directly. The
      // test also has to precede the calls on sharedLayer below.
      if (sharedLayer.get() == nullptr)
      {
        return std::unique_ptr<ICacheFactory>();
      }

      return std::unique_ptr<ICacheFactory>(new SharedAnswerCache::Factory(
        local, sharedLayer, sharedLayer->GetKeyedHash(), sharedLayer->GetSettings().keyPrefix,
        SharedAnswerCache::GetWallClockMilliseconds, sharedLayer->GetPreviousKeyedHash()));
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

      // The web service is configured completely while this function still owns it; further down
      // it is moved into the cached service and can no longer be reached from here.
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
      // A plain pointer, null when the metrics are off. The metrics have to outlive the web
      // service.
      webService->SetMetrics(parts.metrics.get());

      // Needs parts.sharedLayer, so StartSharedLayer() has to run before this function. The
      // factory is destroyed when the function returns, so the cached service must not keep a
      // reference to it.
      std::unique_ptr<ICacheFactory> shared = MakeSharedAnswerCacheFactory(parts.sharedLayer, cacheFactory);
      std::unique_ptr<CachedAuthorizationService> cached(
        new CachedAuthorizationService(std::move(webService), shared ? *shared : cacheFactory));
      cached->SetRefusedProfileValidity(options.refusedProfileSeconds);
      // A caller that waits for an answer is given the same limit as an exchange with the web
      // service.
      cached->SetWaitTimeout(options.transport.GetTimeout());
      parts.authorizationService = std::move(cached);
    }


    // A refused registration fails the start-up: running without the checks
    // the configuration asks for would look like success to the host.
    void InvokeRegistration(VantiroPluginService service, const void* params, const std::string& what)
    {
      VantiroPluginContext* context = GetGlobalContext();

      // The host's code is carried over unchanged into the exception. By then Start() has already
      // published the Authorizer, and a failure here does not withdraw it: that is left to
      // Reset().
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
      // Tied to the scope, so the deadline ends with the call even when the callback raises. The
      // callback is a template argument because the host takes a plain function pointer, which
      // could not carry it as captured state.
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
      // The change listener depends on the validation URL alone; with user tokens only, it is not
      // registered.
      if (!options.tokenValidationUrl.empty())
      {
        VantiroPluginOnChangeCallbackParams params;
        params.callback = OnChangeCallback;
        InvokeRegistration(HostService_RegisterChangeCallback, &params, "the change listener");
      }

      if (!options.tokenDecoderUrl.empty())
      {
        // The wrappers nest from the outside in: Protect surrounds the deadline, so an exception
        // from the route has already ended the deadline when it gets there, and Audited runs
        // within the deadline.
        RegisterRestCallback("/auth/tokens/decode", Internals::Protect<WithDeadline<Internals::Audited<DecodeToken> > >);
      }

      // The profile routes: the identity providers give profiles too, and the host's own
      // "/tools/find" must not answer a label-restricted user unrestricted
      if (!options.userProfileUrl.empty() ||
          options.hasOpenIdConnect)
      {
        RegisterRestCallback("/auth/user/profile", Internals::Protect<WithDeadline<Internals::Audited<GetUserProfile> > >);
        RegisterRestCallback("/tools/find", Internals::Protect<WithDeadline<Internals::Audited<ToolsFind> > >);
        RegisterRestCallback("/tools/labels", Internals::Protect<WithDeadline<Internals::Audited<ToolsLabels> > >);
      }

      // Narrower than the condition above: with identity providers alone, the profile and "/tools"
      // routes exist but these two do not.
      if (!options.userProfileUrl.empty())
      {
        RegisterRestCallback("/auth/settings/roles", Internals::Protect<WithDeadline<AuthSettingsRoles> >);
        RegisterRestCallback("/auth/settings/permissions", Internals::Protect<WithDeadline<GetPermissionList> >);
      }

      // Goes by the layer that was really built, not by the options. This route is registered
      // without a deadline of its own and without Audited.
      if (authorizer.GetSharedLayer() != nullptr)
      {
        // Before "/auth/tokens/(.*)", which would take it otherwise
        RegisterRestCallback("/auth/tokens/cache", Internals::Protect<RevokeCachedToken>);
      }

      if (!options.tokenCreationBaseUrl.empty())
      {
        RegisterRestCallback("/auth/tokens/(.*)", Internals::Protect<WithDeadline<Internals::Audited<CreateToken> > >);
      }

      if (!options.searchRoot.empty())
      {
        // One search root gives several routes, all with the same handler. The returned container
        // lives until the loop ends, so the pointer from c_str() is valid during each
        // registration.
        for (const std::string& route : SearchPath::GetRouteExpressions(options.searchRoot))
        {
          RegisterRestCallback(route.c_str(), Internals::Protect<WithDeadline<Internals::Audited<FilteredSearch> > >);
        }
      }

      // Both monitoring routes exist only when there are metrics to report, and they run without a
      // deadline or Audited.
      if (authorizer.GetMetrics() != nullptr)
      {
        RegisterRestCallback("/auth/metrics", Internals::Protect<GetMetrics>);
        RegisterRestCallback("/auth/health", Internals::Protect<GetHealth>);
      }
    }


    void RegisterRequestFilter(const Authorizer& authorizer, const PluginOptions& options)
    {
      // With neither kind of token enabled there is nothing to check, so no filter is registered
      // and a host with "AuthenticationEnabled" = true can start.
      if (authorizer.IsResourceTokensEnabled() ||
          authorizer.IsUserTokensEnabled())
      {
        // "AuthenticationEnabled" counts as true when the host does not give it, so leaving it out
        // also ends here. The exception is raised after RegisterCallbacks() has run, and it fails
        // the start-up.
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
    std::unique_ptr<Authorizer::Parts> parts(new Authorizer::Parts);

    // Before the caches, which register with the metrics
    options.monitoring.Apply(*parts, options.hasRedis ? options.redis.secret : std::string());

    // A local that ends with this function, so the parser must not keep a reference to it.
    MemoryCache::Factory cacheFactory(cacheSize, parts->metrics.get());
    parts->authorizationParser.reset(new DefaultAuthorizationParser(cacheFactory, options.dicomWebRoot,
                                                                    parts->metrics.get(),
                                                                    options.labelsValiditySeconds));

    // These two set the flags and the permission parser that the rest of the function relies on,
    // and the second one needs the hierarchy parser created just above.
    EnableResourceTokens(*parts, options);
    EnableUserTokens(*parts, options);
    // Passes null when user tokens are disabled.
    options.monitoring.AddPermissions(parts->permissionParser.get());
    // The search routes get a rule only when there is a permission table. The expression is
    // anchored at both ends, so that the rule covers whole paths and not longer ones that merely
    // contain the search root.
    if (!options.searchRoot.empty() &&
        parts->permissionParser.get() != nullptr)
    {
      // Last, so that a rule of the configuration for the same routes comes first
      parts->permissionParser->Add("get", "^" + SearchPath::GetRouteExpression(options.searchRoot) + "$", "all|view");
    }
    LogOtherUrls(*parts, options);
    return parts;
  }


  void PluginWiring::Start(const PluginOptions& options, uint32_t cacheSize)
  {
    Start(options, StartParsers(options, cacheSize), cacheSize);
  }


  void PluginWiring::Start(const PluginOptions& options, std::unique_ptr<Authorizer::Parts> parsers, uint32_t cacheSize)
  {
    // Null means that the caller did not run StartParsers() ahead; it is made up for here, so
    // BuildAuthorizer() can rely on a non-null value.
    if (parsers == nullptr)
    {
      parsers = StartParsers(options, cacheSize);
    }

    // Published before the registrations: from then on the host may call a route or the filter,
    // and those look the Authorizer up through GetRunning().
    Authorizer::SetRunning(BuildAuthorizer(options, std::move(parsers), cacheSize));
    const Authorizer& authorizer = *Authorizer::GetRunning();

    RegisterCallbacks(authorizer, options);
    // Comes after the routes, so a refusal raised here finds them registered already.
    RegisterRequestFilter(authorizer, options);
  }


  std::unique_ptr<Authorizer> PluginWiring::BuildAuthorizer(const PluginOptions& options,
                                                            std::unique_ptr<Authorizer::Parts> parsers,
                                                            uint32_t cacheSize)
  {
    // Takes over the contents and leaves an emptied object behind in parsers. The pointer must not
    // be null, which Start() makes sure of.
    Authorizer::Parts parts(std::move(*parsers));
    // Copied here and not in StartParsers(): that function may run from the urlsRead callback,
    // before "StandardConfigurations" and the access levels have been read, and would copy
    // incomplete lists.
    parts.tokens = options.tokens;
    parts.uncheckedResources = options.uncheckedResources;
    parts.uncheckedFolders = options.uncheckedFolders;
    parts.uncheckedLevels = options.uncheckedLevels;
    parts.bodyAddressedRoutes = options.bodyAddressedRoutes;
    parts.listingRoutes = options.listingRoutes;
    parts.searchRoot = options.searchRoot;
    // Normalized here, whereas the parsers were given the root as it was configured.
    parts.dicomWebRoot = SearchPath::NormalizeRoot(options.dicomWebRoot);

    MemoryCache::Factory cacheFactory(cacheSize, parts.metrics.get());
    WarnAboutCleartextWebService(options);
    // The shared layer goes first because the web service's caches are built on it. The identity
    // providers go last because BuildAuthorizationService() initialises the transport library.
    StartSharedLayer(parts, options);
    BuildAuthorizationService(parts, options, cacheFactory);
    StartIdentityProviders(parts, options);

    return std::make_unique<Authorizer>(std::move(parts));
  }


  void PluginWiring::Reset() noexcept
  {
    // The function is noexcept, so an exception that escaped from the teardown would terminate the
    // host's process; it is dropped instead.
    try
    {
      // The shared layer stopped first, then everything it owns; its decision log writes what
      // is queued and closes its file; its metrics go last
      Authorizer::SetRunning(nullptr);
    }
    catch (...)
    {
    }
  }
}
