/*
 * Turns the parsed options into a working plug-in and takes it down again. Start() builds the
 * parsers unless StartParsers() has already done so, copies the option lists into the globals,
 * starts the optional shared layer, builds the web-service client behind its cache, and only then
 * registers callbacks with the host. The order matters because later steps read globals that
 * earlier ones fill: the two token flags, for instance, decide whether the request filter is
 * registered. Reset() stops the shared layer before it releases the objects.
 */
#include "PluginWiring.h"

#include "AuditTrail.h"
#include "AuthorizationWebService.h"
#include "CachedAuthorizationService.h"
#include "ChangeListener.h"
#include "DecisionLog.h"
#include "DefaultAuthorizationParser.h"
#include "LabelRoutes.h"
#include "MemoryCache.h"
#include "Metrics.h"
#include "MonitoringRoutes.h"
#include "PermissionParser.h"
#include "PluginOptions.h"
#include "PluginState.h"
#include "RequestDeadline.h"
#include "RequestFilter.h"
#include "SettingsRoutes.h"
#include "SharedAnswerCache.h"
#include "SharedLayer.h"
#include "SharedLayerRoutes.h"
#include "TokenRoutes.h"

#include "../Framework/HttpClient.h"
#include "../Framework/InputChecks.h"
#include "../Framework/Logging.h"
#include "../Framework/VantiroException.h"
#include "../Framework/WebServiceParameters.h"
#include "../PluginWrapper/PluginContext.h"
#include "../PluginWrapper/Protect.h"

#include <list>
#include <memory>
#include <string>

namespace VantiroPlugins
{
  namespace
  {
    // The flag set here is read by LogOtherUrls() and RegisterRequestFilter(), so this has to run
    // before both.
    void EnableResourceTokens(const PluginOptions& options)
    {
      if (!options.tokenValidationUrl.empty())
      {
        LOG(WARNING) << "Authorization plugin: url defined for Token Validation: " << options.tokenValidationUrl
                     << ", resource tokens validation is enabled";
        resourceTokensEnabled_ = true;
      }
      else
      {
        LOG(WARNING) << "Authorization plugin: no url defined for Token Validation, resource tokens validation is disabled";
        resourceTokensEnabled_ = false;
      }
    }


    // Needs authorizationParser_ to exist already, because it is dereferenced when the configured
    // permissions are added. Without a user-profile URL no permission parser is created, so
    // permissionParser_ stays null on a first start and StartSharedLayer() has to test for that.
    void EnableUserTokens(const PluginOptions& options)
    {
      if (!options.userProfileUrl.empty())
      {
        LOG(WARNING) << "Authorization plugin: url defined for User Profile: " << options.userProfileUrl
                     << ", user tokens validation is enabled";
        userTokensEnabled_ = true;

        permissionParser_.reset(new PermissionParser(options.dicomWebRoot));
        permissionParser_->Add(options.permissions, *authorizationParser_);
      }
      else
      {
        LOG(WARNING) << "Authorization plugin: no url defined for User Profile, user tokens validation is disabled";
        userTokensEnabled_ = false;
      }
    }


    void LogOtherUrls(const PluginOptions& options)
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

      // Both flags must be final by now, which is why StartParsers() calls this after the two
      // Enable functions. With both false, no request filter will be registered, so the message
      // depends only on whether authentication is enabled.
      if (!userTokensEnabled_ &&
          !resourceTokensEnabled_)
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
      // A further web-service URL in the options has to be listed here too, or it gets no warning.
      // The list holds pointers, which spares copying the strings.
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
          // The separator goes in front of each URL except the first: for A and B the text grows
          // from empty to "A" and then to "A, B".
          urls += (urls.empty() ? "" : ", ") + url;
        }

        LOG(WARNING) << "Authorization plugin: the web service is reached over http:// on another machine ("
                     << urls << "): tokens and answers travel unencrypted, use https://";

