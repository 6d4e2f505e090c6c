#include "CachedAuthorizationService.h"

#include "AuthorizationWebService.h"
#include "../../Framework/Toolbox.h"
#include "../../Framework/VantiroException.h"

#include <charconv>
#include <cstring>
#include <string>
#include <utility>

namespace VantiroPlugins
{
  namespace
  {
    const char* const GRANTED = "1";
    const char* const REFUSED = "0";

    // Stored under a profile key: the decorated service refused the token. No
    // profile text is empty.
    const char* const REFUSED_PROFILE = "";


    void SetTokenFields(IAuthorizationService::UserProfile& profile,
                        const Token* token,
                        const std::string& tokenValue)
    {
      if (token != nullptr)
      {
        profile.tokenKey = token->GetKey();
        profile.tokenType = token->GetType();
      }
      else
      {
        profile.tokenKey.clear();
        profile.tokenType = TokenType_None;
      }

      profile.tokenValue = tokenValue;
    }

    void AppendEscaped(std::string& target, const std::string& part);

    /** The key of ComputeProfileKey, written over key (whose capacity is kept). */
    void BuildProfileKey(std::string& key, const Token* token, const std::string& tokenValue)
    {
      key.clear();
      if (token == nullptr)
      {
        key.append("user-profile|anonymous");
      }
      else
      {
        key.reserve(16 + token->GetKey().size() + tokenValue.size());
        key.append("user-profile|");
        AppendEscaped(key, token->GetKey());
        key.push_back('|');
        AppendEscaped(key, tokenValue);
      }
    }

    /** Appends part with "%" and "|" escaped, so that the parts of a key cannot run into each other. */
    void AppendEscaped(std::string& target, const std::string& part)
    {
      if (memchr(part.data(), '%', part.size()) == nullptr &&
          memchr(part.data(), '|', part.size()) == nullptr)
      {
        target.append(part);
        return;
      }

      for (char c : part)
      {
        if (c == '%')
        {
          target += "%25";
        }
        else if (c == '|')
        {
          target += "%7C";
        }
        else
        {
          target += c;
        }
      }
    }
  }


