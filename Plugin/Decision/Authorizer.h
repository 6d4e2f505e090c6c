/**
 * The authorization decisions of the plug-in, in one object: it owns the URI
 * and permission parsers, the authorization service behind its caches, the
 * identity providers, the shared layer, the unchecked paths and levels, the token carriers and the
 * route lists, all given once when it is built (by the start-up wiring, from
 * the options) and read-only afterwards. Decide() judges one request of the
 * host's filter; the routes ask it for the decisions they need (token
 * creation, profiles, label and resource-token tests). Every answer is a
 * Decision value: nothing here logs, audits or counts on its own.
 *
 * It also owns what the boundary writes a decision to: its metrics and its
 * decision log (each absent unless the options ask for it), which it hands to
 * what counts (the caches, the web-service client, the host calls).
 *
 * Thread-safe: read-only after construction; the parsers, the service,
 * the shared layer, the metrics and the decision log are safe for concurrent
 * calls themselves. Several can live in one process, each with its own
 * metrics and log; the C callbacks use the running one (GetRunning).
 */
#pragma once

#include "../Request/AccessLevel.h"
#include "Decision.h"
#include "../Request/HttpRequestView.h"
#include "../Request/SearchPath.h"
#include "../Hierarchy/IAuthorizationParser.h"
#include "../Identity/IdentityProviders.h"
#include "../WebService/IAuthorizationService.h"
#include "RoutePattern.h"
#include "../Request/Token.h"

