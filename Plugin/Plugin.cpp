/**
 * The four functions that the host calls by name, and the start-up of the
 * plug-in. Initialisation runs once, on one thread, before any callback: it
 * reads the configuration, fills the process-wide state (PluginState.h) and
 * registers the callbacks. No exception ever leaves these functions.
 */

#include "../PluginWrapper/VantiroPluginInterface.h"

#include "AuditTrail.h"
#include "AuthorizationWebService.h"
#include "CachedAuthorizationService.h"
#include "ChangeListener.h"
#include "ConfigurationWarnings.h"
#include "DefaultAuthorizationParser.h"
#include "DefaultConfiguration.h"
#include "LabelRoutes.h"
#include "MemoryCache.h"
#include "Metrics.h"
#include "MonitoringOptions.h"
#include "MonitoringRoutes.h"
#include "PermissionParser.h"
#include "PluginState.h"
#include "PluginVersion.h"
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
#include "../Framework/Toolbox.h"
#include "../Framework/VantiroException.h"
#include "../Framework/WebServiceParameters.h"
#include "../PluginWrapper/PluginContext.h"
#include "../PluginWrapper/Protect.h"
#include "../PluginWrapper/VantiroConfiguration.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <string>

namespace VantiroPlugins
{
  namespace
  {
    const char* const PLUGIN_NAME = "authorization";
    const char* const PLUGIN_VERSION = "mainline";
    const char* const PLUGIN_DESCRIPTION = "Advanced authorization plugin for Vantiro.";
    const char* const SECTION = "Authorization";
    // Serves twice: when the host has no "DicomWeb" section, and when that section gives no
    // "Root".
    const char* const DEFAULT_DICOM_WEB_ROOT = "/dicom-web/";

    // Caches of the parser and of the cached service hold at most this many entries each.
    const uint32_t CACHE_SIZE = 10000;


    // What start-up reads once and needs again further down; the rest goes
    // straight into the process-wide state.
    struct StartupOptions
    {
      // Comes from the host's own options, not from the plug-in's section. RegisterRequestFilter
      // refuses to go on with true when any token is to be checked.
      bool authenticationEnabled = true;
      std::string dicomWebRoot = DEFAULT_DICOM_WEB_ROOT;

      // In these five URLs, an empty text means that the function is not configured. The logs and
      // the registrations further down test for that.
      std::string tokenValidationUrl;
      std::string tokenDecoderUrl;
      std::string tokenCreationBaseUrl;
      std::string userProfileUrl;
      std::string settingsRolesUrl;

      // Tells an option that is absent from one that is given but empty, which the text alone
      // could not.
      bool hasIdentifier = false;
      std::string identifier;

      bool hasCredentials = false;
      std::string username;
      std::string password;

      Vantiro::WebServiceParameters transport;  // see ReadWebServiceTransport
    };


    // Hosts older than 1.11.3 are refused; the version must have its three numbers.
    bool IsSupportedHostVersion(const char* version)
    {
      if (version == nullptr)
      {
        return false;
      }
      else if (strcmp(version, "mainline") == 0)
      {
        return true;
      }
      else
      {
        // The width of 4 keeps each number well within an int. All three must be read: "1.12"
        // yields only two and is refused, while "1.12.0" yields three and goes on to the
        // comparison. The numbers themselves are not used, as CheckMinimalVersion does the
        // comparing.
        int major, minor, revision;
        return (sscanf(version, "%4d.%4d.%4d", &major, &minor, &revision) == 3 &&
                CheckMinimalVersion(version, 1, 11, 3));
      }
    }


    void ReadHostOptions(StartupOptions& options, const VantiroConfiguration& host)
    {
      options.authenticationEnabled = host.GetBooleanValue("AuthenticationEnabled", true);

      if (host.IsSection("DicomWeb"))
      {
        VantiroConfiguration dicomWeb;
        host.GetSection(dicomWeb, "DicomWeb");
        options.dicomWebRoot = dicomWeb.GetStringValue("Root", DEFAULT_DICOM_WEB_ROOT);
      }
    }


