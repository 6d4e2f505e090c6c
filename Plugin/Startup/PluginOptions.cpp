/*
 * Turns the host's JSON configuration into one PluginOptions value whose outcome tells the caller
 * whether to start. PluginOptions::Read merges the user's "Authorization" section over the
 * embedded defaults, then passes the merged section to small helpers that fill fields of the same
 * options object. Their order matters: the DICOMweb root is read before the route patterns and the
 * search root that use it, and the URLs before the urlsRead callback. An unusable value shows up
 * as a VantiroException, as a Refused outcome, or, for "Redis", as a logged error and a start
 * without it.
 */
#include "PluginOptions.h"

#include "../Decision/PermissionParser.h"
#include "../Request/SearchPath.h"
#include "../WebService/AuthorizationWebService.h"
#include "ConfigurationWarnings.h"
#include "DefaultConfiguration.h"

#include "../../Framework/Logging.h"
#include "../../Framework/Toolbox.h"
#include "../../Framework/VantiroException.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <cstdio>
#include <memory>

namespace VantiroPlugins
{
  namespace
  {
    const char* const SECTION = "Authorization";
    const char* const REFUSING = "refusing to start rather than serve every request unprotected";


    // A site's "Permissions" replaces the default table whole (arrays are not merged).
    void WarnReplacedPermissions(const Json::Value& defaults, const Json::Value& userSection)
    {
      // A section without its own "Permissions" keeps the default table, so there is nothing to
      // report. The object test comes first because jsoncpp's isMember() must not be called on an
      // array or a scalar.
      if (!userSection.isObject() ||
          !userSection.isMember("Permissions"))
      {
        return;
      }

      const Json::Value& own = userSection["Permissions"];
      // size() on a JSON object would count its members, so anything but an array is reported as 0
      // rules. With 40 default rows and 3 rows of the site, the message says 40 and 3, and only
      // the 3 are in force.
      LOG(WARNING) << "Authorization plugin: the option \"Permissions\" replaces the default table of "
                   << defaults["Permissions"].size() << " rules with its own "
                   << (own.isArray() ? own.size() : 0) << " rules: none of the default rules applies";
    }


    // Whether the options switch on any part of the plug-in (a filter, or one of its routes)
    bool EnablesSomething(const PluginOptions& options)
    {
      // Only the five web-service URLs and "OpenIdConnect" count. A section that ends up with just
      // a search root or a "Redis" still gives false, and Read() then refuses to start.
      return (!options.tokenValidationUrl.empty() ||
              !options.userProfileUrl.empty() ||
              !options.tokenDecoderUrl.empty() ||
              !options.tokenCreationBaseUrl.empty() ||
              !options.settingsRolesUrl.empty() ||
              options.hasOpenIdConnect);
    }


    void ReadHostOptions(PluginOptions& options, const VantiroConfiguration& host)
    {
      // Taken from the top level of the host's configuration, so the plug-in's embedded defaults
      // have no say here. An absent option reads as true, and RegisterRequestFilter() refuses true
      // once tokens are validated: such a host has to set it to false explicitly.
      options.authenticationEnabled = host.GetBooleanValue("AuthenticationEnabled", true);

      // Without a "DicomWeb" section the field keeps its initial "/dicom-web/"; with a section but
      // no "Root", the same value comes back as the default of the lookup.
      if (host.IsSection("DicomWeb"))
      {
        VantiroConfiguration dicomWeb;
        host.GetSection(dicomWeb, "DicomWeb");
        options.dicomWebRoot = dicomWeb.GetStringValue("Root", options.dicomWebRoot);
      }
    }


    // A root that holds the host's own routes would hide them behind the search routes.
    bool ReadSearchRoot(PluginOptions& options, const VantiroConfiguration& section)
    {
      // Needs options.dicomWebRoot, so ReadHostOptions() has to run first. Both roots are compared
      // in their normalized form, with one "/" at each end: "dicom-web" and "/dicom-web/" count as
      // the same folder and are refused alike.
      options.searchRoot = SearchPath::NormalizeRoot(section.GetStringValue("DicomWebSearchRoot", ""));

      if (options.searchRoot == "/" ||
          options.searchRoot == SearchPath::NormalizeRoot(options.dicomWebRoot))
      {
        LOG(ERROR) << "Authorization plugin: \"DicomWebSearchRoot\" must be a folder of its own, "
                   << "neither \"/\" nor the DICOMweb root: " << options.searchRoot;
        // Read() turns this false into Outcome_Refused and returns before urlsRead is called.
        return false;
      }

      return true;
    }