#include "../../PluginWrapper/VantiroPluginInterface.h"

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace VantiroPlugins
{
  class DecisionLog;
  class KeyedHash;
  class Metrics;
  class TrustedProxies;
  class PermissionParser;
  class SharedLayer;

  class Authorizer
  {
  public:
    /** What the wiring builds from the options; any piece may be missing. */
    struct Parts
    {
      // First, so that they go last: the caches and the service below count into the metrics
      std::unique_ptr<Metrics> metrics;                     // with the option "Metrics" only
      std::unique_ptr<DecisionLog> decisionLog;             // with the option "DecisionLog" only
      std::unique_ptr<KeyedHash> tokenFingerprints;         // with the decision log only
      std::unique_ptr<TrustedProxies> trustedProxies;       // with "DecisionLog"."TrustedProxies" only
      bool logMonitoring = false;                           // the scrapes and health checks have lines too
      uint64_t decisionLogId = 0;                           // drawn at random with the decision log
      std::unique_ptr<IAuthorizationParser> authorizationParser;
      std::unique_ptr<IAuthorizationService> authorizationService;
      std::unique_ptr<PermissionParser> permissionParser;   // with user tokens only
      std::shared_ptr<SharedLayer> sharedLayer;             // with the option "Redis" only
      std::unique_ptr<IdentityProviders> identityProviders; // with the option "OpenIdConnect" only
      std::set<std::string> uncheckedResources;
      std::list<std::string> uncheckedFolders;
      std::set<Token> tokens;
      std::set<AccessLevel> uncheckedLevels;
      bool resourceTokensEnabled = false;
      bool userTokensEnabled = false;
      std::vector<RoutePattern> bodyAddressedRoutes;   // refused to users without the label "*"
      std::vector<RoutePattern> listingRoutes;         // refused to the same users
      std::string searchRoot;      // of the label-filtered search routes (SearchPath's form); empty: none
      std::string dicomWebRoot;    // of the host's own DICOMweb routes, with its outer "/"

      Parts();
      ~Parts();
      Parts(Parts&&);
      Parts& operator=(Parts&&);
    };

  private:
    const Parts parts_;

  public:
    /** What a label-filtered search may answer to its caller. */
    struct SearchScope
    {
      bool restricted = false;        // false: the whole archive's answer
      std::set<std::string> labels;   // restricted: to the resources carrying one of these, judged
      AccessLevel checkedLevel = AccessLevel_Study;   // at this level (above it: by their descendants there,
                                                      // below it: by their parent there)
    };

    explicit Authorizer(Parts parts);

    /** Stops the shared layer first, so that no deletion reaches the parser while it goes. */
    ~Authorizer();

    Authorizer(const Authorizer&) = delete;
    Authorizer& operator=(const Authorizer&) = delete;

    /** The one the host's callbacks use; null before the start and after finalisation. */
    static Authorizer* GetRunning();

    /** Start-up and finalisation only, while the host calls no callback: the running one
     *  (null: none) replaces, and destroys, the one before. */
    static void SetRunning(std::unique_ptr<Authorizer> running);

    /** The running one; raises BadSequenceOfCalls when there is none. */
    static Authorizer& GetRunningOrThrow();

    /** The decision of the filter over a view of the request's headers and GET arguments:
     *  path safety, deciding arguments, the permission rule, the user and resource-token
     *  tests. Never throws (an error refuses, with its line). */
    Decision Decide(VantiroPluginHttpMethod method,
                    const char* uri,
                    const char* ip,
                    const HttpRequestView& request) const;

    /** Whether the caller of a token-creation request may see every listed resource, as a GET
     *  of each would be judged for it: a profile with "*" may list anything; another profile
     *  must pass the label test on each; without a profile, each GET must be served (its
     *  decision goes to decision.nested). A resource that cannot be found on the host, or that
     *  names neither a host identifier nor a DICOM UID, is refused; decision.refusedResource then
     *  describes it. Always true when the plug-in checks no request. Fills decision as it goes,
     *  so that what was decided before an error is kept. */
    bool DecideTokenCreation(Decision& decision,
                             const std::list<IAuthorizationService::VantiroResource>& resources,
                             const HttpRequestView& request) const;

    /** Whether a label-filtered search may be answered, and how much of it: a profile with authorized
     *  labels is restricted to them at the first checked level (not at all with "*" or when no level is
     *  checked); without such a profile the host's own DICOMweb search at the same place below its root
     *  is judged as the filter would judge it (that decision goes to decision.nested) and, when served,
     *  answered whole. Always true and whole when the plug-in checks no request. */
    bool DecideFilteredSearch(Decision& decision,
                              SearchScope& scope,
                              const SearchPath& path,
                              const HttpRequestView& request) const;

    /** The profile of the first token that the REST request carries and that a provider verifies
     *  or, failing that, of the first configured token that the service knows; its name goes to
     *  decision. */
    bool GetUserProfile(Decision& decision,
                        IAuthorizationService::UserProfile& profile,
                        const HttpRequestView& request) const;

    /** The configured tokens that the request carries. */
    void GetAuthTokens(std::vector<TokenAndValue>& result, const HttpRequestView& request) const;

    /** Null when not configured. */
    IAuthorizationParser* GetAuthorizationParser() const { return parts_.authorizationParser.get(); }
    IAuthorizationService* GetAuthorizationService() const { return parts_.authorizationService.get(); }
    const PermissionParser* GetPermissionParser() const { return parts_.permissionParser.get(); }
    SharedLayer* GetSharedLayer() const { return parts_.sharedLayer.get(); }
    IdentityProviders* GetIdentityProviders() const { return parts_.identityProviders.get(); }
    Metrics* GetMetrics() const { return parts_.metrics.get(); }
    DecisionLog* GetDecisionLog() const { return parts_.decisionLog.get(); }
    const TrustedProxies* GetTrustedProxies() const { return parts_.trustedProxies.get(); }
    bool IsMonitoringLogged() const { return parts_.logMonitoring; }
    uint64_t GetDecisionLogId() const { return parts_.decisionLogId; }

    /** With the decision log on, the keyed fingerprint of a token's value (64 hexadecimal
     *  digits); empty otherwise. The value itself never reaches a Decision. */
    std::string GetTokenFingerprint(const std::string& value) const;

    /** Raise BadSequenceOfCalls when not configured. */
    IAuthorizationParser& GetAuthorizationParserOrThrow() const;
    IAuthorizationService& GetAuthorizationServiceOrThrow() const;

    const std::set<std::string>& GetUncheckedResources() const { return parts_.uncheckedResources; }
    const std::list<std::string>& GetUncheckedFolders() const { return parts_.uncheckedFolders; }
    const std::set<Token>& GetTokens() const { return parts_.tokens; }
    const std::set<AccessLevel>& GetUncheckedLevels() const { return parts_.uncheckedLevels; }
    bool IsResourceTokensEnabled() const { return parts_.resourceTokensEnabled; }
    bool IsUserTokensEnabled() const { return parts_.userTokensEnabled; }
    const std::vector<RoutePattern>& GetBodyAddressedRoutes() const { return parts_.bodyAddressedRoutes; }
    const std::vector<RoutePattern>& GetListingRoutes() const { return parts_.listingRoutes; }
    const std::string& GetSearchRoot() const { return parts_.searchRoot; }
    const std::string& GetDicomWebRoot() const { return parts_.dicomWebRoot; }

    /** Whether the level is tested (not among the unchecked levels). */
    bool IsLevelChecked(AccessLevel level) const;
  };
}