        // Reached only when at least one URL is in clear; an account with an empty name or
        // password gives no second warning.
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
    void StartSharedLayer(const PluginOptions& options)
    {
      if (!options.hasRedis)
      {
        return;
      }

      // The lambda captures nothing and looks up the global parser at each call, so a notice that
      // arrives without a parser is ignored. The layer must be stopped before the parser is
      // destroyed, and Reset() keeps that order.
      sharedLayer_ = std::make_shared<SharedLayer>(options.redis, [](Vantiro::ResourceType level, const std::string& id) {
        if (authorizationParser_ != nullptr)
        {
          authorizationParser_->Invalidate(level, id);
        }
      });

      // Null when user tokens are disabled; there is then no rule list to extend. The rule covers
      // the "/auth/tokens/cache" route that RegisterCallbacks() offers when the shared layer
      // exists.
      if (permissionParser_.get() != nullptr)
      {
        // Last, so that a rule of the configuration for the same route comes first
        permissionParser_->Add("delete", "^/auth/tokens/cache$", "admin-permissions");
      }
    }


    // With the shared layer, the cached service's caches ask Redis on a local miss.
    std::unique_ptr<ICacheFactory> MakeSharedAnswerCacheFactory(ICacheFactory& local)
    {
      // A null result tells the caller to use its own local factory.
      if (sharedLayer_.get() == nullptr)
      {
        return std::unique_ptr<ICacheFactory>();
      }

      // The new factory receives local by reference, so the caller must keep local alive for as
      // long as it uses the result.
      return std::unique_ptr<ICacheFactory>(new SharedAnswerCache::Factory(
        local, sharedLayer_, sharedLayer_->GetKeyedHash(), sharedLayer_->GetSettings().keyPrefix,
        SharedAnswerCache::GetWallClockMilliseconds));
    }


    // Works from the inside out: the web client is configured completely, then moved into the
    // caching wrapper, and the wrapper is published once its own settings are made.
    void BuildAuthorizationService(const PluginOptions& options, ICacheFactory& cacheFactory, uint32_t cacheSize)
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