    void AddTokens(const VantiroConfiguration& section, const std::string& key, TokenType type)
    {
      // The type is stored with the name, so one name can be looked for both as a header and as a
      // GET argument.
      std::list<std::string> names;
      if (section.LookupListOfStrings(names, key, true /* a single name is accepted */))
      {
        for (const std::string& name : names)
        {
          tokens_.insert(Token(type, name));
        }
      }
    }


    void ReadUncheckedPaths(const VantiroConfiguration& section)
    {
      // Fills the process-wide containers directly. ApplyStandardConfigurations appends its own
      // paths to the same ones later.
      section.LookupSetOfStrings(uncheckedResources_, "UncheckedResources", false);
      section.LookupListOfStrings(uncheckedFolders_, "UncheckedFolders", false);
    }


    // "BodyAddressedRoutes": rows [method, regular expression]; the defaults come from the embedded configuration.
    void ReadBodyAddressedRoutes(const VantiroConfiguration& section)
    {
      const char* const KEY = "BodyAddressedRoutes";
      const Json::Value& rows = section.GetJson()[KEY];
      // Looking up an absent member of a constant JSON object gives null, so an absent option and
      // an explicit null both end here, with no route added.
      if (rows.isNull())
      {
        return;
      }

      const std::string malformed = "Authorization plugin: the option \"" + section.GetPath(KEY) +
        "\" must be an array of [method, regular expression] rows";

      if (!rows.isArray())
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat, malformed, true);
      }

      for (const Json::Value& row : rows)
      {
        // The order of the tests matters: the row must be known as an array of two before its
        // elements are looked at. ["POST", "^/a$"] passes, while ["POST"] and ["POST", 1] are
        // refused.
        if (!row.isArray() ||
            row.size() != 2 ||
            !row[0].isString() ||
            !row[1].isString())
        {
          throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat, malformed, true);
        }

        std::string method;
        // Makes "GET" and "get" the same. The error message below still quotes the text as it was
        // written.
        Vantiro::Toolbox::ToLowerCase(method, row[0].asString());

        RoutePattern route;
        if (method == "get")
        {
          route.method = VantiroPluginHttpMethod_Get;
        }
        else if (method == "post")
        {
          route.method = VantiroPluginHttpMethod_Post;
        }
        else if (method == "put")
        {
          route.method = VantiroPluginHttpMethod_Put;
        }
        else if (method == "delete")
        {
          route.method = VantiroPluginHttpMethod_Delete;
        }
        else
        {
          throw Vantiro::VantiroException(Vantiro::ErrorCode_ParameterOutOfRange,
                                          "Authorization plugin: invalid HTTP method in \"" + section.GetPath(KEY) +
                                          "\": " + row[0].asString(), true);
        }

