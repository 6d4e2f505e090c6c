/*
 * Maps the public decision calls of the service onto the few protected operations that a back-end
 * implements. Calls made for a token pass its address, and the anonymous ones pass null with an
 * empty token value, so both reach the same back-end operation. A set of permissions is broken up
 * into one question per permission. The caller's validity goes by reference straight to the
 * back-end, and nothing here writes it.
 */
#include "BaseAuthorizationService.h"

namespace VantiroPlugins
{
  // A back-end whose GetUserProfileInternal is itself built on FetchUserProfile, as in
  // CachedAuthorizationService, must override this default, or the two would call each other
  // without end.
  BaseAuthorizationService::ProfileAnswer BaseAuthorizationService::FetchUserProfile(unsigned int& validity,
                                                                                     UserProfile& profile,
                                                                                     const Token* token,
                                                                                     const std::string& tokenValue)
  {
    return (GetUserProfileInternal(validity, profile, token, tokenValue) ?
            ProfileAnswer_Found : ProfileAnswer_Failed);
  }


  bool BaseAuthorizationService::IsGranted(unsigned int& validity,
                                           VantiroPluginHttpMethod method,
                                           const AccessedResource& access,
                                           const Token& token,
                                           const std::string& tokenValue)
  {
    // The pointer refers to the caller's token, so it is good only for the length of this call.
    return IsGrantedInternal(validity, method, access, &token, tokenValue);
  }


  bool BaseAuthorizationService::IsGrantedToAnonymousUser(unsigned int& validity,
                                                          VantiroPluginHttpMethod method,
                                                          const AccessedResource& access)
  {
    return IsGrantedInternal(validity, method, access, nullptr, "");
  }


  bool BaseAuthorizationService::GetUserProfile(unsigned int& validity,
                                                UserProfile& profile,
                                                const Token& token,
                                                const std::string& tokenValue)
  {
    return GetUserProfileInternal(validity, profile, &token, tokenValue);
  }


  bool BaseAuthorizationService::GetAnonymousUserProfile(unsigned int& validity,
                                                         UserProfile& profile)
  {
    return GetUserProfileInternal(validity, profile, nullptr, "");
  }


  bool BaseAuthorizationService::HasUserPermission(unsigned int& validity,
                                                   const std::set<std::string>& anyOfPermissions,
                                                   const UserProfile& profile)
  {
    if (anyOfPermissions.empty())
    {
      // Returns before any question is asked, so validity keeps the value the caller gave it.
      return true;
    }

    // The same validity variable is handed to each question in turn. With {"a", "b"}, where only
    // "b" is held, the back-end is asked twice and the caller sees validity as it stands after
    // "b".
    for (const std::string& permission : anyOfPermissions)
    {
      if (HasUserPermissionInternal(validity, permission, profile))
      {
        return true;
      }
    }

    return false;
  }


  bool BaseAuthorizationService::HasAnonymousUserPermission(unsigned int& validity,
                                                            const std::set<std::string>& anyOfPermissions)
  {
    UserProfile anonymous;
    return HasUserPermission(validity, anyOfPermissions, anonymous);
  }
}