  CachedAuthorizationService::CachedAuthorizationService(std::unique_ptr<BaseAuthorizationService> decorated,
                                                         ICacheFactory& factory,
                                                         size_t parsedProfiles) :
    decorated_(std::move(decorated)),
    parsedProfiles_(parsedProfiles),
    refusedProfileValidity_(0),
    waitTimeout_(std::chrono::seconds(AuthorizationWebService::DEFAULT_TIMEOUT_SECONDS)),
    hasStoredPermissions_(false)
  {
    if (decorated_.get() == nullptr)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_InternalError);
    }

    cache_ = factory.CreateNamed("authorization");

    if (cache_.get() == nullptr)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_InternalError);
    }
  }


  namespace
  {
    void AppendNumber(std::string& target, int number)
    {
      char digits[16];
      const std::to_chars_result written = std::to_chars(digits, digits + sizeof(digits), number);
      target.append(digits, written.ptr);
    }

    /** The key of ComputeGrantKey, written over key (whose capacity is kept). */
    void BuildGrantKey(std::string& key,
                       VantiroPluginHttpMethod method,
                       const AccessedResource& access,
                       const Token* token,
                       const std::string& tokenValue)
    {
      key.clear();
      key.reserve(32 + access.GetVantiroId().size() + tokenValue.size());
      AppendNumber(key, static_cast<int>(method));
      key.push_back('|');
      AppendNumber(key, static_cast<int>(access.GetLevel()));
      key.push_back('|');
      AppendEscaped(key, access.GetVantiroId());

      if (token == nullptr)
      {
        key.append("|anonymous");
      }
      else
      {
        key.push_back('|');
        AppendEscaped(key, token->GetKey());
        key.push_back('|');
        AppendEscaped(key, tokenValue);
      }
    }
  }


  std::string CachedAuthorizationService::ComputeGrantKey(VantiroPluginHttpMethod method,
                                                          const AccessedResource& access,
                                                          const Token* token,
                                                          const std::string& tokenValue)
  {
    std::string key;
    BuildGrantKey(key, method, access, token, tokenValue);
    return key;
  }


  std::string CachedAuthorizationService::ComputeProfileKey(const Token* token,
                                                            const std::string& tokenValue)
  {
    std::string key;
    BuildProfileKey(key, token, tokenValue);
    return key;
  }


  std::string CachedAuthorizationService::ComputePermissionKey(const std::string& permission,
                                                               const UserProfile& profile)
  {
    std::string key;
    key.reserve(8 + permission.size() + profile.tokenKey.size() + profile.tokenValue.size());
    AppendEscaped(key, permission);
    key.push_back('|');
    AppendEscaped(key, profile.tokenKey);
    key.push_back('|');
    AppendEscaped(key, profile.tokenValue);
    return key;
  }


  CachedAuthorizationService::GrantAnswer CachedAuthorizationService::LoadGrant(const std::string& key,
                                                                              unsigned int validity,
                                                                              VantiroPluginHttpMethod method,
                                                                              const AccessedResource& access,
                                                                              const Token* token,
                                                                              const std::string& tokenValue)
  {
    GrantAnswer answer;
    answer.validity = validity;
    answer.granted = decorated_->IsGrantedInternal(answer.validity, method, access, token, tokenValue);

    if (answer.validity > 0)
    {
      cache_->Store(key, answer.granted ? GRANTED : REFUSED, answer.validity);
    }

    return answer;
  }


  bool CachedAuthorizationService::IsGrantedInternal(unsigned int& validity,
                                                     VantiroPluginHttpMethod method,
                                                     const AccessedResource& access,
                                                     const Token* token,
                                                     const std::string& tokenValue)
  {
    std::string lookupKey;
    std::string value;
    BuildGrantKey(lookupKey, method, access, token, tokenValue);

    if (cache_->Retrieve(value, lookupKey))
    {
      return value == GRANTED;
    }

    const std::string key = lookupKey;

    // Identical concurrent misses make one call; the caller's validity goes through
    // to it, and every caller gets the validity that it left
    const unsigned int initialValidity = validity;
    GrantAnswer answer;
    if (!grantLoads_.Run(answer, key, waitTimeout_, [&]
                         {
                           return LoadGrant(key, initialValidity, method, access, token, tokenValue);
                         }))
    {
      // The time of this request ran out while another one asked
      throw Vantiro::VantiroException(Vantiro::ErrorCode_NetworkProtocol);
    }

    validity = answer.validity;
    return answer.granted;
  }


  BaseAuthorizationService::ProfileAnswer CachedAuthorizationService::LookupProfileText(std::string& text,
                                                                                        const std::string& key)
  {
    if (!cache_->Retrieve(text, key))
    {
      return ProfileAnswer_Failed;
    }

    // No profile text is empty: an empty one is a remembered refusal (REFUSED_PROFILE)
    return (text.empty() ? ProfileAnswer_Refused : ProfileAnswer_Found);
  }


  bool CachedAuthorizationService::ReadProfileText(UserProfile& profile,
                                                   const std::string& key,
                                                   const std::string& text)
  {
    if (parsedProfiles_.Find(profile, key, text))
    {
      return true;
    }

    // Stored by another process or before the memo was emptied: read once, then kept parsed
    Json::Value json;
    if (!Vantiro::Toolbox::ReadJson(json, text))
    {
      return false;
    }

    UserProfile read;
    AuthorizationWebService::FromJson(read, json);
    parsedProfiles_.Remember(key, text, read);
    profile = read;
    return true;
  }


  BaseAuthorizationService::ProfileAnswer CachedAuthorizationService::LookupUserProfile(UserProfile& profile,
                                                                                        const std::string& key)
  {
    std::string text;
    const ProfileAnswer answer = LookupProfileText(text, key);
    if (answer != ProfileAnswer_Found)
    {
      return answer;
    }

    return ReadProfileText(profile, key, text) ? ProfileAnswer_Found : ProfileAnswer_Failed;
  }


  CachedAuthorizationService::ProfileLoad CachedAuthorizationService::LoadUserProfile(const std::string& key,
                                                                                      const Token* token,
                                                                                      const std::string& tokenValue)
  {
    ProfileLoad load;

    // A load that ended just before this one began may have stored the answer
    load.answer = LookupUserProfile(load.profile, key);
    if (load.answer != ProfileAnswer_Failed)
    {
      return load;
    }

    unsigned int profileValidity = 0;
    load.answer = decorated_->FetchUserProfile(profileValidity, load.profile, token, tokenValue);

    switch (load.answer)
    {
      case ProfileAnswer_Found:
      {
        Json::Value serialized;
        AuthorizationWebService::ToJson(serialized, load.profile);

        std::string text;
        Vantiro::Toolbox::WriteFastJson(text, serialized);

        parsedProfiles_.Remember(key, text, load.profile);
        cache_->Store(key, text, profileValidity);
        break;
      }

      case ProfileAnswer_Refused:
        if (refusedProfileValidity_ > 0)
        {
          cache_->Store(key, REFUSED_PROFILE, refusedProfileValidity_);
        }
        break;

      default:
        break;  // a failure says nothing about the token: asked again next time
    }

    return load;
  }


  BaseAuthorizationService::ProfileAnswer CachedAuthorizationService::LoadMissingProfile(UserProfile& profile,
                                                                                         const std::string& lookupKey,
                                                                                         const Token* token,
                                                                                         const std::string& tokenValue)
  {
    const std::string key = lookupKey;
    ProfileLoad load;
    if (!profileLoads_.Run(load, key, waitTimeout_, [&] { return LoadUserProfile(key, token, tokenValue); }))
    {
      return ProfileAnswer_Failed;  // the time of this request ran out while another one asked
    }

    if (load.answer == ProfileAnswer_Found)
    {
      SetTokenFields(load.profile, token, tokenValue);
      profile = std::move(load.profile);
    }

    return load.answer;
  }


  BaseAuthorizationService::ProfileAnswer CachedAuthorizationService::FetchUserProfile(unsigned int& validity,
                                                                                       UserProfile& profile,
                                                                                       const Token* token,
                                                                                       const std::string& tokenValue)
  {
    std::string lookupKey;
    BuildProfileKey(lookupKey, token, tokenValue);

    UserProfile found;
    const ProfileAnswer answer = LookupUserProfile(found, lookupKey);

    if (answer == ProfileAnswer_Failed)
    {
      return LoadMissingProfile(profile, lookupKey, token, tokenValue);
    }

    if (answer == ProfileAnswer_Found)
    {
      SetTokenFields(found, token, tokenValue);
      profile = std::move(found);
    }

    return answer;
  }


  namespace
  {
    /**
     * The profiles that the calling thread was last given, each with its token
     * fields, for the cache key and the cached text it was read from: a later
     * request that finds the same text under the same key, for a token of the
     * same kind, gets the same profile. An entry that a lease holds is never
     * replaced.
     */
    struct KeptProfiles
    {
      static const size_t COUNT = 4;

      struct Entry
      {
        std::string key;      // empty while the entry holds nothing
        std::string text;
        IAuthorizationService::UserProfile profile;
        unsigned int holds = 0;
      };

      Entry entries[COUNT];
      size_t next = 0;   // the next entry to replace

      Entry* Find(const std::string& key, const std::string& text, TokenType type)
      {
        for (Entry& entry : entries)
        {
          if (entry.key == key &&
              entry.profile.tokenType == type &&
              entry.text == text)
          {
            return &entry;
          }
        }
        return nullptr;
      }

      /** An entry that no lease holds, emptied; null when all are held. */
      Entry* TakeFree()
      {
        for (size_t i = 0; i < COUNT; i++)
        {
          Entry& entry = entries[(next + i) % COUNT];
          if (entry.holds == 0)
          {
            next = (next + i + 1) % COUNT;
            entry.key.clear();
            return &entry;
          }
        }
        return nullptr;
      }
    };
  }


  bool CachedAuthorizationService::ReadUserProfile(unsigned int& validity,
                                                   ProfileLease& lease,
                                                   const Token& token,
                                                   const std::string& tokenValue)
  {
    // The same answers as GetUserProfile; a hit reads the profile where this thread keeps it. The key
    // is built again only for another token than the thread's last one. Nothing below calls back here.
    struct Reading
    {
      std::string tokenKey;     // what lookupKey was built from
      std::string tokenValue;
      bool built = false;
      std::string lookupKey;
      std::string text;
      KeptProfiles kept;
    };

    thread_local Reading reading;
    std::string& lookupKey = reading.lookupKey;
    std::string& text = reading.text;
    KeptProfiles& kept = reading.kept;

    if (!reading.built ||
        reading.tokenValue != tokenValue ||
        reading.tokenKey != token.GetKey())
    {
      reading.built = false;
      BuildProfileKey(lookupKey, &token, tokenValue);
      reading.tokenKey = token.GetKey();
      reading.tokenValue = tokenValue;
      reading.built = true;
    }

    switch (LookupProfileText(text, lookupKey))
    {
      case ProfileAnswer_Refused:
        return false;

      case ProfileAnswer_Found:
      {
        if (KeptProfiles::Entry* entry = kept.Find(lookupKey, text, token.GetType()))
        {
          lease.Keep(entry->profile, entry->holds);
          return true;
        }

        KeptProfiles::Entry* entry = kept.TakeFree();
        UserProfile& target = (entry != nullptr ? entry->profile : lease.Own());
        if (ReadProfileText(target, lookupKey, text))
        {
          SetTokenFields(target, &token, tokenValue);
          if (entry != nullptr)
          {
            entry->text = text;
            entry->key = lookupKey;   // last: the entry holds a whole profile from now on
            lease.Keep(entry->profile, entry->holds);
          }
          return true;
        }

        break;  // an unreadable text: as a miss
      }

      default:
        break;
    }

    return LoadMissingProfile(lease.Own(), lookupKey, &token, tokenValue) == ProfileAnswer_Found;
  }


  bool CachedAuthorizationService::GetUserProfileInternal(unsigned int& validity,
                                                          UserProfile& profile,
                                                          const Token* token,
                                                          const std::string& tokenValue)
  {
    // The caller's validity is never written
    unsigned int unused = 0;
    return FetchUserProfile(unused, profile, token, tokenValue) == ProfileAnswer_Found;
  }


  bool CachedAuthorizationService::HasUserPermissionInternal(unsigned int& validity,
                                                             const std::string& permission,
                                                             const UserProfile& profile)
  {
    // Nothing to find before the first answer that was stored (the web service
    // gives permission answers no validity, so they are never stored)
    if (hasStoredPermissions_.load(std::memory_order_acquire))
    {
      std::string value;
      if (cache_->Retrieve(value, ComputePermissionKey(permission, profile)))
      {
        return value == GRANTED;
      }
    }

    const bool granted = decorated_->HasUserPermissionInternal(validity, permission, profile);

    if (validity > 0)
    {
      cache_->Store(ComputePermissionKey(permission, profile), granted ? GRANTED : REFUSED, validity);
      hasStoredPermissions_.store(true, std::memory_order_release);
    }

    return granted;
  }


  bool CachedAuthorizationService::CreateToken(CreatedToken& response,
                                               const std::string& tokenType,
                                               const std::string& id,
                                               const std::list<VantiroResource>& resources,
                                               const std::string& expirationDate,
                                               const uint64_t& validityDuration)
  {
    return decorated_->CreateToken(response, tokenType, id, resources, expirationDate, validityDuration);
  }


  bool CachedAuthorizationService::DecodeToken(DecodedToken& response,
                                               const std::string& tokenKey,
                                               const std::string& tokenValue)
  {
    return decorated_->DecodeToken(response, tokenKey, tokenValue);
  }


  bool CachedAuthorizationService::HasUserProfile() const
  {
    return decorated_->HasUserProfile();
  }


  bool CachedAuthorizationService::HasCreateToken() const
  {
    return decorated_->HasCreateToken();
  }


  bool CachedAuthorizationService::HasTokenValidation() const
  {
    return decorated_->HasTokenValidation();
  }


  bool CachedAuthorizationService::GetSettingsRoles(Json::Value& roles)
  {
    return decorated_->GetSettingsRoles(roles);
  }


  bool CachedAuthorizationService::UpdateSettingsRoles(Json::Value& response, const Json::Value& roles)
  {
    return decorated_->UpdateSettingsRoles(response, roles);
  }
}
