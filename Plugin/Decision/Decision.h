/**
 * What the plug-in decided about one request, or about one call of a route,
 * as a plain value that owns its texts: the outcome, the step that decided
 * and why, the permission rule and the permissions it asked, the resources
 * with their labels, who asked (user, resource token, anonymous), the tests
 * made with their outcomes, and the log lines that the decision must write,
 * in order, each with its level and the place in the sources where its step
 * was made. The Authorizer fills one; the boundary (DecisionWriter) writes
 * its lines through the host, hands it to the decision log and counts it in
 * the metrics. Nothing else is done while deciding.
 *
 * A plain value, used by one thread at a time.
 */
#pragma once

#include "../Request/AccessedResource.h"
#include "../Audit/DecisionRecord.h"

#include "../../Framework/Enumerations.h"
#include "../../Framework/Logging.h"
#include "../../PluginWrapper/VantiroPluginInterface.h"

#include <chrono>
#include <set>
#include <string>
#include <vector>

/** The source file base name and the line of the statement that uses it, for a Decision's line. */
#define DECISION_HERE ::Vantiro::Logging::SourceBaseName(__FILE__), __LINE__

namespace VantiroPlugins
{
  class Decision
  {
  public:
    /** One line that the decision writes to the host's log: text + suffix. */
    struct Line
    {
      Vantiro::Logging::LogLevel level;
      const char* file;   // base name of the source file, a literal
      int line;
      std::string text;
      const char* suffix;   // a literal
    };

    /** One test made, with its outcome: text + suffix is the step of the decision log. */
    struct Step
    {
      DecisionReason reason;
      std::string text;
      const char* suffix;   // a literal
    };

    /** Who the decision was made for. */
    enum Identity
    {
      Identity_Unknown,         // the tokens were not looked at
      Identity_Anonymous,       // no token
      Identity_ResourceToken,   // tokens, none of which gave a profile
      Identity_User             // the profile of user
    };

    VantiroPluginHttpMethod method = VantiroPluginHttpMethod_Get;
    std::string uri;         // the path as judged ("//" collapsed)
    std::string client;      // as the host passes it

    bool granted = false;
    DecisionReason reason = DecisionReason_None;
    bool recorded = true;    // false: neither the decision log nor the metrics see it (no path to judge)
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    /** Where the user's profile came from. */
    enum IdentitySource
    {
      IdentitySource_None,            // no profile
      IdentitySource_WebService,      // the web service's profile of the token
      IdentitySource_Provider,        // a provider's JWS, verified here
      IdentitySource_Introspection    // a provider's introspection of an opaque token
    };

    bool tokensLookedAt = false;   // SetTokens() was called
    bool hasTokens = false;
    bool hasUser = false;
    std::string user;        // the name of the first profile found
    IdentitySource identitySource = IdentitySource_None;   // of that profile

    bool hasResources = false;
    AccessedResource::List resources;   // those of the last parse, with their labels

    bool hasRule = false;
    std::string rulePattern;
    std::string rulePermissions;        // joined with "|"

    std::vector<Step> steps;
    std::vector<Line> lines;

    bool failed = false;     // an error decided
    std::string error;

    /** A resource that a route's request names in its body, as it names it. */
    struct ListedResource
    {
      std::string level;
      std::string vantiroId;
      std::string dicomUid;
    };

    std::vector<ListedResource> listedResources;   // in the order of the request
    std::string refusedResource;        // token creation: the listed resource refused

    // Decisions of a GET of a resource that this one asked (token creation), written before its lines
    std::vector<Decision> nested;

    // The call of a route: how it ended, when not "answered" ("refused", "failed"; a literal);
    // error then says why
    const char* routeOutcome = nullptr;
    // The call of a route: what it decides when it touches no resource ("user_profile"; a literal)
    const char* routeReason = nullptr;

    // For the decision log, only when it is on: keyed fingerprints (never the values) of the
    // tokens tested as resource tokens, in order, and of the token that a token creation made
    std::vector<std::string> tokenFingerprints;
    std::string createdTokenFingerprint;

    std::set<std::string> grantedLabels;        // the labels of the profile that granted ("*": all)
    std::set<std::string> matchedPermissions;   // the profile's permissions that the rule asked

    Identity GetIdentity() const;

    /** One line to write. */
    void Log(const char* file, int line, Vantiro::Logging::LogLevel level, std::string text);

    /** The step that decides (so far), without a line. */
    void SetReason(DecisionReason decided) { reason = decided; }

    /** The step that decides (so far), with the test it made, without a line. */
    void AddStep(DecisionReason decided, std::string text, const char* suffix = "");

    /** The step that decides (so far), with the test made and its INFO line text + suffix. */
    void LogStep(const char* file, int line, DecisionReason decided, std::string text, const char* suffix);

    void SetTokens(bool present);

    /** The first name is kept, with where its profile came from. */
    void SetUser(const std::string& name, IdentitySource source = IdentitySource_WebService);

    /** Replaces those set before. */
    void SetResources(AccessedResource::List list);

    void AddListedResource(std::string level, std::string vantiroId, std::string dicomUid);

    /** Copies of the rule's texts. */
    void SetRule(const std::string& pattern, const std::string& permissions);

    /** An error decided: refused, with an ERROR line. */
    void Fail(const char* file, int line, const std::string& what);

    /** An error decided: refused, without a line. */
    void SetError(const std::string& what);

    /** A route call that returns without its usual answer: outcome is a literal ("failed" when
     *  the back-end failed, "refused" when the route sent the refusal itself), why its reason. */
    void SetRouteOutcome(const char* outcome, const std::string& why);

    /** What a decision made during a route call found, taken into the call's own (this):
     *  the tokens, the user (the first one is kept), the resources (a decision with resources
     *  replaces those before, listed ones included), the rule, the tests, the deciding step.
     *  Neither its lines nor its error. */
    void TakeFindings(const Decision& part);

    /** A fingerprint of a token tested as a resource token (kept once). */
    void AddTokenFingerprint(std::string fingerprint);
  };
}
