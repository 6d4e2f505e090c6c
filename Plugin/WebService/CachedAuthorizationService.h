/**
 * A decorator that keeps the answers of another authorization service in an
 * expiring cache, for the validity that the decorated service gives:
 * resource-token validations and permission checks are stored only for a
 * non-zero validity; a user profile is stored for its validity, where 0 means
 * without expiry; a profile that the decorated service explicitly refused
 * (it does not know the token) is remembered for a short, configurable time,
 * while failures are never remembered. Token creation and decoding and the
 * role settings are forwarded unchanged.
 *
 * A cached profile is kept parsed in the cache's value itself, next to its
 * text (CachedValue's form, made by the first reader of a text that another
 * process stored): ReadUserProfile shares it with the caller, so a hit reads
 * no JSON and copies nothing.
 * Identical misses that run at the same time make one call of the decorated
 * service, whose answer, or failure, all of them get (SingleFlight, per cache
 * key; a waiter gives up when the time of its request runs out). Each
 * miss goes through one Load* function, the place where a further cache
 * level would be asked before the decorated service.
 *
 * Shared between host threads: the cache and the single-flight tables each
 * guard themselves, a cached value is immutable once its form is made; the decorated service is called with no lock
 * held, so slow calls for different keys overlap.
 *
 * Keys join their parts with "|"; in the parts that come from requests, the
 * web service or the configuration, "%" and "|" are written "%25" and "%7C"
 * so that two different questions never share a key.
 */
#pragma once

#include "BaseAuthorizationService.h"
#include "../Caches/ICache.h"
#include "../Caches/ICacheFactory.h"
#include "../Request/RequestDeadline.h"
#include "../../Framework/SingleFlight.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace VantiroPlugins
{
  class CachedAuthorizationService : public BaseAuthorizationService
  {
  private:
    struct GrantAnswer
    {
      bool granted = false;
      unsigned int validity = 0;
    };

    struct ProfileLoad
    {
      ProfileAnswer answer = ProfileAnswer_Failed;
      UserProfile profile;
    };

    std::unique_ptr<BaseAuthorizationService> decorated_;
    std::unique_ptr<ICache> cache_;
    // A failure of the decorated service reaches every waiter: it is not asked again by each of them.
    // Waiting counts as an exchange of the waiter's request (RequestDeadline): at most what is left of
    // the request's time, or waitTimeout_ when it is the request's first exchange.
    Vantiro::SingleFlight<GrantAnswer> grantLoads_{Vantiro::SingleFlightFailure_Shared, &RequestDeadline::Reserve};
    Vantiro::SingleFlight<ProfileLoad> profileLoads_{Vantiro::SingleFlightFailure_Shared, &RequestDeadline::Reserve};
    unsigned int refusedProfileValidity_;
    std::chrono::milliseconds waitTimeout_;
    std::atomic<bool> hasStoredPermissions_;

    /** A validation that the cache does not hold: asks the decorated service. */
    GrantAnswer LoadGrant(const std::string& key,
                          unsigned int validity,
                          VantiroPluginHttpMethod method,
                          const AccessedResource& access,
                          const Token* token,
                          const std::string& tokenValue);

    /** A profile that the cache does not hold: asks the decorated service, then stores
     *  the profile, or the refusal. */
    ProfileLoad LoadUserProfile(const std::string& key,
                                const Token* token,
                                const std::string& tokenValue);

    /** A hit: the cached profile, shared (Found; its token fields may be of another kind of token
     *  than token), or a remembered refusal (Refused); Failed on a miss or an unreadable text. */
    ProfileAnswer LookupUserProfile(std::shared_ptr<const UserProfile>& profile,
                                    const std::string& key,
                                    const Token* token,
                                    const std::string& tokenValue);

    /** The profile that a cached value holds, read from its text once; null when it is not a profile. */
    static const UserProfile* ReadProfileValue(const CachedValue& value,
                                               const Token* token,
                                               const std::string& tokenValue);

    /** The form of a cached profile text: profile, with the token fields of token. */
    static std::unique_ptr<const ICachedForm> MakeParsedProfile(const UserProfile& profile,
                                                                const Token* token,
                                                                const std::string& tokenValue);

    /** A miss: the decorated service is asked (identical misses merged); profile written when Found. */
    ProfileAnswer LoadMissingProfile(UserProfile& profile,
                                     const std::string& lookupKey,
                                     const Token* token,
                                     const std::string& tokenValue);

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

    ProfileAnswer FetchUserProfile(unsigned int& validity,
                                   UserProfile& profile,
                                   const Token* token,
                                   const std::string& tokenValue) override;

    bool HasUserPermissionInternal(unsigned int& validity,
                                   const std::string& permission,
                                   const UserProfile& profile) override;

  public:
    /** GetUserProfile; a hit shares, without a copy, the profile that the cache keeps (copied only
     *  when it was read first for a token of another kind under the same key). */
    bool ReadUserProfile(unsigned int& validity,
                         ProfileLease& lease,
                         const Token& token,
                         const std::string& tokenValue) override;

    /** Takes ownership of decorated (null raises InternalError) and creates its cache from factory. */
    CachedAuthorizationService(std::unique_ptr<BaseAuthorizationService> decorated,
                               ICacheFactory& factory);

    /** Seconds for which a profile that the decorated service refused is answered
     *  false without asking again; 0 (the default) remembers nothing. Start-up only. */
    void SetRefusedProfileValidity(unsigned int seconds) { refusedProfileValidity_ = seconds; }

    /** The longest wait for an identical miss that another request is asking,
     *  when it is the first exchange of a request: the timeout of one exchange. */
    void SetWaitTimeout(unsigned int seconds) { waitTimeout_ = std::chrono::seconds(seconds); }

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
