/**
 * Every question that the plug-in puts to its authorization back-end.
 *
 * Decision operations return a validity: the number of seconds during which
 * the answer may be reused (0: the back-end named none). It is written only
 * where the back-end says so; callers set it to 0 first.
 * Implementations are called from many host threads at once.
 */
#pragma once

#include "../../PluginWrapper/VantiroPluginInterface.h"
#include "../Request/AccessedResource.h"
#include "../Request/Token.h"

#include <json/value.h>

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>

namespace VantiroPlugins
{
  class IAuthorizationService
  {
  public:
    struct UserProfile
    {
      std::string name;
      std::set<std::string> permissions;
      std::set<std::string> authorizedLabels;
      TokenType tokenType = TokenType_None;
      std::string tokenKey;
      std::string tokenValue;
    };

    struct DecodedToken
    {
      std::string redirectUrl;
      std::string errorCode;
      std::string tokenType;
    };

    struct CreatedToken
    {
      std::string url;
      std::string token;
    };

    /** One resource named in a token-creation request; an empty string means absent. */
    struct VantiroResource
    {
      std::string dicomUid;
      std::string vantiroId;
      std::string url;
      std::string level;
    };

    /**
     * The profile that ReadUserProfile gives: a profile that the service keeps
     * (shared and immutable: no copy), held for as long as the lease keeps it,
     * or the lease's own one. Not shared between threads.
     */
    class ProfileLease
    {
    private:
      UserProfile own_;
      std::shared_ptr<const UserProfile> kept_;   // null: the lease gives own_

    public:
      ProfileLease() = default;

      ProfileLease(const ProfileLease&) = delete;
      ProfileLease& operator=(const ProfileLease&) = delete;

      const UserProfile& Get() const { return (kept_ != nullptr ? *kept_ : own_); }

      /** The lease's own profile, which Get gives from now on. */
      UserProfile& Own()
      {
        kept_.reset();
        return own_;
      }

      /** Get gives kept (not null) from now on, which the lease keeps alive. */
      void Keep(std::shared_ptr<const UserProfile> kept)
      {
        kept_ = std::move(kept);
      }
    };

    IAuthorizationService() = default;
    IAuthorizationService(const IAuthorizationService&) = delete;
    IAuthorizationService& operator=(const IAuthorizationService&) = delete;

    virtual ~IAuthorizationService() {}

    virtual bool IsGranted(unsigned int& validity,
                           VantiroPluginHttpMethod method,
                           const AccessedResource& access,
                           const Token& token,
                           const std::string& tokenValue) = 0;

    virtual bool IsGrantedToAnonymousUser(unsigned int& validity,
                                          VantiroPluginHttpMethod method,
                                          const AccessedResource& access) = 0;

    virtual bool GetUserProfile(unsigned int& validity,
                                UserProfile& profile,
                                const Token& token,
                                const std::string& tokenValue) = 0;

    /** GetUserProfile, giving the profile through lease (left with an empty profile when false);
     *  a service may give a profile that it keeps instead of a copy. */
    virtual bool ReadUserProfile(unsigned int& validity,
                                 ProfileLease& lease,
                                 const Token& token,
                                 const std::string& tokenValue)
    {
      return GetUserProfile(validity, lease.Own(), token, tokenValue);
    }

    virtual bool GetAnonymousUserProfile(unsigned int& validity,
                                         UserProfile& profile) = 0;

    virtual bool HasUserPermission(unsigned int& validity,
                                   const std::set<std::string>& anyOfPermissions,
                                   const UserProfile& profile) = 0;

    virtual bool HasAnonymousUserPermission(unsigned int& validity,
                                            const std::set<std::string>& anyOfPermissions) = 0;

    virtual bool CreateToken(CreatedToken& response,
                             const std::string& tokenType,
                             const std::string& id,
                             const std::list<VantiroResource>& resources,
                             const std::string& expirationDate,
                             const uint64_t& validityDuration) = 0;

    virtual bool DecodeToken(DecodedToken& response,
                             const std::string& tokenKey,
                             const std::string& tokenValue) = 0;

    virtual bool HasUserProfile() const = 0;
    virtual bool HasCreateToken() const = 0;
    virtual bool HasTokenValidation() const = 0;

    virtual bool GetSettingsRoles(Json::Value& roles) = 0;
    virtual bool UpdateSettingsRoles(Json::Value& response, const Json::Value& roles) = 0;
  };
}
