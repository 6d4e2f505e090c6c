/**
 * Everything that the plug-in takes from the host's configuration, read at
 * once into one value: the section "Authorization" merged over the embedded
 * defaults (DefaultConfiguration.h), and the host's own "AuthenticationEnabled"
 * and "DicomWeb.Root". PluginWiring builds the plug-in from it.
 *
 * Read() logs the mistakes of the configuration (unknown options and names,
 * folders that cover every path, an invalid access level, an unusable "Redis")
 * and raises VantiroException for an option that cannot be used; what the
 * plug-in then enables is logged by PluginWiring. A new option is read here
 * and listed in ConfigurationWarnings.cpp.
 *
 * A plain value, copied freely; Read() is start-up code (one thread).
 */
#pragma once

#include "../Request/AccessLevel.h"
#include "MonitoringOptions.h"
#include "../Decision/RoutePattern.h"
#include "../Identity/IdentitySettings.h"
#include "../SharedLayer/RedisSettings.h"
#include "../Request/Token.h"
#include "../../Framework/WebServiceParameters.h"
#include "../../PluginWrapper/VantiroConfiguration.h"

#include <json/value.h>

#include <functional>
#include <list>
#include <set>
#include <string>
#include <vector>

namespace VantiroPlugins
{
  class PluginOptions
  {
  public:
    enum Outcome
    {
      Outcome_Start,      // the options below are to be used
      Outcome_Disabled,   // no section "Authorization": the plug-in does nothing
      Outcome_Refused     // options that exclude each other, logged at ERROR: the start-up fails
    };

    Outcome outcome = Outcome_Start;

    // The host's own options
    bool authenticationEnabled = true;
    std::string dicomWebRoot = "/dicom-web/";

    // The decision log and the metrics
    MonitoringOptions monitoring;

    // What the request filter looks at, "StandardConfigurations" included
    std::set<Token> tokens;
    std::set<std::string> uncheckedResources;
    std::list<std::string> uncheckedFolders;
    std::set<AccessLevel> uncheckedLevels;
    std::vector<RoutePattern> bodyAddressedRoutes;
    std::vector<RoutePattern> listingRoutes;
    Json::Value permissions;   // the rows of "Permissions", added when user tokens are on
    std::string searchRoot;    // "DicomWebSearchRoot" with one "/" at each end; empty: no search routes

    // The web service ("" for a URL that is not given)
    std::string tokenValidationUrl;
    std::string tokenDecoderUrl;
    std::string tokenCreationBaseUrl;
    std::string userProfileUrl;
    std::string settingsRolesUrl;

    bool hasIdentifier = false;
    std::string identifier;

    bool hasCredentials = false;   // the password is taken only with a user name
    std::string username;
    std::string password;

    Vantiro::WebServiceParameters transport;   // timeout, certificate authorities, client certificate
    unsigned int failFastSeconds = 5;          // "WebServiceFailFastDuration"
    unsigned int maxExchangesPerRequest = 100; // "WebServiceMaxExchangesPerRequest"
    unsigned int refusedProfileSeconds = 10;   // "RefusedProfileDuration"
    unsigned int labelsValiditySeconds = 60;   // "LabelsValidity"

    // The identity providers whose tokens the plug-in verifies itself: "OpenIdConnect" given
    bool hasOpenIdConnect = false;
    IdentitySettings openIdConnect;

    // The shared layer: "Redis" given and usable
    bool hasRedis = false;
    RedisSettings redis;

    /** Reads hostConfiguration, the host's whole configuration. urlsRead, when given, is
     *  called once the host options, tokens, unchecked paths, web-service URLs, rules and the
     *  labels' validity are read, before "StandardConfigurations", the access levels and the web-service account
     *  and transport: the start-up logs there what the URLs enable (PluginWiring::StartParsers). */
    static PluginOptions Read(const VantiroConfiguration& hostConfiguration,
                              const std::function<void(const PluginOptions&)>& urlsRead = nullptr);
  };
}
