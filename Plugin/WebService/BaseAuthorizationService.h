/**
 * The six decision entry points of IAuthorizationService, written once over
 * three protected operations that each back-end supplies. A null token
 * stands for the anonymous user.
 *
 * Holds no state, so it adds nothing to what its back-ends must do to be
 * called from many host threads at once.
 */
#pragma once

#include "IAuthorizationService.h"

namespace VantiroPlugins
{
  class CachedAuthorizationService;

  class BaseAuthorizationService : public IAuthorizationService
  {
    friend class CachedAuthorizationService;

  public:
    /** What a profile request gave: a profile, an explicit refusal of the token by
     *  the back-end, or no answer that says anything about the token. */
    enum ProfileAnswer
    {
      ProfileAnswer_Found,
      ProfileAnswer_Refused,
      ProfileAnswer_Failed
    };

  protected:
    /** As GetUserProfileInternal, telling a refusal apart from a failure. The
     *  default knows no refusals: true is Found, false is Failed. */
    virtual ProfileAnswer FetchUserProfile(unsigned int& validity,
                                           UserProfile& profile,
                                           const Token* token,
                                           const std::string& tokenValue);

    virtual bool IsGrantedInternal(unsigned int& validity,
                                   VantiroPluginHttpMethod method,
                                   const AccessedResource& access,
                                   const Token* token,
                                   const std::string& tokenValue) = 0;

    virtual bool GetUserProfileInternal(unsigned int& validity,
                                        UserProfile& profile,
                                        const Token* token,
                                        const std::string& tokenValue) = 0;

    virtual bool HasUserPermissionInternal(unsigned int& validity,
                                           const std::string& permission,
                                           const UserProfile& profile) = 0;

  public:
    bool IsGranted(unsigned int& validity,
                   VantiroPluginHttpMethod method,
                   const AccessedResource& access,
                   const Token& token,
                   const std::string& tokenValue) override final;

    bool IsGrantedToAnonymousUser(unsigned int& validity,
                                  VantiroPluginHttpMethod method,
                                  const AccessedResource& access) override final;

    bool GetUserProfile(unsigned int& validity,
                        UserProfile& profile,
                        const Token& token,
                        const std::string& tokenValue) override final;

    bool GetAnonymousUserProfile(unsigned int& validity,
                                 UserProfile& profile) override final;

    /** An empty set is granted without asking; otherwise the permissions are asked
     *  in ascending order and the first one held grants. */
    bool HasUserPermission(unsigned int& validity,
                           const std::set<std::string>& anyOfPermissions,
                           const UserProfile& profile) override final;

    /** As HasUserPermission, with a default-constructed profile for the anonymous user. */
    bool HasAnonymousUserPermission(unsigned int& validity,
                                    const std::set<std::string>& anyOfPermissions) override final;
  };
}
