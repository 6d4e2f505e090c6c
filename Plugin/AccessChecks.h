/**
 * The access tests that the filter and the REST routes share: the tokens a
 * request carries, whether one of them may reach one resource, the label test
 * of a user profile, the check of a token creation, and the profile of a REST
 * request. Called on the host's HTTP threads, many at once; they read the
 * process-wide state only and keep everything else per call.
 */
#pragma once

#include "../PluginWrapper/VantiroPluginInterface.h"
#include "AccessedResource.h"
#include "HttpRequestView.h"
#include "IAuthorizationService.h"
#include "Token.h"

#include <list>
#include <string>
#include <vector>

namespace VantiroPlugins
{
  class AccessChecks
  {
  public:
    /** GetAuthTokens over the configured tokens_. */
    static void GetAuthTokens(std::vector<TokenAndValue>& result,
                              const HttpRequestView& request);

    /** ReplaceAuthTokens over the configured tokens_: result's strings are reused. */
    static void ReplaceAuthTokens(std::vector<TokenAndValue>& result,
                                  const HttpRequestView& request);

    /** Whether some token of the list (or the anonymous user for an empty list) may access this one resource. */
    static bool IsResourceAccessGranted(const std::vector<TokenAndValue>& authTokens,
                                        VantiroPluginHttpMethod method,
                                        const AccessedResource& access);

    /** Whether a label test was made; when true, granted holds the answer. Every resource named by the list
     *  (one chain, parents first, per resource) must pass on its own: its first resource at a checked level
     *  carries an authorized label, or, when its chain has none, every descendant at the first checked level
     *  below it does (a patient is judged by all its studies). "*" grants everything. */
    static bool HasAuthorizedLabelsForResource(bool& granted,
                                               const AccessedResource::List& resources,
                                               const IAuthorizationService::UserProfile& profile);

    /** Whether the caller of a token-creation request may see every listed resource, as a GET of each would be
     *  judged for it: a profile with "*" may list anything; another profile must pass the label test on each;
     *  without a profile, each GET must be served (resource tokens, anonymous user). A resource that cannot be
     *  found on the host, or that names neither a host identifier nor a DICOM UID, is refused; refused then
     *  describes it. Always true when the plug-in checks no request. */
    static bool IsTokenCreationAllowed(std::string& refused,
                                       const std::list<IAuthorizationService::VantiroResource>& resources,
                                       const HttpRequestView& request);

    /** The profile of the first configured token that the REST request carries and that the service knows. */
    static bool GetUserProfileInternal(IAuthorizationService::UserProfile& profile,
                                       const HttpRequestView& request);
  };
}
