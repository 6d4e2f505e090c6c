/**
 * What one decision of the filter, or one call of a token or search route,
 * leaves in the decision log: when, which request, from where, who asked,
 * what it touched, the outcome and why. A plain value that owns its texts:
 * the boundary makes one from the Decision of the filter or of a route's call
 * (AuditTrail) and hands it to the decision log, whose writer thread makes it into one JSON line
 * (escaping, time and URI formatting happen there, not on the deciding
 * thread). A record never holds a token value or a password: the GET
 * arguments that carry tokens are not kept, users are named by their
 * profile's name only, and tokens by their keyed fingerprints.
 *
 * Used by one thread at a time.
 */
#pragma once

#include "../../PluginWrapper/VantiroPluginInterface.h"

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace VantiroPlugins
{
  /** The step that decided; its text is a label of the metrics and the "reason" of the log. */
  enum DecisionReason
  {
    DecisionReason_None,                 // no step decided (nothing was configured to decide)
    DecisionReason_DotSegment,           // refused: a "." or ".." segment in the path
    DecisionReason_UncheckedPath,        // served: unchecked resource or folder
    DecisionReason_ConflictingArgument,  // refused: a GET argument given twice with different values
    DecisionReason_InconsistentHierarchy,// refused: a series or instance outside the study it names
    DecisionReason_NoRule,               // no permission rule matches the method and URI
    DecisionReason_AnonymousPermission,  // the anonymous user's permissions were tested
    DecisionReason_UserPermission,       // the users' permissions were tested (no label test to make)
    DecisionReason_Labels,               // a label test decided (or labels "*")
    DecisionReason_ListOfResources,      // refused: a bare list for a label-restricted user
    DecisionReason_BodyAddressedRoute,   // refused: its resources are in the body, the labels cannot judge them
    DecisionReason_ResourceTokens,       // the resource-token answers decided
    DecisionReason_UnparsedUri,          // refused: the URI names no resource to check tokens against
    DecisionReason_Error,                // refused: an error during the decision
    DecisionReason_FilteredSearch,       // a search whose answer is restricted to the user's labels
    DecisionReason_Count
  };

  /** "none", "dot_segment", "unchecked_path", ... */
  const char* DecisionReasonToString(DecisionReason reason);

  struct DecisionRecord
  {
    struct Resource
    {
      std::string level;       // "patient" ... "system", or as a token-creation request names it
      std::string vantiroId;   // at the system level, the path
      std::string dicomUid;    // unused at the system level
    };

    std::chrono::system_clock::time_point time;
    uint64_t number = 0;                   // 0: the log gives the next one
    bool isRoute = false;                  // a call of a route rather than a decision of the filter
    VantiroPluginHttpMethod method = VantiroPluginHttpMethod_Get;
    std::string uri;                       // the path, as the host passes it
    std::vector<std::pair<std::string, std::string>> arguments;   // the GET arguments that carry no token
    std::string client;                    // as the host passes it; empty when unknown

    bool tokensLookedAt = false;
    bool hasTokens = false;
    bool hasUser = false;
    std::string user;                      // the name of the first profile found

    std::vector<Resource> resources;

    bool hasRule = false;
    std::string rulePattern;
    std::string rulePermissions;           // joined with "|"

    std::vector<std::string> steps;        // the tests made, in order, with their outcome
    DecisionReason reason = DecisionReason_None;
    std::string decision;                  // "granted", "refused"; for routes "answered", "refused", "failed"
    std::string error;                     // the error text, when an error decided

    // Only when known: fingerprints (never values) of the resource tokens tested and of the token
    // created; the labels and permissions of the profile that granted; the origin of the request
    // that the trusted proxies tell ("origin" null: their header names no address)
    std::vector<std::string> resourceTokens;
    std::string createdToken;
    std::vector<std::string> grantedLabels;
    std::vector<std::string> matchedPermissions;
    bool hasOrigin = false;
    std::string origin;
    const char* routeReason = nullptr;     // a literal: the reason of a route's line without resources

    /** "anonymous", "resource token" or the user's name; null when the tokens were not looked at. */
    Json::Value GetWho() const;

    /** The record as one line of compact JSON, members in a fixed order ("time" first),
     *  with its line end. Bytes that are not UTF-8 become U+FFFD. The "uri" is the path
     *  followed by the kept GET arguments, percent-encoded. A startId that is not empty is
     *  written as "start-id", after "request" (the log's, hexadecimal digits). */
    void AppendJsonLine(std::string& target, std::string_view startId = std::string_view()) const;

    /** text as a JSON string (quotes included): '"' and '\\' escaped, the control characters
     *  and 0x7f as \u00XX, well-formed UTF-8 as it is, any other byte as \ufffd. */
    static void AppendJsonString(std::string& target, std::string_view text);

    /** UTC, "2026-01-31T12:34:56.789Z"; empty when the calendar cannot hold it. */
    static std::string FormatTime(std::chrono::system_clock::time_point time);
  };
}
