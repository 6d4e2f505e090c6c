/**
 * A decorator that keeps the answers of another authorization service in an
 * expiring cache, for the validity that the decorated service gives:
 * resource-token validations and permission checks are stored only for a
 * non-zero validity; a user profile is stored for its validity, where 0 means
 * without expiry. Token creation and decoding and the role settings are
 * forwarded unchanged.
 *
 * Shared between host threads: the decorator holds no lock of its own; the
 * cache serialises each lookup and store internally, and the decorated
 * service is called with no lock held. Two threads missing the same key both
 * ask the decorated service; the later store wins.
 *
 * Keys join their parts with "|"; in the parts that come from requests, the
 * web service or the configuration, "%" and "|" are written "%25" and "%7C"
 * so that two different questions never share a key.
 */
#pragma once

#include "BaseAuthorizationService.h"
#include "ICache.h"
#include "ICacheFactory.h"

#include <memory>
#include <string>

namespace VantiroPlugins
{
  class CachedAuthorizationService : public BaseAuthorizationService
  {
  private:
    std::unique_ptr<BaseAuthorizationService> decorated_;
    std::unique_ptr<ICache> cache_;

  protected:
    bool IsGrantedInternal(unsigned int& validity,
                           VantiroPluginHttpMethod method,
                           const AccessedResource& access,
                           const Token* token,
                           const std::string& tokenValue) override;

    bool GetUserProfileInternal(unsigned int& validity,
                                UserProfile& profile,
                                const Token* token,
                                const std::string& tokenValue) override;

    bool HasUserPermissionInternal(unsigned int& validity,
                                   const std::string& permission,
                                   const UserProfile& profile) override;

  public:
    /** Takes ownership of decorated (null raises InternalError) and creates its cache from factory. */
    CachedAuthorizationService(std::unique_ptr<BaseAuthorizationService> decorated,
                               ICacheFactory& factory);

    static std::string ComputeGrantKey(VantiroPluginHttpMethod method,
                                       const AccessedResource& access,
                                       const Token* token,
                                       const std::string& tokenValue);

    static std::string ComputeProfileKey(const Token* token,
                                         const std::string& tokenValue);

    static std::string ComputePermissionKey(const std::string& permission,
                                            const UserProfile& profile);

    bool CreateToken(CreatedToken& response,
                     const std::string& tokenType,
                     const std::string& id,
                     const std::list<VantiroResource>& resources,
                     const std::string& expirationDate,
                     const uint64_t& validityDuration) override;

    bool DecodeToken(DecodedToken& response,
                     const std::string& tokenKey,
                     const std::string& tokenValue) override;

    bool HasUserProfile() const override;
    bool HasCreateToken() const override;
    bool HasTokenValidation() const override;

    bool GetSettingsRoles(Json::Value& roles) override;
    bool UpdateSettingsRoles(Json::Value& response, const Json::Value& roles) override;
  };
}