    void AddTokens(PluginOptions& options, const VantiroConfiguration& section, const std::string& key, TokenType type)
    {
      std::list<std::string> names;
      // Both calls from Read() and ApplyStandardConfigurations() insert into the same set, so a
      // name given twice with the same type ends up as one token.
      if (section.LookupListOfStrings(names, key, true /* a single name is accepted */))
      {
        for (const std::string& name : names)
        {
          options.tokens.insert(Token(type, name));
        }
      }
    }


    void ReadUncheckedPaths(PluginOptions& options, const VantiroConfiguration& section)
    {
      // The false means that, unlike the token names, a bare string is not accepted in place of a
      // list. Read() and ApplyStandardConfigurations() add their own paths to these two
      // collections afterwards.
      section.LookupSetOfStrings(options.uncheckedResources, "UncheckedResources", false);
      section.LookupListOfStrings(options.uncheckedFolders, "UncheckedFolders", false);
    }


    // "BodyAddressedRoutes" and "ResourceListingRoutes": rows [method, regular expression]; the defaults come
    // from the embedded configuration.
    void ReadRoutePatterns(std::vector<RoutePattern>& routes, const VantiroConfiguration& section,
                           const char* const KEY, const std::string& dicomWebRoot)
    {
      // jsoncpp gives a null value for a missing key, so an absent option and an explicit null
      // both leave the routes empty.
      const Json::Value& rows = section.GetJson()[KEY];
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

      // A row must have exactly two strings. One such as ["get"] or ["get", 5] stops the start-up
      // instead of being skipped, since a dropped row would leave its route without the treatment
      // that the configuration asks for.
      for (const Json::Value& row : rows)
      {
        if (!row.isArray() ||
            row.size() != 2 ||
            !row[0].isString() ||
            !row[1].isString())
        {
          throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat, malformed, true);
        }

        std::string method;
        // The method is compared in lower case, so "GET", "Get" and "get" all select the same
        // value. Any method beyond the four below, such as "head", is refused.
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
          // Quotes the method as it was written, not the lower-case copy, so that it can be found
          // in the configuration.
          throw Vantiro::VantiroException(Vantiro::ErrorCode_ParameterOutOfRange,
                                          "Authorization plugin: invalid HTTP method in \"" + section.GetPath(KEY) +
                                          "\": " + row[0].asString(), true);
        }

        // The root is expanded before the pattern is compiled, so an error shows the expression as
        // it would really be matched, not the text of the row.
        const std::string expression = PermissionParser::ExpandDicomWebRoot(row[1].asString(), dicomWebRoot);
        try
        {
          // Compiled once here, so a malformed pattern fails the start-up and not the first
          // request that is matched against it.
          route.pattern = boost::regex(expression);
        }
        catch (const boost::regex_error& e)
        {
          throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat,
                                          "Authorization plugin: the pattern \"" + expression + "\" of \"" +
                                          section.GetPath(KEY) + "\" is not a valid regular expression: " + e.what(), true);
        }

