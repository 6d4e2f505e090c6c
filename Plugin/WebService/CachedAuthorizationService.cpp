/*
 * Puts a cache in front of another authorization service. Grants, profiles and permission answers
 * are looked up under text keys built from the request and the token; a miss goes to the decorated
 * service, and its answer is stored for the validity that came with it. Concurrent misses on the
 * same grant or profile are merged into one load, while permission misses each ask for themselves.
 * Profiles are kept as JSON text together with a parsed form, which lets hits share one object.
 * Token creation, token decoding and the role settings bypass the cache.
 */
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
    // Grants and permission answers are stored as these texts. Readers compare with GRANTED only,
    // so any other stored text counts as a refusal.
    const char* const GRANTED = "1";
    const char* const REFUSED = "0";

    // Stored under a profile key: the decorated service refused the token. No
    // profile text is empty.
    const char* const REFUSED_PROFILE = "";


    // The serialized profile carries no token fields, so they are filled in from the token of the
    // current request. ComputePermissionKey later reads tokenKey and tokenValue from the profile;
    // left unset, they would make different tokens share one permission answer.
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

    // Declared ahead of its definition because BuildProfileKey calls it first.
    void AppendEscaped(std::string& target, const std::string& part);

    /** The key of ComputeProfileKey, written over key (whose capacity is kept). */
    void BuildProfileKey(std::string& key, const Token* token, const std::string& tokenValue)
    {
      key.clear();
      if (token == nullptr)
      {
        // This key has one separator and a token's key has two, so they cannot be equal: a token
        // with key "anonymous" and an empty value gives "user-profile|anonymous|".
        key.append("user-profile|anonymous");
      }
      else
      {
        // The prefix takes 13 characters and the separator one, so 16 covers the fixed part.
        // Escaping may still make the string grow beyond the reservation, which costs a
        // reallocation but changes nothing else.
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
      // Parts without either special character, found by two scans, are appended in one go; the
      // loop below is needed only when something must be escaped.
      if (memchr(part.data(), '%', part.size()) == nullptr &&
          memchr(part.data(), '|', part.size()) == nullptr)
      {
        target.append(part);
        return;
      }

      // For example, "a|b" becomes "a%7Cb". The percent sign has to be escaped too: a part that
      // already reads "a%7Cb" becomes "a%257Cb" and so stays distinct from the first.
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


  // Takes ownership of the decorated service. Until other values are set, refused profiles are not
  // remembered, because their validity is 0, and a request waits for another one's load no longer
  // than the default exchange timeout.
  CachedAuthorizationService::CachedAuthorizationService(std::unique_ptr<BaseAuthorizationService> decorated,
                                                         ICacheFactory& factory) :
    decorated_(std::move(decorated)),
    refusedProfileValidity_(0),
    waitTimeout_(std::chrono::seconds(AuthorizationWebService::DEFAULT_TIMEOUT_SECONDS)),
    hasStoredPermissions_(false)
  {
    // The other methods use decorated_ and cache_ without testing them, so construction fails if
    // either is null.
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
    // Writes the decimal digits without going through a temporary string. The longest 32-bit
    // value, "-2147483648", has 11 characters and fits the buffer; to_chars adds no terminating
    // zero, so the end comes from written.ptr.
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
      // With method 0, level 1, identifier "abc", token key "k" and token value "v", the key is
      // "0|1|abc|k|v"; for the anonymous user it is "0|1|abc|anonymous". The second has one
      // separator fewer, so no token can produce it. Requests that agree in all these parts share
      // one answer.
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


  // Works from the token fields of the profile, since no token is at hand when permissions are
  // asked. Permission "view" with key "k" and value "v" gives "view|k|v"; a default profile with
  // empty token fields gives "view||".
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


  // Runs as the shared load of a grant miss. It works on its own copy of the validity, which
  // travels back inside the answer, so that callers who only waited receive it as well.
  CachedAuthorizationService::GrantAnswer CachedAuthorizationService::LoadGrant(const std::string& key,
                                                                              unsigned int validity,
                                                                              VantiroPluginHttpMethod method,
                                                                              const AccessedResource& access,
                                                                              const Token* token,
                                                                              const std::string& tokenValue)
  {
    GrantAnswer answer;
    answer.validity = validity;
    // Must come before the test below, because this call may change answer.validity. If it raises,
    // nothing is stored.
    answer.granted = decorated_->IsGrantedInternal(answer.validity, method, access, token, tokenValue);

    // A validity of 0 means that the answer holds for this request only. A refusal with a positive
    // validity is stored just like a grant.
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

    // On a hit the caller's validity is left as it was; the remaining lifetime of the entry is not
    // reported.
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

    // Reached only when an answer was obtained, so a timeout or an exception leaves the caller's
    // validity unchanged.
    validity = answer.validity;
    return answer.granted;
  }


  namespace
  {
    /** A cached profile text, read: the profile with the token fields of the reader that read it
     *  (the same for every reader of its key but, perhaps, the token's kind). */
    struct ParsedProfile : public ICachedForm
    {
      IAuthorizationService::UserProfile profile;
    };

    // Tells whether SetTokenFields would leave the profile as it is. If so, the shared object can
    // be handed out directly; if not, the reader needs a copy of its own.
    bool HasTokenFields(const IAuthorizationService::UserProfile& profile,
                        const Token* token,
                        const std::string& tokenValue)
    {
      return (token == nullptr ?
              (profile.tokenType == TokenType_None && profile.tokenKey.empty()) :
              (profile.tokenType == token->GetType() && profile.tokenKey == token->GetKey())) &&
        profile.tokenValue == tokenValue;
    }
  }


  // Copies the profile, so the caller's record stays usable after the form has gone into the
  // cache, and sets the token fields before the form becomes read-only.
  std::unique_ptr<const ICachedForm> CachedAuthorizationService::MakeParsedProfile(const UserProfile& profile,
                                                                                 const Token* token,
                                                                                 const std::string& tokenValue)
  {
    std::unique_ptr<ParsedProfile> parsed(new ParsedProfile);
    parsed->profile = profile;
    SetTokenFields(parsed->profile, token, tokenValue);
    return parsed;
  }


  // The returned pointer leads into the form owned by value, so the caller must keep value alive
  // while using it. Null means that no usable profile could be read.
  const IAuthorizationService::UserProfile* CachedAuthorizationService::ReadProfileValue(const CachedValue& value,
                                                                                       const Token* token,
                                                                                       const std::string& tokenValue)
  {
    // Read once per cached value (a text stored by another process, or before its form was
    // made), by the first reader; every later reader gets the same profile
    const ICachedForm* form = value.GetForm([&] (const std::string& text) -> std::unique_ptr<const ICachedForm>
    {
      Json::Value json;
      // Text that does not parse as JSON gives no form, which LookupUserProfile then reports as a
      // miss.
      if (!Vantiro::Toolbox::ReadJson(json, text))
      {
        return nullptr;
      }

      UserProfile read;
      AuthorizationWebService::FromJson(read, json);
      return MakeParsedProfile(read, token, tokenValue);
    });

    // The cast gives null both for a missing form and for a form of another type, so one test
    // covers the two cases.
    const ParsedProfile* parsed = dynamic_cast<const ParsedProfile*>(form);
    return (parsed != nullptr ? &parsed->profile : nullptr);
  }


  // Asks the cache alone and never the decorated service. Here ProfileAnswer_Failed stands for a
  // miss, and profile is set only when the answer is ProfileAnswer_Found.
  BaseAuthorizationService::ProfileAnswer CachedAuthorizationService::LookupUserProfile(
    std::shared_ptr<const UserProfile>& profile, const std::string& key, const Token* token,
    const std::string& tokenValue)
  {
    std::shared_ptr<const CachedValue> value = cache_->Find(key);
    if (value == nullptr)
    {
      return ProfileAnswer_Failed;
    }

    // No profile text is empty: an empty one is a remembered refusal (REFUSED_PROFILE)
    if (value->GetText().empty())
    {
      return ProfileAnswer_Refused;
    }

    // The test for a refusal has to come first: an empty text is not a JSON document, so it would
    // be taken here for an unreadable entry and the service would be asked again.
    const UserProfile* read = ReadProfileValue(*value, token, tokenValue);
    if (read == nullptr)
    {
      return ProfileAnswer_Failed;  // an unreadable text: as a miss
    }

    // Shares the cached value, which stays alive as long as profile
    profile = std::shared_ptr<const UserProfile>(std::move(value), read);
    return ProfileAnswer_Found;
  }


  // The body of the shared load behind a profile miss: looks once more, then asks the decorated
  // service and stores what it learned. The result carries the profile by value, so it does not
  // depend on the cache entry.
  CachedAuthorizationService::ProfileLoad CachedAuthorizationService::LoadUserProfile(const std::string& key,
                                                                                      const Token* token,
                                                                                      const std::string& tokenValue)
  {
    ProfileLoad load;

    // A load that ended just before this one began may have stored the answer
    std::shared_ptr<const UserProfile> found;
    // Suppose request A misses, and the load of request B stores its answer and ends before A
    // starts its own. A then finds the answer here and makes no second call to the service.
    load.answer = LookupUserProfile(found, key, token, tokenValue);
    if (load.answer == ProfileAnswer_Found)
    {
      // A copy, because the cached profile is shared with other readers and constant.
      load.profile = *found;
    }
    // A remembered refusal ends the load just as a found profile does; only a miss goes on to the
    // service.
    if (load.answer != ProfileAnswer_Failed)
    {
      return load;
    }

    // Local to the load: the decorated service sets it and the cache receives it, but it is not
    // passed back to those who asked for the profile.
    unsigned int profileValidity = 0;
    load.answer = decorated_->FetchUserProfile(profileValidity, load.profile, token, tokenValue);

    switch (load.answer)
    {
      case ProfileAnswer_Found:
      {
        Json::Value serialized;
        // ToJson leaves out the token fields, so the token value is not part of the stored text.
        // The parsed form stored beside it does hold them.
        AuthorizationWebService::ToJson(serialized, load.profile);

        std::string text;
        Vantiro::Toolbox::WriteFastJson(text, serialized);

        // Stored with its form, so that no hit reads the text
        cache_->StoreValue(key, std::make_shared<const CachedValue>(
                             std::move(text), MakeParsedProfile(load.profile, token, tokenValue)), profileValidity);
        break;
      }

      case ProfileAnswer_Refused:
        // With a validity of 0, refusals are not remembered and each later request asks the
        // service again. With 30, for instance, the empty text is stored with a validity of 30,
        // and hits on it answer ProfileAnswer_Refused without a call.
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


  // The path taken after a miss in the cache. Requests with the same key join one load through
  // profileLoads_, and profile is written only if that load found one.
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
      // The load may have been started by another request whose token has the same key and value
      // but a different type, as the type is not part of the cache key. Each caller therefore sets
      // the fields of its own token.
      SetTokenFields(load.profile, token, tokenValue);
      profile = std::move(load.profile);
    }

    return load.answer;
  }


  // Looks in the cache first and falls back on the shared load. The caller gets a private copy;
  // ReadUserProfile gives the same answers without copying on most hits.
  BaseAuthorizationService::ProfileAnswer CachedAuthorizationService::FetchUserProfile(unsigned int& validity,
                                                                                       UserProfile& profile,
                                                                                       const Token* token,
                                                                                       const std::string& tokenValue)
  {
    const std::string lookupKey = ComputeProfileKey(token, tokenValue);

    std::shared_ptr<const UserProfile> found;
    const ProfileAnswer answer = LookupUserProfile(found, lookupKey, token, tokenValue);

    // Covers a missing entry as well as an unreadable one, so a damaged text is replaced once the
    // service has given a new profile.
    if (answer == ProfileAnswer_Failed)
    {
      return LoadMissingProfile(profile, lookupKey, token, tokenValue);
    }

    if (answer == ProfileAnswer_Found)
    {
      profile = *found;
      // The copy belongs to the caller, so its token fields can be overwritten without disturbing
      // other readers of the cached object.
      SetTokenFields(profile, token, tokenValue);
    }

    return answer;
  }


  bool CachedAuthorizationService::ReadUserProfile(unsigned int& validity,
                                                   ProfileLease& lease,
                                                   const Token& token,
                                                   const std::string& tokenValue)
  {
    // The same answers as GetUserProfile; a hit shares the profile that the cache keeps
    const std::string lookupKey = ComputeProfileKey(&token, tokenValue);

    std::shared_ptr<const UserProfile> found;
    switch (LookupUserProfile(found, lookupKey, &token, tokenValue))
    {
      case ProfileAnswer_Refused:
        // The lease is left untouched, as there is no profile to read.
        return false;

      case ProfileAnswer_Found:
        // A match on the key already settles the token's key and value, so in practice only the
        // token type can differ here.
        if (HasTokenFields(*found, &token, tokenValue))
        {
          lease.Keep(std::move(found));
        }
        else
        {
          // Read first for a token of another kind under the same key: a copy with this token's fields
          UserProfile& own = lease.Own();
          own = *found;
          SetTokenFields(own, &token, tokenValue);
        }
        return true;

      default:
        // The loaded profile goes into the lease's own record. A refusal and a failure both come
        // back as false, and the caller cannot tell them apart.
        return LoadMissingProfile(lease.Own(), lookupKey, &token, tokenValue) == ProfileAnswer_Found;
    }
  }


  // Reduces the three possible answers to a boolean, so a refused token and an unreachable service
  // both give false. This relies on FetchUserProfile being overridden in this class, since the
  // default one calls back into this method.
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
      // The key comes from the profile's token fields, so the profile must have had them set, as
      // the profile methods above do. On a hit, validity is not changed.
      if (cache_->Retrieve(value, ComputePermissionKey(permission, profile)))
      {
        return value == GRANTED;
      }
    }

    const bool granted = decorated_->HasUserPermissionInternal(validity, permission, profile);

    // Tests the validity as the decorated service left it. The flag is raised only after the
    // store, and nothing in this class's methods here lowers it again, so from then on each
    // permission question starts with a lookup.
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
    // Forwarded each time: two identical requests reach the service twice, instead of the second
    // one receiving the token made for the first.
    return decorated_->CreateToken(response, tokenType, id, resources, expirationDate, validityDuration);
  }


  bool CachedAuthorizationService::DecodeToken(DecodedToken& response,
                                               const std::string& tokenKey,
                                               const std::string& tokenValue)
  {
    // The decoded content is not kept here, so decoding the same token again asks the decorated
    // service again.
    return decorated_->DecodeToken(response, tokenKey, tokenValue);
  }


  bool CachedAuthorizationService::HasUserProfile() const
  {
    // This and the two queries below report what the decorated service offers, so adding the cache
    // does not change which features appear available.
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
    // Read from the decorated service on each call, so roles changed through UpdateSettingsRoles
    // are not hidden behind an older cached copy.
    return decorated_->GetSettingsRoles(roles);
  }


  bool CachedAuthorizationService::UpdateSettingsRoles(Json::Value& response, const Json::Value& roles)
  {
    // Only forwards the new roles. Grants, profiles and permission answers stored earlier are not
    // removed and can still be served while their validity lasts.
    return decorated_->UpdateSettingsRoles(response, roles);
  }
}
