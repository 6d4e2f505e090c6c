/**
 * An authorization service that passes every call to another one, which the
 * test keeps: a test hands an Authorizer this (the Authorizer owns what it is
 * given) and still reads and scripts its own fake between decisions, over
 * several Authorizers built from changing configurations.
 */
#pragma once

#include "Plugin/WebService/IAuthorizationService.h"

namespace VantiroTests
{
  /* Each override calls the method of the same name on the target, so a fake that counts or
     records calls sees the very method the caller chose. Nothing is cached or locked here:
     repeated calls all arrive, and calls from several threads meet in the target. */
  class ForwardingService : public VantiroPlugins::IAuthorizationService
  {
  private:
    /* Not owned: several forwarders may refer to one service, which must outlive them all. */
    IAuthorizationService& target_;

  public:
    explicit ForwardingService(IAuthorizationService& target) : target_(target) {}

    /* The forwarder never sets validity itself; the reference goes through, so the caller reads
       what the target wrote, or its own earlier value if the target wrote nothing. */
    bool IsGranted(unsigned int& validity, VantiroPluginHttpMethod method, const VantiroPlugins::AccessedResource& access,
                   const VantiroPlugins::Token& token, const std::string& tokenValue) override
    {
      return target_.IsGranted(validity, method, access, token, tokenValue);
    }

    bool IsGrantedToAnonymousUser(unsigned int& validity, VantiroPluginHttpMethod method,
                                  const VantiroPlugins::AccessedResource& access) override
    {
      return target_.IsGrantedToAnonymousUser(validity, method, access);
    }

    bool GetUserProfile(unsigned int& validity, UserProfile& profile, const VantiroPlugins::Token& token,
                        const std::string& tokenValue) override
    {
      return target_.GetUserProfile(validity, profile, token, tokenValue);
    }

    /* Passed to the target's ReadUserProfile rather than built on GetUserProfile, so that the
       target decides how the lease is filled. */
    bool ReadUserProfile(unsigned int& validity, ProfileLease& lease, const VantiroPlugins::Token& token,
                         const std::string& tokenValue) override
    {
      return target_.ReadUserProfile(validity, lease, token, tokenValue);
    }

    bool GetAnonymousUserProfile(unsigned int& validity, UserProfile& profile) override
    {
      return target_.GetAnonymousUserProfile(validity, profile);
    }

    bool HasUserPermission(unsigned int& validity, const std::set<std::string>& anyOfPermissions,
                           const UserProfile& profile) override
    {
      return target_.HasUserPermission(validity, anyOfPermissions, profile);
    }

    bool HasAnonymousUserPermission(unsigned int& validity, const std::set<std::string>& anyOfPermissions) override
    {
      return target_.HasAnonymousUserPermission(validity, anyOfPermissions);
    }

    /* Only the bool and response carry the outcome back; an exception from the target also passes
       through, since no override catches anything. */
    bool CreateToken(CreatedToken& response, const std::string& tokenType, const std::string& id,
                     const std::list<VantiroResource>& resources, const std::string& expirationDate,
                     const uint64_t& validityDuration) override
    {
      return target_.CreateToken(response, tokenType, id, resources, expirationDate, validityDuration);
    }

    bool DecodeToken(DecodedToken& response, const std::string& tokenKey, const std::string& tokenValue) override
    {
      return target_.DecodeToken(response, tokenKey, tokenValue);
    }

    /* These three are asked of the target on each call, not read once at construction, so a test
       can switch a capability on or off while a forwarder is in use. */
    bool HasUserProfile() const override { return target_.HasUserProfile(); }
    bool HasCreateToken() const override { return target_.HasCreateToken(); }
    bool HasTokenValidation() const override { return target_.HasTokenValidation(); }

    bool GetSettingsRoles(Json::Value& roles) override { return target_.GetSettingsRoles(roles); }

    bool UpdateSettingsRoles(Json::Value& response, const Json::Value& roles) override
    {
      return target_.UpdateSettingsRoles(response, roles);
    }
  };
}
