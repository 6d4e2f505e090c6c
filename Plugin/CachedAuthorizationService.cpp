/*
 * Answers resource grants, user profiles and single permissions from a cache, and turns to the
 * wrapped service when the cache has no usable answer. Each of the three lookups builds a text key
 * from the question, tries the cache, then calls the same method of the wrapped service and stores
 * what it answers under that key. Yes/no answers are kept as one character, profiles as JSON text.
 * The constructor refuses a null service or cache, so the methods use both without testing them.
 */
#include "CachedAuthorizationService.h"

#include "AuthorizationWebService.h"
#include "../Framework/Toolbox.h"
#include "../Framework/VantiroException.h"

#include <boost/lexical_cast.hpp>

namespace VantiroPlugins
{
  namespace
  {
    const char* const GRANTED = "1";
    const char* const REFUSED = "0";

    // Makes a part safe to join with "|". The "%" has to be escaped as well, or a literal "%7C"
    // would read like an escaped bar: "a|b" becomes "a%7Cb", while the text "a%7Cb" becomes
    // "a%257Cb".
    std::string Escape(const std::string& part)
    {
      if (part.find_first_of("%|") == std::string::npos)
      {
        return part;
      }

      std::string result;
      // A replaced character grows from one to three, so 8 spare bytes hold four replacements
      // before the string must grow again.
      result.reserve(part.size() + 8);

      for (char c : part)
      {
        if (c == '%')
        {
          result += "%25";
        }
        else if (c == '|')
        {
          result += "%7C";
        }
        else
        {
          result += c;
        }
      }

      return result;
    }
  }


  CachedAuthorizationService::CachedAuthorizationService(std::unique_ptr<BaseAuthorizationService> decorated,
                                                         ICacheFactory& factory) :
    decorated_(std::move(decorated))
  {
    // Tested before the factory is used, so a null service raises without a cache having been
    // created.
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


  std::string CachedAuthorizationService::ComputeGrantKey(VantiroPluginHttpMethod method,
                                                          const AccessedResource& access,
                                                          const Token* token,
                                                          const std::string& tokenValue)
  {
    // Method and level are written as numbers, which cannot contain a separator; only the
    // identifier needs escaping. Method 1, level 2 and identifier "a|b" give "1|2|a%7Cb".
    const std::string prefix = (boost::lexical_cast<std::string>(static_cast<int>(method)) + "|" +
                                boost::lexical_cast<std::string>(static_cast<int>(access.GetLevel())) + "|" +
                                Escape(access.GetVantiroId()));

    if (token == nullptr)
    {
      // This key has four parts and the one with a token has five, so a token whose key is
      // "anonymous" cannot meet the entry of a request without token.
      return prefix + "|anonymous";
    }
    else
    {
      return prefix + "|" + Escape(token->GetKey()) + "|" + Escape(tokenValue);
    }
  }


  std::string CachedAuthorizationService::ComputeProfileKey(const Token* token,
                                                            const std::string& tokenValue)
  {
    if (token == nullptr)
    {
      return "user-profile|anonymous";
    }
    else
    {
      return "user-profile|" + Escape(token->GetKey()) + "|" + Escape(tokenValue);
    }
  }


  // The user is identified by the token fields of the profile, not by its name, so two tokens of
  // one user have separate entries. The profile must therefore carry the key and value of its
  // token.
  std::string CachedAuthorizationService::ComputePermissionKey(const std::string& permission,
                                                               const UserProfile& profile)
  {
    return Escape(permission) + "|" + Escape(profile.tokenKey) + "|" + Escape(profile.tokenValue);
  }


  bool CachedAuthorizationService::IsGrantedInternal(unsigned int& validity,
                                                     VantiroPluginHttpMethod method,
                                                     const AccessedResource& access,
                                                     const Token* token,
                                                     const std::string& tokenValue)
  {
    const std::string key = ComputeGrantKey(method, access, token, tokenValue);

    std::string value;
    if (cache_->Retrieve(value, key))
    {
      // Only the exact text "1" grants; other content reads as a refusal.
      return value == GRANTED;
    }

    const bool granted = decorated_->IsGrantedInternal(validity, method, access, token, tokenValue);

    // A validity of 0 must not reach Store, which would take it as "never expires". Refusals are
    // stored as well as grants.
    if (validity > 0)
    {
      cache_->Store(key, granted ? GRANTED : REFUSED, validity);
    }

    return granted;
  }


  bool CachedAuthorizationService::GetUserProfileInternal(unsigned int& validity,
                                                          UserProfile& profile,
                                                          const Token* token,
                                                          const std::string& tokenValue)
  {
    const std::string key = ComputeProfileKey(token, tokenValue);

    std::string value;
    Json::Value json;
    // A cached text that cannot be parsed counts as a miss: the service is asked and its answer
    // replaces the entry.
    if (cache_->Retrieve(value, key) &&
        Vantiro::Toolbox::ReadJson(json, value))
    {
      AuthorizationWebService::FromJson(profile, json);

      if (token != nullptr)
      {
        // The token fields are set from this call after the JSON is read, because
        // ComputePermissionKey builds its keys from them.
        profile.tokenKey = token->GetKey();
        profile.tokenType = token->GetType();
      }

      profile.tokenValue = tokenValue;
      return true;
    }

    unsigned int profileValidity = 0;
    // A failure leaves the cache alone, so the next call for this token asks the service again.
    if (!decorated_->GetUserProfileInternal(profileValidity, profile, token, tokenValue))
    {
      return false;
    }

    Json::Value serialized;
    AuthorizationWebService::ToJson(serialized, profile);

    std::string text;
    // The text must stay readable by FromJson, which rebuilds the profile from it on a later hit.
    Vantiro::Toolbox::WriteFastJson(text, serialized);

    cache_->Store(key, text, profileValidity);
    return true;
  }


  bool CachedAuthorizationService::HasUserPermissionInternal(unsigned int& validity,
                                                             const std::string& permission,
                                                             const UserProfile& profile)
  {
    const std::string key = ComputePermissionKey(permission, profile);

    std::string value;
    if (cache_->Retrieve(value, key))
    {
      return value == GRANTED;
    }

    const bool granted = decorated_->HasUserPermissionInternal(validity, permission, profile);

    // As for grants, an answer with validity 0 is returned but not kept.
    if (validity > 0)
    {
      cache_->Store(key, granted ? GRANTED : REFUSED, validity);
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


  // This and the next two queries report the abilities of the wrapped service, so wrapping it
  // neither adds nor hides a feature.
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