        // The expression is compiled here, so a bad one stops the start-up with its text and its
        // option named, instead of failing while a request is handled.
        try
        {
          route.pattern = boost::regex(row[1].asString());
        }
        catch (const boost::regex_error& e)
        {
          throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat,
                                          "Authorization plugin: the pattern \"" + row[1].asString() + "\" of \"" +
                                          section.GetPath(KEY) + "\" is not a valid regular expression: " + e.what(), true);
        }

        // The rows before a malformed one are already in the process-wide list when the exception
        // leaves. That has no effect on requests, because the exception ends the start-up before
        // the filter is registered.
        bodyAddressedRoutes_.push_back(route);
      }
    }


    void ReadWebServiceUrls(StartupOptions& options, const VantiroConfiguration& section)
    {
      std::string root;
      // The root URL wins outright: when it is given, the five URLs are derived from it and the
      // separate URL options are not even looked up.
      if (section.LookupStringValue(root, "WebServiceRootUrl"))
      {
        options.tokenDecoderUrl = Vantiro::Toolbox::JoinUri(root, "/tokens/decode");
        options.tokenValidationUrl = Vantiro::Toolbox::JoinUri(root, "/tokens/validate");
        options.tokenCreationBaseUrl = Vantiro::Toolbox::JoinUri(root, "/tokens/");
        options.userProfileUrl = Vantiro::Toolbox::JoinUri(root, "/user/get-profile");
        options.settingsRolesUrl = Vantiro::Toolbox::JoinUri(root, "/settings/roles");
      }
      else
      {
        section.LookupStringValue(options.tokenValidationUrl, "WebServiceTokenValidationUrl");
        section.LookupStringValue(options.tokenDecoderUrl, "WebServiceTokenDecoderUrl");

        // The older name is a fallback only: when both options hold a URL,
        // "WebServiceTokenValidationUrl" is the one used.
        if (options.tokenValidationUrl.empty())
        {
          section.LookupStringValue(options.tokenValidationUrl, "WebService");  // older name
        }

        section.LookupStringValue(options.tokenCreationBaseUrl, "WebServiceTokenCreationBaseUrl");
        section.LookupStringValue(options.userProfileUrl, "WebServiceUserProfileUrl");
        section.LookupStringValue(options.settingsRolesUrl, "WebServiceSettingsRolesUrl");
      }
    }


    // Sets the flag that LogOtherUrls and RegisterRequestFilter read, so it must run before both
    // of them.
    void EnableResourceTokens(const StartupOptions& options)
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


    void EnableUserTokens(const StartupOptions& options, const VantiroConfiguration& section)
    {
      if (!options.userProfileUrl.empty())
      {
        LOG(WARNING) << "Authorization plugin: url defined for User Profile: " << options.userProfileUrl
                     << ", user tokens validation is enabled";
        userTokensEnabled_ = true;

        // Created only with a user-profile URL, and null otherwise, which later steps must allow
        // for. The rules are expanded with the help of authorizationParser_, which is dereferenced
        // here and so must have been created before this call.
        permissionParser_.reset(new PermissionParser(options.dicomWebRoot));
        permissionParser_->Add(section.GetJson()["Permissions"], *authorizationParser_);
      }
      else
      {
        LOG(WARNING) << "Authorization plugin: no url defined for User Profile, user tokens validation is disabled";
        userTokensEnabled_ = false;
      }
    }


    void LogOtherUrls(const StartupOptions& options)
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

      // Reads the flags set by EnableResourceTokens and EnableUserTokens, so this function has to
      // follow both. With both flags off, no request filter is registered, and what remains open
      // depends on the host's own authentication; hence the two different messages.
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


    void ApplyStandardConfigurations(const VantiroConfiguration& section)
    {
      std::set<std::string> names;
      if (!section.LookupSetOfStrings(names, "StandardConfigurations", false))
      {
        return;
      }

      // An unknown name only causes a warning, since the tests below would otherwise pass over it
      // in silence.
      ConfigurationWarnings::WarnUnknownNames("StandardConfigurations", names,
                                              ConfigurationWarnings::GetKnownStandardConfigurations());

      // Each known name adds to what the configuration file already gave, and the names can be
      // combined. The tests are therefore separate and not an else-if chain.
      if (names.count("kelmar-web-viewer"))
      {
        uncheckedFolders_.push_back("/kelmar-viewer/app/");
        uncheckedFolders_.push_back("/kelmar-viewer/languages/");
        uncheckedResources_.insert("/kelmar-viewer/config.js");
        tokens_.insert(Token(TokenType_HttpHeader, "token"));
        tokens_.insert(Token(TokenType_GetArgument, "token"));
      }

      if (names.count("quarl-webviewer"))
      {
        uncheckedFolders_.push_back("/quarl-webviewer/");
        uncheckedResources_.insert("/system");
        tokens_.insert(Token(TokenType_HttpHeader, "Authorization"));
      }

      if (names.count("vantiro-explorer-2"))
      {
        // Fixed paths, whatever root the explorer itself is configured with.
        uncheckedFolders_.push_back("/ui/app/");
        uncheckedFolders_.push_back("/ui/landing/");
        uncheckedResources_.insert("/");
        uncheckedResources_.insert("/ui/api/pre-login-configuration");
        uncheckedResources_.insert("/ui/api/configuration");
        uncheckedResources_.insert("/auth/user/profile");
        tokens_.insert(Token(TokenType_HttpHeader, "Authorization"));
        tokens_.insert(Token(TokenType_HttpHeader, "token"));
        tokens_.insert(Token(TokenType_GetArgument, "token"));
      }

      if (names.count("vuma"))
      {
        // Brings no token name with it: those come from "TokenHttpHeaders", "TokenGetArguments" or
        // another standard configuration.
        uncheckedFolders_.push_back("/vuma/");
      }
    }


    AccessLevel ReadAccessLevel(const VantiroConfiguration& section, const std::string& key, const std::string& text)
    {
      try
      {
        return StringToAccessLevel(text);
      }
      catch (Vantiro::VantiroException&)
      {
        // The report names the option and the text at fault. The original exception then goes on
        // unchanged and fails the start-up.
        ConfigurationWarnings::ReportInvalidAccessLevel(section.GetPath(key), text);
        throw;
      }
    }


    // False when "CheckedLevel" and "UncheckedLevels" are both given.
    bool ReadUncheckedLevels(const VantiroConfiguration& section)
    {
      std::string checkedLevel;
      if (section.LookupStringValue(checkedLevel, "CheckedLevel"))
      {
        const AccessLevel checked = ReadAccessLevel(section, "CheckedLevel", checkedLevel);
        if (checked != AccessLevel_System)
        {
          const AccessLevel resourceLevels[] = {
            AccessLevel_Patient, AccessLevel_Study, AccessLevel_Series, AccessLevel_Instance
          };

          // Turns the one checked level into its complement. With the study level checked, the
          // patient, series and instance levels become unchecked here, and the system level just
          // after the loop.
          for (AccessLevel level : resourceLevels)
          {
            if (level != checked)
            {
              uncheckedLevels_.insert(level);
            }
          }

          uncheckedLevels_.insert(AccessLevel_System);
        }
      }

      std::list<std::string> uncheckedLevels;
      if (section.LookupListOfStrings(uncheckedLevels, "UncheckedLevels", false))
      {
        // Relies on uncheckedLevels_ being empty when the function is entered: anything in it at
        // this point was put there by "CheckedLevel".
        if (!uncheckedLevels_.empty())
        {
          LOG(ERROR) << "Authorization plugin: you may only provide one of 'CheckedLevel' or 'UncheckedLevels' configurations";
          // Initialize turns this false into -1 before any callback has been registered.
          return false;
        }

        for (const std::string& level : uncheckedLevels)
        {
          uncheckedLevels_.insert(ReadAccessLevel(section, "UncheckedLevels", level));
        }
      }

      return true;
    }


    void ReadWebServiceAccount(StartupOptions& options, const VantiroConfiguration& section)
    {
      options.hasIdentifier = section.LookupStringValue(options.identifier, "WebServiceIdentifier");

      // The password is read only when a user name is given, and taken only with it.
      options.hasCredentials = (section.LookupStringValue(options.username, "WebServiceUsername") &&
                                section.LookupStringValue(options.password, "WebServicePassword"));
    }


    // "Redis": several servers share answers, deletions and revocations. An
    // unusable option or an unreachable Redis never stops the start-up.
    void StartSharedLayer(const VantiroConfiguration& section)
    {
      const Json::Value& option = section.GetJson()["Redis"];
      if (option.isNull())
      {
        return;
      }

      RedisSettings settings;
      std::string reason;
      // On failure, reason is there for the log and the function returns with sharedLayer_ still
      // null. The later steps take that null as "no shared layer".
      if (!RedisSettings::Parse(settings, reason, option))
      {
        LOG(ERROR) << "Authorization plugin: the option \"Redis\" cannot be used (" << reason
                   << "): starting without the shared layer";
        return;
      }

      // The callback looks at the process-wide pointer each time it runs instead of capturing the
      // parser, because VantiroPluginFinalize resets that pointer.
      sharedLayer_ = std::make_shared<SharedLayer>(settings, [](Vantiro::ResourceType level, const std::string& id) {
        if (authorizationParser_ != nullptr)
        {
          authorizationParser_->Invalidate(level, id);
        }
      });

      // Null when no user-profile URL is configured: there is then no table of rules to extend.
      if (permissionParser_.get() != nullptr)
      {
        // Last, so that a rule of the configuration for the same route comes first
        permissionParser_->Add("delete", "^/auth/tokens/cache$", "admin-permissions");
      }
    }


    // How the exchanges with the web service travel: "WebServiceTimeout" (seconds,
    // default 10), "WebServiceCaBundle" (the certificate authorities trusted for
    // https:// instead of the system's), "WebServiceClientCertificateFile",
    // "WebServiceClientCertificateKeyFile" and "WebServiceClientCertificateKeyPassword"
    // (mutual TLS). A file that cannot be read fails the start-up.
    void ReadWebServiceTransport(StartupOptions& options, const VantiroConfiguration& section)
    {
      Vantiro::WebServiceParameters& transport = options.transport;

      uint32_t timeout = AuthorizationWebService::DEFAULT_TIMEOUT_SECONDS;
      // An absent option keeps the default set above. Only a 0 that was actually written is
      // refused.
      if (section.LookupUnsignedIntegerValue(timeout, "WebServiceTimeout") &&
          timeout == 0)
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat,
                                        "Authorization plugin: \"WebServiceTimeout\" must be at least 1 second", true);
      }
      transport.SetTimeout(timeout);

      // Has three outcomes: false for an absent or empty option, true for a file that opens, and
      // an exception for one that does not. The last names both the path and the option.
      auto readFile = [&section](std::string& path, const char* option)
      {
        if (!section.LookupStringValue(path, option) ||
            path.empty())
        {
          return false;
        }

        // Opening and closing shows only that the process can read the file now. Its content is
        // not examined here.
        FILE* file = fopen(path.c_str(), "rb");
        if (file == nullptr)
        {
          throw Vantiro::VantiroException(Vantiro::ErrorCode_InexistentFile,
                                          "Authorization plugin: cannot read the file \"" + path +
                                          "\" given in \"" + option + "\"", true);
        }
        fclose(file);
        return true;
      };

      std::string caBundle;
      if (readFile(caBundle, "WebServiceCaBundle"))
      {
        transport.SetCaBundleFile(caBundle);
      }

      std::string certificate, key, keyPassword;
      // Both files are tried before anything is decided, so an unreadable key file is reported
      // even when the certificate is missing too.
      const bool hasCertificate = readFile(certificate, "WebServiceClientCertificateFile");
      const bool hasKey = readFile(key, "WebServiceClientCertificateKeyFile");
      section.LookupStringValue(keyPassword, "WebServiceClientCertificateKeyPassword");

      // A certificate without a key file is accepted, and key is then passed on as an empty text.
      // The reverse, a key without a certificate, is refused below.
      if (hasCertificate)
      {
        transport.SetClientCertificate(certificate, key, keyPassword);
      }
      else if (hasKey)
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat,
                                        "Authorization plugin: \"WebServiceClientCertificateKeyFile\" "
                                        "requires \"WebServiceClientCertificateFile\"", true);
      }
    }


    // With the shared layer, the cached service's caches ask Redis on a local miss.
    std::unique_ptr<ICacheFactory> MakeSharedAnswerCacheFactory(ICacheFactory& local)
    {
      // A null factory tells BuildAuthorizationService to use the local one directly.
      if (sharedLayer_.get() == nullptr)
      {
        return std::unique_ptr<ICacheFactory>();
      }

      // local is passed by reference and stays owned by the caller, while the shared layer is
      // passed as a shared pointer.
      return std::unique_ptr<ICacheFactory>(new SharedAnswerCache::Factory(
        local, sharedLayer_, sharedLayer_->GetKeyedHash(), sharedLayer_->GetSettings().keyPrefix,
        SharedAnswerCache::GetWallClockSeconds));
    }


    // Tokens, answers and the service account travel in clear over http://: say so
    // when they leave this machine.
    void WarnAboutCleartextWebService(const StartupOptions& options)
    {
      std::list<std::string> cleartext;
      // Goes through pointers to the five URLs, so that none is copied just to be tested.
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
          // The separator goes in front of every URL but the first: "a", then "a, b".
          urls += (urls.empty() ? "" : ", ") + url;
        }

        LOG(WARNING) << "Authorization plugin: the web service is reached over http:// on another machine ("
                     << urls << "): tokens and answers travel unencrypted, use https://";

        // hasCredentials only says that both options were present. The texts are tested as well,
        // so an empty user name or password gives no warning about the account.
        if (options.hasCredentials &&
            !options.username.empty() &&
            !options.password.empty())
        {
          LOG(WARNING) << "Authorization plugin: the web-service account \"WebServiceUsername\" "
                       << "is sent unencrypted over http:// to another machine, use https://";
        }
      }
    }


    // How the plug-in copes with a failing or refusing web service.
    struct WebServiceFailureOptions
    {
      // These initial values are also the defaults, as ReadWebServiceFailureOptions passes each
      // field to ReadSeconds as its own fallback.
      unsigned int failFastSeconds = 5;        // "WebServiceFailFastDuration"
      unsigned int refusedProfileSeconds = 10; // "RefusedProfileDuration"
    };


    unsigned int ReadSeconds(const VantiroConfiguration& section, const char* key, unsigned int defaultValue)
    {
      const Json::Value& json = section.GetJson();
      // isObject() is tested first because isMember() may not be called on a JSON value of another
      // type, such as a text or an array.
      if (!json.isObject() ||
          !json.isMember(key))
      {
        return defaultValue;
      }

      const Json::Value& value = json[key];
      // A negative number, a fraction, a text or an explicit null is refused rather than replaced
      // by the default. Both ends are included: 0 and 86400 pass, 86401 does not.
      if (!value.isIntegral() ||
          !value.isUInt() ||
          value.asUInt() > 86400)
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat,
                                        std::string("Authorization plugin: the option \"") + key +
                                        "\" must be a whole number of seconds from 0 to 86400", true);
      }

      return value.asUInt();
    }


    WebServiceFailureOptions ReadWebServiceFailureOptions(const VantiroConfiguration& section)
    {
      WebServiceFailureOptions options;
      options.failFastSeconds = ReadSeconds(section, "WebServiceFailFastDuration", options.failFastSeconds);
      options.refusedProfileSeconds = ReadSeconds(section, "RefusedProfileDuration", options.refusedProfileSeconds);
      return options;
    }


    void BuildAuthorizationService(const StartupOptions& options,
                                   const WebServiceFailureOptions& failureOptions,
                                   ICacheFactory& cacheFactory)
    {
      // The transport library is not safe to initialise lazily from concurrent
      // callbacks: do it now, before any callback is registered.
      Vantiro::HttpClient::GlobalInitialize();

      // All the setters are called on this object before std::move hands it to the cached service.
      // The pointer is null after that, so a new setting belongs above the move.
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

      webService->SetFailFastDuration(failureOptions.failFastSeconds);

      // Lives only until the end of this function, while the service built from it stays in the
      // process-wide state. The constructor below must therefore create its caches at once and
      // keep no reference to the factory.
      std::unique_ptr<ICacheFactory> shared = MakeSharedAnswerCacheFactory(cacheFactory);
      std::unique_ptr<CachedAuthorizationService> cached(
        new CachedAuthorizationService(std::move(webService), shared ? *shared : cacheFactory, CACHE_SIZE));
      cached->SetRefusedProfileValidity(failureOptions.refusedProfileSeconds);
      // The wait is limited by the same timeout as the one configured for the transport.
      cached->SetWaitTimeout(options.transport.GetTimeout());
      // Published last, once every setting is in place. The callbacks that could use the service
      // are registered after this function.
      authorizationService_ = std::move(cached);
    }


    // A refused registration fails the start-up: running without the checks
    // the configuration asks for would look like success to the host.
    void InvokeRegistration(VantiroPluginService service, const void* params, const std::string& what)
    {
      VantiroPluginContext* context = GetGlobalContext();

      // params points to a local variable of the calling function, so it is valid only for the
      // length of this call.
      const VantiroPluginErrorCode code = context->InvokeService(context, service, params);
      if (code != VantiroPluginErrorCode_Success)
      {
        // The host's own code is kept in the exception, and what tells which registration it was
        // about.
        throw Vantiro::VantiroException(static_cast<Vantiro::ErrorCode>(code),
                                        "Authorization plugin: the host refused to register " + what, true);
      }
    }


    // All the web-service exchanges of one route call share one timeout.
    template <Internals::RestCallback Callback>
    void WithDeadline(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request)
    {
      // The scope must have a name: an unnamed temporary would end at the semicolon, before the
      // callback runs. As it is, it lasts until the callback returns or raises. The callback is a
      // template argument because the host takes a plain function pointer, which leaves no place
      // to carry it.
      const RequestDeadline::Scope deadline;
      Callback(output, url, request);
    }


    void RegisterRestCallback(const char* path, VantiroPluginRestCallback callback)
    {
      VantiroPluginRestCallbackParams params;
      // The host reads this as a regular expression, not as a literal path, which is how one
      // registration can cover every "/auth/tokens/..." route.
      params.pathRegularExpression = path;
      params.callback = callback;
      InvokeRegistration(HostService_RegisterRestCallback, &params, std::string("the route ") + path);
    }


    void RegisterCallbacks(const StartupOptions& options)
    {
      // A route or listener is registered only when the option it depends on is set, so its
      // handler is never called without it.
      if (!options.tokenValidationUrl.empty())
      {
        VantiroPluginOnChangeCallbackParams params;
        params.callback = OnChangeCallback;
        InvokeRegistration(HostService_RegisterChangeCallback, &params, "the change listener");
      }

      if (!options.tokenDecoderUrl.empty())
      {
        // The wrappers read from the inside out: the handler runs within a deadline, the audit
        // surrounds that, and Protect is the outermost, the barrier that stops the exceptions the
        // handlers raise from reaching the host.
        RegisterRestCallback("/auth/tokens/decode", Internals::Protect<Internals::Audited<WithDeadline<DecodeToken> > >);
      }

      if (!options.userProfileUrl.empty())
      {
        // These five routes depend on the user-profile URL alone, the same condition under which
        // EnableUserTokens creates the table of permissions.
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

      // Null unless the metrics are enabled, which is settled earlier, when Initialize applies the
      // monitoring options.
      if (Metrics::Get() != nullptr)
      {
        RegisterRestCallback("/auth/metrics", Internals::Protect<GetMetrics>);
        RegisterRestCallback("/auth/health", Internals::Protect<GetHealth>);
      }
    }


    void RegisterRequestFilter(const StartupOptions& options)
    {
      // With neither kind of token to check, no filter is installed and the requests are left to
      // the host.
      if (resourceTokensEnabled_ ||
          userTokensEnabled_)
      {
        // The option counts as true when the host's configuration does not mention it, so it must
        // be set to false explicitly for the plug-in to check tokens.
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


    // Everything after the context is stored. Failures are VantiroException.
    int32_t Initialize(VantiroPluginContext* context)
    {
      // LOG is used only after InitializePluginContext below, so the messages before it go through
      // LogWarning.
      LogWarning("Initializing the authorization plugin");

      // The version entry point answers "mainline" for the host's version checks;
      // the release that is running is told here.
      LogWarning("Authorization plugin: version " VANTIRO_AUTHORIZATION_VERSION);

      if (!IsSupportedHostVersion(context->vantiroVersion))
      {
        ReportMinimalVantiroVersion(1, 11, 3);
        return -1;
      }

      Vantiro::Logging::InitializePluginContext(context, PLUGIN_NAME);
      SetDescription(PLUGIN_NAME, PLUGIN_DESCRIPTION);

      VantiroConfiguration hostConfiguration;

      Json::Value merged;
      ReadDefaultAuthorizationSection(merged);

      // Returns 0, which is a success: the host goes on without the plug-in, and no callback has
      // been registered. The warning about a misspelt section is there for a user who believes the
      // plug-in is on.
      if (!hostConfiguration.IsSection(SECTION))
      {
        LOG(WARNING) << "No section \"" << SECTION << "\" in the configuration file, "
                     << "the authorization plugin is disabled";
        ConfigurationWarnings::WarnMisspeltSection(hostConfiguration.GetJson(), SECTION);
        return 0;
      }

      {
        VantiroConfiguration userSection;
        hostConfiguration.GetSection(userSection, SECTION);
        // Done on the user's own section before the merge, so the warnings concern what the user
        // wrote and not the embedded defaults.
        ConfigurationWarnings::WarnUnknownOptions(userSection.GetJson(), SECTION);
        MergeJson(merged, userSection.GetJson());
      }

      // The readers below work on the merged values. The section name is given again so that
      // GetPath() can name an option in full in the messages.
      const VantiroConfiguration section(merged, SECTION);

      // The decision log and the metrics: before the caches, which register with the metrics
      const MonitoringOptions monitoring = MonitoringOptions::Read(section);
      monitoring.Apply();

      StartupOptions options;
      ReadHostOptions(options, hostConfiguration);
      AddTokens(section, "TokenHttpHeaders", TokenType_HttpHeader);
      AddTokens(section, "TokenGetArguments", TokenType_GetArgument);
      ReadUncheckedPaths(section);
      ReadBodyAddressedRoutes(section);
      ReadWebServiceUrls(options, section);

      // A local variable, destroyed when Initialize returns, whereas the parser and the service
      // live on in the process-wide state. Neither may keep a reference to it.
      MemoryCache::Factory cacheFactory(CACHE_SIZE);
      authorizationParser_.reset(new DefaultAuthorizationParser(cacheFactory, options.dicomWebRoot));

      // The order from here is fixed: the parser above must exist before the permissions are read,
      // and both flags must be set before LogOtherUrls looks at them.
      EnableResourceTokens(options);
      EnableUserTokens(options, section);
      // The pointer is null when user tokens are disabled. This comes before StartSharedLayer,
      // whose own rule has to stay the last in the table.
      monitoring.AddPermissions(permissionParser_.get());
      LogOtherUrls(options);

      ApplyStandardConfigurations(section);
      // Runs after the standard configurations, so the folders they add are examined together with
      // the user's.
      ConfigurationWarnings::WarnFoldersCoveringEveryPath(uncheckedFolders_);

      if (!ReadUncheckedLevels(section))
      {
        return -1;
      }

      ReadWebServiceAccount(options, section);
      ReadWebServiceTransport(options, section);
      WarnAboutCleartextWebService(options);
      // Must come after the parser and the permission table, which it uses, and before the next
      // step, which chooses the cache factory by whether sharedLayer_ is set.
      StartSharedLayer(section);
      BuildAuthorizationService(options, ReadWebServiceFailureOptions(section), cacheFactory);

      // Registration comes last on purpose: once it is done the host may call in from several
      // threads, and the state filled above is written without any lock.
      RegisterCallbacks(options);
      RegisterRequestFilter(options);

      return 0;
    }
  }
}


extern "C"
{
  int32_t VantiroPluginInitialize(VantiroPluginContext* context)
  {
    try
    {
      // In a try block of its own, because after a failure here the global context is missing or
      // belongs to the first initialisation. The handler therefore talks to the host through its
      // own parameter, after testing it.
      VantiroPlugins::SetGlobalContext(context);
    }
    catch (...)
    {
      // Null, or a second initialisation in this process (the slot is never cleared).
      if (context != nullptr &&
          context->InvokeService != nullptr)
      {
        context->InvokeService(context, HostService_LogError,
                               "Authorization plugin: refusing a second initialization of the plugin");
      }
      return -1;
    }

    try
    {
      // A failure in any form, returned or raised, becomes -1 for the host. The handlers use the
      // logging form that does not throw, since an exception must not cross the C interface.
      return VantiroPlugins::Initialize(context);
    }
    catch (const Vantiro::VantiroException& e)
    {
      // The details, if any, were logged when the exception was built.
      LOG_ERROR_NO_THROW(e.What());
      return -1;
    }
    catch (const std::exception& e)
    {
      LOG_ERROR_NO_THROW(e.what());
      return -1;
    }
    catch (...)
    {
      LOG_ERROR_NO_THROW("Unhandled internal exception");
      return -1;
    }
  }


  void VantiroPluginFinalize(void)
  {
    try
    {
      // Null when "Redis" is absent or unusable, or when the start-up ended early. Stopping comes
      // first because the callback given to the shared layer uses the parser that is destroyed
      // next.
      if (VantiroPlugins::sharedLayer_.get() != nullptr)
      {
        VantiroPlugins::sharedLayer_->Stop();  // no deletion reaches the parser after this
      }

      VantiroPlugins::authorizationParser_.reset();
      VantiroPlugins::AuditTrail::Stop();
    }
    catch (...)
    {
    }
  }


  const char* VantiroPluginGetName(void)
  {
    // Points to a string literal, so the host may keep the pointer after the call and must not
    // free it.
    return VantiroPlugins::PLUGIN_NAME;
  }


  const char* VantiroPluginGetVersion(void)
  {
    return VantiroPlugins::PLUGIN_VERSION;
  }
}
