/**
 * The access tests that the filter's decision and the routes share: whether
 * one of the tokens of a request may reach one resource, and the label test
 * of a user profile. They read the Authorizer's parts and write what they
 * test into a Decision (its steps and its lines); called on the host's HTTP
 * threads, many at once, they keep everything else per call.
 */
#pragma once

#include "../../PluginWrapper/VantiroPluginInterface.h"
#include "../Request/AccessedResource.h"
#include "../WebService/IAuthorizationService.h"
#include "../Request/Token.h"

#include <vector>

namespace VantiroPlugins
{
  class Authorizer;
  class Decision;

  class AccessChecks
  {
  public:
    /** Whether some token of the list (or the anonymous user for an empty list) may access this one resource. */
    static bool IsResourceAccessGranted(const Authorizer& authorizer,
                                        Decision& decision,
                                        const std::vector<TokenAndValue>& authTokens,
                                        VantiroPluginHttpMethod method,
                                        const AccessedResource& access);

    /** Whether a label test was made; when true, granted holds the answer. Every resource named by the list
     *  (one chain, parents first, per resource) must pass on its own: its first resource at a checked level
     *  carries an authorized label, or, when its chain has none, every descendant at the first checked level
     *  below it does (a patient is judged by all its studies). "*" grants everything. */
    static bool HasAuthorizedLabelsForResource(const Authorizer& authorizer,
                                               Decision& decision,
                                               bool& granted,
                                               const AccessedResource::List& resources,
                                               const IAuthorizationService::UserProfile& profile);
  };
}