        // The rows keep the order of the configuration. Nothing is removed beforehand: the caller
        // passes an empty vector.
        routes.push_back(route);
      }
    }


    void ReadWebServiceUrls(PluginOptions& options, const VantiroConfiguration& section)
    {
      std::string root;
      // A root URL takes precedence: when it is present, the individual URL options are not even
      // looked up, and all five services hang below the one root.
      if (section.LookupStringValue(root, "WebServiceRootUrl"))
      {
        // Present but empty is not the same as absent. Joined to an empty root, the paths would
        // still be non-empty strings, and the later empty() tests would take every service as
        // configured.
        if (root.empty())
        {
          throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat,
                                          "Authorization plugin: the option \"WebServiceRootUrl\" is empty: give the "
                                          "base URL of the web service, or remove the option", true);
        }

        options.tokenDecoderUrl = Vantiro::Toolbox::JoinUri(root, "/tokens/decode");
        options.tokenValidationUrl = Vantiro::Toolbox::JoinUri(root, "/tokens/validate");
        options.tokenCreationBaseUrl = Vantiro::Toolbox::JoinUri(root, "/tokens/");
        options.userProfileUrl = Vantiro::Toolbox::JoinUri(root, "/user/get-profile");
        options.settingsRolesUrl = Vantiro::Toolbox::JoinUri(root, "/settings/roles");
      }
      else
      {
        // A URL that is not given stays empty, and that is what switches its feature off later, in
        // EnablesSomething() and in PluginWiring.
        section.LookupStringValue(options.tokenValidationUrl, "WebServiceTokenValidationUrl");
        section.LookupStringValue(options.tokenDecoderUrl, "WebServiceTokenDecoderUrl");

        // The older name feeds the validation URL alone, and only when the newer option gave
        // nothing: with both set, the newer one wins.
        if (options.tokenValidationUrl.empty())
        {
          section.LookupStringValue(options.tokenValidationUrl, "WebService");  // older name
        }

        section.LookupStringValue(options.tokenCreationBaseUrl, "WebServiceTokenCreationBaseUrl");
        section.LookupStringValue(options.userProfileUrl, "WebServiceUserProfileUrl");
        section.LookupStringValue(options.settingsRolesUrl, "WebServiceSettingsRolesUrl");
      }
    }


    void ApplyStandardConfigurations(PluginOptions& options, const VantiroConfiguration& section)
    {
      std::set<std::string> names;
      if (!section.LookupSetOfStrings(names, "StandardConfigurations", false))
      {
        return;
      }

      // An unknown name is only reported. It matches none of the blocks below, so it adds nothing
      // and the start-up goes on.
      ConfigurationWarnings::WarnUnknownNames("StandardConfigurations", names,
                                              ConfigurationWarnings::GetKnownStandardConfigurations());

      // References into options, so the presets add to the paths and tokens that the site
      // configured itself and replace none of them.
      std::list<std::string>& folders = options.uncheckedFolders;
      std::set<std::string>& resources = options.uncheckedResources;
      std::set<Token>& tokens = options.tokens;

      // The blocks are independent and add up when several names are given. With this one and
      // "vantiro-explorer-2", the header "token" is inserted twice but held once, because tokens
      // is a set; folders is a list and would keep a repeated entry.
      if (names.count("kelmar-web-viewer"))
      {
        folders.push_back("/kelmar-viewer/app/");
        folders.push_back("/kelmar-viewer/languages/");
        resources.insert("/kelmar-viewer/config.js");
        tokens.insert(Token(TokenType_HttpHeader, "token"));
        tokens.insert(Token(TokenType_GetArgument, "token"));
      }

      if (names.count("quarl-webviewer"))
      {
        folders.push_back("/quarl-webviewer/");
        resources.insert("/system");
        tokens.insert(Token(TokenType_HttpHeader, "Authorization"));
      }

      if (names.count("vantiro-explorer-2"))
      {
        // Fixed paths, whatever root the explorer itself is configured with.
        folders.push_back("/ui/app/");
        folders.push_back("/ui/landing/");
        resources.insert("/");
        resources.insert("/ui/api/pre-login-configuration");
        resources.insert("/ui/api/configuration");
        // Read() has already inserted this path when there is a profile URL or an identity
        // provider; the set absorbs the repetition. Here it is added in the other cases too.
        resources.insert("/auth/user/profile");
        tokens.insert(Token(TokenType_HttpHeader, "Authorization"));
        tokens.insert(Token(TokenType_HttpHeader, "token"));
        tokens.insert(Token(TokenType_GetArgument, "token"));
      }

      if (names.count("vuma"))
      {
        // Adds a folder but no token, unlike the other blocks: the tokens to look for have to come
        // from the other options.
        folders.push_back("/vuma/");
      }
    }


    AccessLevel ReadAccessLevel(const VantiroConfiguration& section, const std::string& key, const std::string& text)
    {
      try
      {
        // The conversion raises on an unknown text. The handler logs the path of the option with
        // the rejected text, then rethrows the same exception, so the start-up still fails with
        // the original error code.
        return StringToAccessLevel(text);
      }
      catch (Vantiro::VantiroException&)
      {
        ConfigurationWarnings::ReportInvalidAccessLevel(section.GetPath(key), text);
        throw;
      }
    }


    // False when "CheckedLevel" and "UncheckedLevels" are both given.
    bool ReadUncheckedLevels(PluginOptions& options, const VantiroConfiguration& section)
    {
      std::set<AccessLevel>& unchecked = options.uncheckedLevels;

      std::string checkedLevel;
      if (section.LookupStringValue(checkedLevel, "CheckedLevel"))
      {
        const AccessLevel checked = ReadAccessLevel(section, "CheckedLevel", checkedLevel);
        if (checked != AccessLevel_System)
        {
          // Everything but the checked level becomes unchecked. With "CheckedLevel" set to the
          // study level, the loop inserts patient, series and instance, and the line after it adds
          // system, which leaves study as the only level that is checked.
          const AccessLevel resourceLevels[] = {
            AccessLevel_Patient, AccessLevel_Study, AccessLevel_Series, AccessLevel_Instance
          };

          for (AccessLevel level : resourceLevels)
          {
            if (level != checked)
            {
              unchecked.insert(level);
            }
          }

          unchecked.insert(AccessLevel_System);
        }
      }

      std::list<std::string> uncheckedLevels;
      if (section.LookupListOfStrings(uncheckedLevels, "UncheckedLevels", false))
      {
        // Has to come before the loop below, which fills the same set: at this point its only
        // entries are those that "CheckedLevel" put there.
        if (!unchecked.empty())
        {
          LOG(ERROR) << "Authorization plugin: you may only provide one of 'CheckedLevel' or 'UncheckedLevels' configurations";
          return false;
        }

        for (const std::string& level : uncheckedLevels)
        {
          // One invalid name raises out of ReadAccessLevel(), so a misspelt level is not silently
          // left checked.
          unchecked.insert(ReadAccessLevel(section, "UncheckedLevels", level));
        }
      }

      return true;
    }


    void ReadWebServiceAccount(PluginOptions& options, const VantiroConfiguration& section)
    {
      // The flag records that the option is present, separately from its text:
      // BuildAuthorizationService() goes by the flag when it decides whether to set an identifier.
      options.hasIdentifier = section.LookupStringValue(options.identifier, "WebServiceIdentifier");

      // One without the other would send the exchanges without any account
      const bool hasUsername = section.LookupStringValue(options.username, "WebServiceUsername");
      const bool hasPassword = section.LookupStringValue(options.password, "WebServicePassword");
      // Differs only when exactly one of the two is given; both or neither pass. The message names
      // the one that is present first: with only a user name, it reads "WebServiceUsername" given
      // without "WebServicePassword".
      if (hasUsername != hasPassword)
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat,
                                        std::string("Authorization plugin: the option \"") +
                                        (hasUsername ? "WebServiceUsername" : "WebServicePassword") +
                                        "\" is given without \"" +
                                        (hasUsername ? "WebServicePassword" : "WebServiceUsername") + "\"", true);
      }

      // After the test above both flags are equal, so either of them stands for the pair.
      options.hasCredentials = hasUsername;
    }


    // A folder, or a file without any PEM certificate, would only show as a web service that never answers
    void CheckCaBundle(const std::string& path)
    {
      struct stat info;
      // Opening the path is not enough of a test, because on Linux fopen() can open a folder for
      // reading. stat() follows symbolic links, so a link to a regular file is accepted.
      if (stat(path.c_str(), &info) != 0 ||
          !S_ISREG(info.st_mode))
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat,
                                        "Authorization plugin: \"" + path + "\" given in \"WebServiceCaBundle\" "
                                        "is not a file", true);
      }

      size_t certificates = 0;
      // The unique_ptr closes the file on every way out, the exception below included.
      std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "r"), &BIO_free);
      if (file != nullptr)
      {
        // Reads every PEM block of the file in one call. It returns null when a block cannot be
        // parsed, which leaves the count at 0.
        STACK_OF(X509_INFO)* read = PEM_X509_INFO_read_bio(file.get(), nullptr, nullptr, nullptr);
        if (read != nullptr)
        {
          for (int i = 0; i < sk_X509_INFO_num(read); i++)
          {
            // An entry can also hold just a revocation list or a private key; those are not
            // counted. A file with two certificates and one such list gives 2.
            if (sk_X509_INFO_value(read, i)->x509 != nullptr)
            {
              certificates++;
            }
          }
          // Frees the entries together with the stack, so no pointer taken from it may be used
          // after this line.
          sk_X509_INFO_pop_free(read, X509_INFO_free);
        }
      }
      // OpenSSL keeps its errors in a queue per thread. Entries left by a failed open or parse
      // could later be mistaken for the error of an unrelated TLS call on this thread.
      ERR_clear_error();

      // Covers a file that OpenSSL could not open, one that it could not parse and one without
      // certificates, all with the same message.
      if (certificates == 0)
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat,
                                        "Authorization plugin: the file \"" + path + "\" given in "
                                        "\"WebServiceCaBundle\" holds no PEM certificate", true);
      }
    }


    // How the exchanges with the web service travel: "WebServiceTimeout" (seconds,
    // default 10), "WebServiceCaBundle" (the certificate authorities trusted for
    // https:// instead of the system's), "WebServiceClientCertificateFile",
    // "WebServiceClientCertificateKeyFile" and "WebServiceClientCertificateKeyPassword"
    // (mutual TLS). A file that cannot be read fails the start-up.
    void ReadWebServiceTransport(PluginOptions& options, const VantiroConfiguration& section)
    {
      Vantiro::WebServiceParameters& transport = options.transport;

      // Starts as the default so that an absent option leaves it in place. The test for zero
      // follows the lookup in the same condition and therefore concerns only a value that was
      // actually given.
      uint32_t timeout = AuthorizationWebService::DEFAULT_TIMEOUT_SECONDS;
      if (section.LookupUnsignedIntegerValue(timeout, "WebServiceTimeout") &&
          timeout == 0)
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat,
                                        "Authorization plugin: \"WebServiceTimeout\" must be at least 1 second", true);
      }
      // PluginWiring also reads this value back, for the identity providers and as the wait
      // timeout of the cached service, so the option governs more than the single exchange.
      transport.SetTimeout(timeout);

      // Returns true only for a non-empty path that could be opened, and leaves that path in its
      // first argument. An absent or empty option gives false, which means "not configured"; a
      // path that cannot be opened raises. The file is closed at once: opening it only proves that
      // it is readable, and its content is not examined here.
      auto readFile = [&section](std::string& path, const char* option)
      {
        if (!section.LookupStringValue(path, option) ||
            path.empty())
        {
          return false;
        }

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
        // The content is checked before the path is stored, so a bundle without certificates does
        // not reach the transport. The identity providers use the same bundle.
        CheckCaBundle(caBundle);
        transport.SetCaBundleFile(caBundle);
      }

      std::string certificate, key, keyPassword;
      // Both files are looked up before either is used, so that a key without its certificate can
      // be reported below. A certificate without a key file is passed on with an empty key path.
      const bool hasCertificate = readFile(certificate, "WebServiceClientCertificateFile");
      const bool hasKey = readFile(key, "WebServiceClientCertificateKeyFile");
      section.LookupStringValue(keyPassword, "WebServiceClientCertificateKeyPassword");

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


    // "Redis": several servers share answers, deletions and revocations. An
    // unusable option never stops the start-up.
    void ReadRedis(PluginOptions& options, const VantiroConfiguration& section)
    {
      const Json::Value& option = section.GetJson()["Redis"];
      if (option.isNull())
      {
        return;
      }

      std::string reason;
      // hasRedis is set only after a successful parse. PluginWiring goes by this flag alone to
      // decide whether the shared layer is built.
      if (RedisSettings::Parse(options.redis, reason, option))
      {
        options.hasRedis = true;
      }
      else
      {
        LOG(ERROR) << "Authorization plugin: the option \"Redis\" cannot be used (" << reason
                   << "): starting without the shared layer";
        // A failed parse may have filled some of the fields already; the reset drops them, so that
        // no half-read settings stay in the options.
        options.redis = RedisSettings();
      }
    }


    // "OpenIdConnect": the providers whose tokens are verified here. A mistake fails the start-up.
    void ReadOpenIdConnect(PluginOptions& options, const VantiroConfiguration& section)
    {
      const Json::Value& option = section.GetJson()["OpenIdConnect"];
      if (option.isNull())
      {
        return;
      }

      const std::string path = section.GetPath("OpenIdConnect");
      // Stored before the flag is set: if reading raises, nothing downstream sees an enabled but
      // unread provider list.
      options.openIdConnect = IdentitySettings::Read(option, path);
      options.hasOpenIdConnect = true;

      // Unknown members only cause a warning. They are looked for after the strict reading above,
      // so a real mistake is raised first.
      ConfigurationWarnings::WarnUnknownMembers(option, path, IdentitySettings::GetKnownOptions());
      // Each provider is reported under its own index, counted from 0: a stray member of the
      // second one appears under the path ending in ".Providers[1]".
      for (Json::ArrayIndex i = 0; i < option["Providers"].size(); i++)
      {
        ConfigurationWarnings::WarnUnknownMembers(option["Providers"][i], path + ".Providers[" + std::to_string(i) + "]",
                                                  ProviderSettings::GetKnownOptions());
      }
    }


    /** The whole number of the option key, from minimum to maximum (range says which, in the error); defaultValue
     *  when it is absent. */
    unsigned int ReadWholeNumber(const VantiroConfiguration& section, const char* key, unsigned int defaultValue,
                                 unsigned int minimum, unsigned int maximum, const std::string& range)
    {
      const Json::Value& json = section.GetJson();
      // Only a missing key gives the default. An explicit null is a member, fails the tests below
      // and is refused.
      if (!json.isObject() ||
          !json.isMember(key))
      {
        return defaultValue;
      }

      const Json::Value& value = json[key];
      // The type tests come first because asUInt() raises its own error on a negative or too large
      // number. For a range of 1 to 100000, the values 5 and 5.0 pass, while 0, 100001, -1, 2.5
      // and the string "5" are refused.
      if (!value.isIntegral() ||
          !value.isUInt() ||
          value.asUInt() < minimum ||
          value.asUInt() > maximum)
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat,
                                        std::string("Authorization plugin: the option \"") + key +
                                        "\" must be " + range, true);
      }

      return value.asUInt();
    }


    unsigned int ReadSeconds(const VantiroConfiguration& section, const char* key, unsigned int defaultValue)
    {
      // Zero is accepted here, and the upper bound of 86400 seconds is one day.
      return ReadWholeNumber(section, key, defaultValue, 0, 86400, "a whole number of seconds from 0 to 86400");
    }


    unsigned int ReadCount(const VantiroConfiguration& section, const char* key, unsigned int defaultValue,
                           unsigned int maximum)
    {
      // Unlike ReadSeconds(), refuses zero: a count has to allow at least one.
      return ReadWholeNumber(section, key, defaultValue, 1, maximum, "a whole number from 1 to " + std::to_string(maximum));
    }
  }


  PluginOptions PluginOptions::Read(const VantiroConfiguration& hostConfiguration,
                                    const std::function<void(const PluginOptions&)>& urlsRead)
  {
    PluginOptions options;

    Json::Value merged;
    // The defaults go in first, so that the user's section is merged over them below and wins.
    ReadDefaultAuthorizationSection(merged);

    // Also true when the member exists but is not an object, so the branches tell three cases
    // apart. "Authorization": true is refused, a member with a similar name is refused with a
    // hint, and only a configuration with neither is taken as a plug-in that is deliberately off.
    if (!hostConfiguration.IsSection(SECTION))
    {
      // A section that was meant but cannot be read would leave every request unprotected
      const Json::Value& whole = hostConfiguration.GetJson();
      const std::vector<std::string> lookAlikes = ConfigurationWarnings::FindSectionLookAlikes(whole, SECTION);

      if (whole.isObject() &&
          whole.isMember(SECTION))
      {
        LOG(ERROR) << "Authorization plugin: the member \"" << SECTION << "\" of the configuration is not a JSON "
                   << "object: " << REFUSING;
        options.outcome = Outcome_Refused;
      }
      else if (!lookAlikes.empty())
      {
        LOG(ERROR) << "Authorization plugin: the configuration has no section \"" << SECTION << "\" but a member \""
                   << lookAlikes.front() << "\", did you mean \"" << SECTION << "\"? " << REFUSING;
        options.outcome = Outcome_Refused;
      }
      else
      {
        LOG(WARNING) << "No section \"" << SECTION << "\" in the configuration file, "
                     << "the authorization plugin is disabled";
        options.outcome = Outcome_Disabled;
      }
      // The other fields still hold their initial values and urlsRead has not been called, so the
      // caller has to look at the outcome before anything else.
      return options;
    }

    {
      VantiroConfiguration userSection;
      hostConfiguration.GetSection(userSection, SECTION);
      // The warnings examine the user's own section, because after the merge its options could no
      // longer be told from the defaults. MergeJson() comes last for the same reason:
      // WarnReplacedPermissions() needs the default table while it is still in merged.
      ConfigurationWarnings::WarnUnknownOptions(userSection.GetJson(), SECTION);
      ConfigurationWarnings::WarnUnknownNestedOptions(userSection.GetJson(), SECTION);
      WarnReplacedPermissions(merged, userSection.GetJson());
      MergeJson(merged, userSection.GetJson());
    }

    const VantiroConfiguration section(merged, SECTION);

    options.monitoring = MonitoringOptions::Read(section);

    // Before ReadRoutePatterns() and ReadSearchRoot(), which both use the DICOMweb root that is
    // set here.
    ReadHostOptions(options, hostConfiguration);
    AddTokens(options, section, "TokenHttpHeaders", TokenType_HttpHeader);
    AddTokens(options, section, "TokenGetArguments", TokenType_GetArgument);
    ReadUncheckedPaths(options, section);
    ReadRoutePatterns(options.bodyAddressedRoutes, section, "BodyAddressedRoutes", options.dicomWebRoot);
    ReadRoutePatterns(options.listingRoutes, section, "ResourceListingRoutes", options.dicomWebRoot);
    ReadWebServiceUrls(options, section);
    // Copied as raw JSON rows; PermissionParser::Add() interprets them later, and only when user
    // tokens are enabled.
    options.permissions = section.GetJson()["Permissions"];
    options.labelsValiditySeconds = ReadSeconds(section, "LabelsValidity", options.labelsValiditySeconds);   // the parser's
    ReadOpenIdConnect(options, section);

    if (!ReadSearchRoot(options, section))
    {
      options.outcome = Outcome_Refused;
      return options;
    }

    // Placed after both the URLs and "OpenIdConnect" have been read, since either of them makes
    // RegisterCallbacks() register this route.
    if (!options.userProfileUrl.empty() ||
        options.hasOpenIdConnect)
    {
      // The route judges its caller itself: 401 without a token that the web service knows
      options.uncheckedResources.insert("/auth/user/profile");
    }

    if (urlsRead)
    {
      // The options are not final here: the steps below still add paths and can still refuse or
      // raise. The callback gets a reference to a local value and must not keep it.
      urlsRead(options);
    }

    ApplyStandardConfigurations(options, section);
    // Runs after the standard configurations, so that the folders they add are examined together
    // with those of the site.
    ConfigurationWarnings::WarnFoldersCoveringEveryPath(options.uncheckedFolders);

    if (!ReadUncheckedLevels(options, section))
    {
      options.outcome = Outcome_Refused;
      return options;
    }

    ReadWebServiceAccount(options, section);
    ReadWebServiceTransport(options, section);
    ReadRedis(options, section);
    // The current value of the field serves as the default, so the initial values in the class
    // declaration are the ones that apply: 5 seconds here, 100 exchanges and 10 seconds for the
    // next two.
    options.failFastSeconds = ReadSeconds(section, "WebServiceFailFastDuration", options.failFastSeconds);
    options.maxExchangesPerRequest = ReadCount(section, "WebServiceMaxExchangesPerRequest",
                                               options.maxExchangesPerRequest, 100000);
    options.refusedProfileSeconds = ReadSeconds(section, "RefusedProfileDuration", options.refusedProfileSeconds);

    // Tested last, so that the mistakes of the other options are logged or raised first, even for
    // a section that is then refused.
    if (!EnablesSomething(options))
    {
      LOG(ERROR) << "Authorization plugin: the section \"" << SECTION << "\" enables nothing: give "
                 << "\"WebServiceRootUrl\", or \"WebServiceTokenValidationUrl\" (resource tokens) and "
                 << "\"WebServiceUserProfileUrl\" (user tokens); " << REFUSING;
      options.outcome = Outcome_Refused;
    }

    return options;
  }
}