      std::unique_ptr<ICacheFactory> shared = MakeSharedAnswerCacheFactory(cacheFactory);
      // After the move webService is null, so the client's settings have to be made above this
      // point. The chosen factory lives no longer than this start-up: shared is destroyed when the
      // function returns, and cacheFactory is a local of Start().
      std::unique_ptr<CachedAuthorizationService> cached(
        new CachedAuthorizationService(std::move(webService), shared ? *shared : cacheFactory, cacheSize));
      cached->SetRefusedProfileValidity(options.refusedProfileSeconds);
      // Taken from the transport's timeout, so one option governs both limits.
      cached->SetWaitTimeout(options.transport.GetTimeout());
      // Published last, so an exception in an earlier step leaves the global unchanged.
      authorizationService_ = std::move(cached);
    }


    // A refused registration fails the start-up: running without the checks
    // the configuration asks for would look like success to the host.
    void InvokeRegistration(VantiroPluginService service, const void* params, const std::string& what)
    {
      VantiroPluginContext* context = GetGlobalContext();

      // The parameters travel as an untyped pointer, so the compiler cannot check that the
      // structure belongs to the service; each caller has to pair them correctly.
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
      // Must be a named object: a temporary would be destroyed at the end of this statement,
      // before the callback runs. The scope closes on a normal return and on an exception alike.
      // Taking the callback as a template argument makes each wrapped route a plain function,
      // which can itself be an argument of Audited or Protect.
      const RequestDeadline::Scope deadline;
      Callback(output, url, request);
    }


    void RegisterRestCallback(const char* path, VantiroPluginRestCallback callback)
    {
      VantiroPluginRestCallbackParams params;
      // Handed over as a bare pointer; the callers pass string literals, which last as long as the
      // program.
      params.pathRegularExpression = path;
      params.callback = callback;
      InvokeRegistration(HostService_RegisterRestCallback, &params, std::string("the route ") + path);
    }


    // Routes are offered only for what is configured. With just a token-decoder URL, for example,
    // "/auth/tokens/decode" is registered, but neither the user routes nor token creation. In the
    // nested wrappers WithDeadline is innermost, so its scope has closed by the time control
    // returns to Audited or Protect.
    void RegisterCallbacks(const PluginOptions& options)
    {
      if (!options.tokenValidationUrl.empty())
      {
        VantiroPluginOnChangeCallbackParams params;
        params.callback = OnChangeCallback;
        InvokeRegistration(HostService_RegisterChangeCallback, &params, "the change listener");
      }

      if (!options.tokenDecoderUrl.empty())
      {
        // Has to stay ahead of "/auth/tokens/(.*)", whose expression matches this path as well.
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

      if (sharedLayer_.get() != nullptr)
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


    void RegisterRequestFilter(const PluginOptions& options)
    {
      // One enabled check is enough to need the filter. With both disabled nothing is registered
      // here, the case LogOtherUrls() warns about.
      if (resourceTokensEnabled_ ||
          userTokensEnabled_)
      {
        // Tested only inside this branch, so a configuration that merely creates tokens can keep
        // authentication enabled. The exception ends Start().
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


  // May be called ahead of Start(), which then finds authorizationParser_ set and skips this step.
  // The parser comes before EnableUserTokens(), which dereferences it, and the logging comes last
  // because it reads both flags.
  void PluginWiring::StartParsers(const PluginOptions& options, uint32_t cacheSize)
  {
    // Before the caches, which register with the metrics
    options.monitoring.Apply();

    // Exists only until this method returns; Start() makes a separate factory for the caches of
    // the service.
    MemoryCache::Factory cacheFactory(cacheSize);
    authorizationParser_.reset(new DefaultAuthorizationParser(cacheFactory, options.dicomWebRoot));

    EnableResourceTokens(options);
    EnableUserTokens(options);
    // The pointer is null when user tokens are disabled. Running after EnableUserTokens() means
    // the configured permissions are already in the parser.
    options.monitoring.AddPermissions(permissionParser_.get());
    LogOtherUrls(options);
  }


  void PluginWiring::Start(const PluginOptions& options, uint32_t cacheSize)
  {
    // If the parsers were built by an earlier call, the token flags and permission rules come from
    // that call's options, while everything below uses the options given here. Both calls
    // therefore need the same options.
    if (authorizationParser_.get() == nullptr)
    {
      StartParsers(options, cacheSize);
    }

    // These are assignments, not merges, so entries from an earlier start do not survive.
    tokens_ = options.tokens;
    uncheckedResources_ = options.uncheckedResources;
    uncheckedFolders_ = options.uncheckedFolders;
    uncheckedLevels_ = options.uncheckedLevels;
    bodyAddressedRoutes_ = options.bodyAddressedRoutes;
    listingRoutes_ = options.listingRoutes;

    MemoryCache::Factory cacheFactory(cacheSize);
    WarnAboutCleartextWebService(options);
    // Must precede the next step, which picks the cache factory by looking at sharedLayer_, and
    // RegisterCallbacks(), which offers the cache route only if the layer exists.
    StartSharedLayer(options);
    BuildAuthorizationService(options, cacheFactory, cacheSize);

    // Registration waits until the globals are filled. If the host refuses one, the exception
    // leaves them filled until Reset() is called.
    RegisterCallbacks(options);
    RegisterRequestFilter(options);
  }


  // Copes with a start that stopped halfway, since the layer is tested for null and resetting an
  // empty pointer does nothing. A null authorizationParser_ afterwards makes a later Start() build
  // the parsers again.
  void PluginWiring::Reset() noexcept
  {
    // An exception leaving a noexcept function would terminate the process, so it is swallowed
    // here.
    try
    {
      if (sharedLayer_.get() != nullptr)
      {
        sharedLayer_->Stop();  // no deletion reaches the parser after this
      }

      // The service goes first because its caches may have been built with a shared pointer to the
      // layer; the plug-in's own reference is dropped after it.
      authorizationService_.reset();
      permissionParser_.reset();
      authorizationParser_.reset();
      sharedLayer_.reset();

      tokens_.clear();
      uncheckedResources_.clear();
      uncheckedFolders_.clear();
      uncheckedLevels_.clear();
      bodyAddressedRoutes_.clear();
      listingRoutes_.clear();
      resourceTokensEnabled_ = false;
      userTokensEnabled_ = false;
    }
    catch (...)
    {
    }

    // A block of its own, so that an exception in the teardown above does not keep the decision
    // log from being detached.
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
