/*
 * Answers authorization questions from maps keyed by token. LoadJson fills the maps of users and
 * data tokens, CreateToken adds random tokens beside them, and RevokeToken adds values to a set
 * that is consulted before a token is honoured. Request tokens pass through StripBearer, then go
 * to the user map for a profile or to FindResourceToken for grants and decoding. Refused grants
 * and undecodable tokens are ordinary answers with status 200; error statuses are kept for
 * malformed requests, unknown users and unknown token types. The mutex is not recursive, so code
 * that holds it must not call IsRevoked or FindResourceToken.
 */
#include "AuthDirectory.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <stdexcept>

namespace VantiroSamples
{
  namespace
  {
    // Upper bound in seconds of a validity read from the data file. The message in ReadValidity
    // spells the number out, so both must change together.
    const uint32_t MAX_ANSWER_VALIDITY = 3600;

    int64_t SystemClock()
    {
      return std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    }

    ExchangeAnswer Error(int status, const std::string& message)
    {
      ExchangeAnswer answer;
      answer.status = status;
      answer.body = Json::objectValue;
      answer.body["error"] = message;
      return answer;
    }

    /** 32 bytes from the operating system's random source, in hexadecimal. */
    std::string MakeRandomToken()
    {
      std::random_device source;
      static const char digits[] = "0123456789abcdef";
      std::string token;
      // Eight words of 32 bits give eight digits each, 64 characters in all. Digits leave from the
      // low end: 0x1234abcd is written "dcba4321", which does no harm to a random value.
      for (int i = 0; i < 8; i++)
      {
        uint32_t word = source();
        for (int j = 0; j < 8; j++)
        {
          token.push_back(digits[word & 0x0f]);
          word >>= 4;
        }
      }
      return token;
    }

    /** A header value may carry the token after the word "Bearer" and one blank. */
    std::string StripBearer(const std::string& value)
    {
      static const std::string prefix = "bearer ";
      // The size must exceed the prefix, so a lone "Bearer " comes back unchanged instead of as an
      // empty token. Only the head is lowered for the comparison, as the token itself is
      // case-sensitive: "BEARER aBc" gives "aBc".
      if (value.size() > prefix.size())
      {
        std::string head = value.substr(0, prefix.size());
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (head == prefix)
        {
          return value.substr(prefix.size());
        }
      }
      return value;
    }

    std::string GetString(const Json::Value& request, const char* key)
    {
      // isObject comes first because JsonCpp raises an error when isMember is called on a string,
      // number or array. A missing member and one of another type both give the empty string,
      // which callers treat as absent.
      if (request.isObject() && request.isMember(key) && request[key].isString())
      {
        return request[key].asString();
      }
      return std::string();
    }

    std::set<std::string> ReadStringSet(const Json::Value& value, const std::string& where)
    {
      std::set<std::string> result;
      // A missing member reads as null through the const operator[], so an omitted list is an
      // empty set and not an error. Duplicates in the array merge silently.
      if (value.isNull())
      {
        return result;
      }
      if (!value.isArray())
      {
        throw std::invalid_argument(where + " must be an array of strings");
      }
      for (Json::ArrayIndex i = 0; i < value.size(); i++)
      {
        if (!value[i].isString())
        {
          throw std::invalid_argument(where + " must be an array of strings");
        }
        result.insert(value[i].asString());
      }
      return result;
    }

    uint32_t ReadValidity(const Json::Value& value, const std::string& where)
    {
      if (value.isNull())
      {
        return 60;
      }
      // isUInt refuses negative numbers and fractions as well as strings. Zero is accepted, and an
      // omitted value has already become 60 above.
      if (!value.isUInt() || value.asUInt() > MAX_ANSWER_VALIDITY)
      {
        throw std::invalid_argument(where + " must be a number of seconds between 0 and 3600");
      }
      return value.asUInt();
    }

    Json::Value ToArray(const std::set<std::string>& values)
    {
      Json::Value result = Json::arrayValue;
      for (const std::string& value : values)
      {
        result.append(value);
      }
      return result;
    }

    /** "2030-01-31T12:00:00Z", "2030-01-31T12:00:00" (UTC) or "20300131T120000". */
    bool ParseExpirationDate(int64_t& target, const std::string& text)
    {
      struct tm parts = {};
      char trailing = 0;
      // The last conversion counts only when a character follows the seconds: "12:00:00" gives 6,
      // "12:00:00Z" gives 7 with 'Z', and an offset such as "+01:00" gives 7 with '+', which is
      // refused.
      int count = sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &parts.tm_year, &parts.tm_mon,
                         &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &trailing);
      if (!(count == 6 || (count == 7 && trailing == 'Z')))
      {
        // The failed first attempt may have stored some fields, at least the year, so the second
        // one starts from zeros.
        parts = tm();
        count = sscanf(text.c_str(), "%4d%2d%2dT%2d%2d%2d%c", &parts.tm_year, &parts.tm_mon,
                       &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &trailing);
        // The compact form allows nothing after the seconds, not even a 'Z'.
        if (count != 6)
        {
          return false;
        }
      }
      // These ranges apply to calendar numbers, so they must be checked before the shift to the
      // conventions of struct tm. Second 60 leaves room for a leap second.
      if (parts.tm_mon < 1 || parts.tm_mon > 12 || parts.tm_mday < 1 || parts.tm_mday > 31 ||
          parts.tm_hour > 23 || parts.tm_min > 59 || parts.tm_sec > 60 || parts.tm_year < 1970)
      {
        return false;
      }
      // struct tm counts years from 1900 and months from 0: January 2030 becomes 130 and 0. timegm
      // then reads the fields as UTC, where mktime would apply the time zone of the machine.
      parts.tm_year -= 1900;
      parts.tm_mon -= 1;
      target = static_cast<int64_t>(timegm(&parts));
      return true;
    }
  }


  AuthDirectory::AuthDirectory() :
    AuthDirectory(SystemClock)
  {
  }


  // The roles start as an empty object, so GetRoles answers {} and not null when no document was
  // loaded.
  AuthDirectory::AuthDirectory(Clock clock) :
    clock_(clock),
    roles_(Json::objectValue)
  {
  }


  void AuthDirectory::LoadJson(const Json::Value& data)
  {
    if (!data.isObject())
    {
      throw std::invalid_argument("the data file must hold a JSON object");
    }

    // Everything is read into local maps first. An exception on any member then leaves the
    // directory as it was, never half loaded.
    std::map<std::string, User> users;
    const Json::Value& jsonUsers = data["users"];
    if (!jsonUsers.isNull() && !jsonUsers.isObject())
    {
      throw std::invalid_argument("\"users\" must be an object from token to user");
    }
    for (const std::string& token : jsonUsers.getMemberNames())
    {
      const Json::Value& item = jsonUsers[token];
      const std::string where = "users[\"" + token + "\"]";
      // Refusing empty tokens matters to the lookups: GetString turns a missing or non-string
      // token into "", which must match no entry.
      if (token.empty() || !item.isObject() || !item["name"].isString())
      {
        throw std::invalid_argument(where + " must be an object with a \"name\" string");
      }
      User user;
      user.name = item["name"].asString();
      user.permissions = ReadStringSet(item["permissions"], where + ".permissions");
      user.authorizedLabels = ReadStringSet(item["authorized-labels"], where + ".authorized-labels");
      user.validity = ReadValidity(item["validity"], where + ".validity");
      users[token] = user;
    }

    std::map<std::string, ResourceToken> tokens;
    const Json::Value& jsonTokens = data["resource-tokens"];
    if (!jsonTokens.isNull() && !jsonTokens.isObject())
    {
      throw std::invalid_argument("\"resource-tokens\" must be an object from token to grants");
    }
    for (const std::string& value : jsonTokens.getMemberNames())
    {
      const Json::Value& item = jsonTokens[value];
      const std::string where = "resource-tokens[\"" + value + "\"]";
      if (value.empty() || !item.isObject())
      {
        throw std::invalid_argument(where + " must be an object");
      }
      // One value may not be of both kinds, otherwise the same token would give a profile and also
      // grant studies.
      if (users.count(value) != 0)
      {
        throw std::invalid_argument(where + " is also a user token");
      }
      // Neither expiresAt nor link is read from the file, so these tokens keep 0 and "": they do
      // not expire and DecodeToken gives no redirect for them.
      ResourceToken token;
      token.type = item["type"].isString() ? item["type"].asString() : "resource-token";
      token.studies = ReadStringSet(item["studies"], where + ".studies");
      token.methods = ReadStringSet(item["methods"], where + ".methods");
      // An omitted or empty list of methods means read access only, not a token without use.
      if (token.methods.empty())
      {
        token.methods.insert("get");
      }
      token.validity = ReadValidity(item["validity"], where + ".validity");
      tokens[value] = token;
    }

    Json::Value roles = data.isMember("roles") ? data["roles"] : Json::Value(Json::objectValue);

    // Nothing below the checks rejects the data, so the new content replaces the old as a whole.
    // The two maps are swapped outside the lock because their readers take none; this is why
    // loading must precede serving.
    users_.swap(users);
    dataTokens_.swap(tokens);
    std::lock_guard<std::mutex> lock(mutex_);
    roles_ = roles;
  }


  void AuthDirectory::SetLinksBase(const std::string& base)
  {
    linksBase_ = base;
    while (!linksBase_.empty() && linksBase_.back() == '/')
    {
      linksBase_.pop_back();
    }
  }


  size_t AuthDirectory::GetResourceTokenCount() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Expired and revoked tokens still count, since neither is removed from the maps.
    return dataTokens_.size() + createdTokens_.size();
  }


  bool AuthDirectory::IsRevoked(const std::string& value) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return revoked_.count(value) > 0;
  }


  ExchangeAnswer AuthDirectory::RevokeToken(const Json::Value& request)
  {
    if (!request.isObject() || !request["token-value"].isString())
    {
      return Error(400, "\"token-value\" is required");
    }

    std::lock_guard<std::mutex> lock(mutex_);
    // The value is stored without its prefix because IsRevoked is asked about stripped values. It
    // need not be known: revoking a user token, a resource token or an unknown value succeeds
    // alike, and repeating it changes nothing.
    revoked_.insert(StripBearer(request["token-value"].asString()));

    ExchangeAnswer answer;
    answer.body["revoked"] = true;
    return answer;
  }


  // Copies the token into target, so the caller can go on using it after the lock is released. It
  // does not look at the expiry; ValidateToken and DecodeToken each compare it with the clock.
  bool AuthDirectory::FindResourceToken(ResourceToken& target, const std::string& value) const
  {
    // This call takes and releases the mutex itself, so it must stay ahead of the lock taken
    // below, or the thread would block on itself.
    if (IsRevoked(value))
    {
      return false;
    }

    std::map<std::string, ResourceToken>::const_iterator found = dataTokens_.find(value);
    if (found != dataTokens_.end())
    {
      target = found->second;
      return true;
    }

    std::lock_guard<std::mutex> lock(mutex_);
    found = createdTokens_.find(value);
    if (found != createdTokens_.end())
    {
      target = found->second;
      return true;
    }
    return false;
  }


  ExchangeAnswer AuthDirectory::GetUserProfile(const Json::Value& request) const
  {
    if (!request.isObject())
    {
      return Error(400, "a JSON object was expected");
    }
    if (!request.isMember("token-value"))
    {
      return Error(401, "the anonymous user has no profile");
    }

    const std::string value = StripBearer(GetString(request, "token-value"));
    std::map<std::string, User>::const_iterator found = users_.find(value);
    // A revoked user stays in the map, so the revocation has to be checked here too. Both cases
    // give the same answer.
    if (found == users_.end() || IsRevoked(value))
    {
      return Error(401, "unknown user token");
    }

    ExchangeAnswer answer;
    answer.body["name"] = found->second.name;
    answer.body["permissions"] = ToArray(found->second.permissions);
    answer.body["authorized-labels"] = ToArray(found->second.authorizedLabels);
    answer.body["validity"] = found->second.validity;
    return answer;
  }


  ExchangeAnswer AuthDirectory::ValidateToken(const Json::Value& request) const
  {
    if (!request.isObject() || !request["method"].isString() || !request["level"].isString())
    {
      return Error(400, "\"method\" and \"level\" are required");
    }

    ExchangeAnswer answer;
    // The refusal is prepared first, and each early return below sends it as it stands. Only a
    // full match at the end overwrites it.
    answer.body["granted"] = false;
    answer.body["validity"] = 0;

    ResourceToken token;
    if (!request.isMember("token-value") ||
        !FindResourceToken(token, StripBearer(GetString(request, "token-value"))))
    {
      return answer;  // the anonymous user and user tokens are granted no resource
    }

    const int64_t now = clock_();
    // The expiry second itself is already too late: a token with expiresAt 1000 is good at 999 and
    // refused at 1000.
    if (token.expiresAt != 0 && now >= token.expiresAt)
    {
      return answer;
    }

    const std::string vantiroId = GetString(request, "vantiro-id");
    const std::string dicomUid = GetString(request, "dicom-uid");
    // Either identifier is enough, as both kinds share one set. Requests at another level, such as
    // a series, are not granted even if they name a study of the token.
    const bool studyMatches = (request["level"].asString() == "study" &&
                               ((!vantiroId.empty() && token.studies.count(vantiroId) != 0) ||
                                (!dicomUid.empty() && token.studies.count(dicomUid) != 0)));

    // The comparison is case-sensitive, and the default method is the lower-case "get".
    if (studyMatches && token.methods.count(request["method"].asString()) != 0)
    {
      uint32_t validity = token.validity;
      // The answer must not outlive the token. With validity 60, expiresAt 1000 and now 970, the
      // answer is good for 30 seconds; the check above ensures that at least 1 remains.
      if (token.expiresAt != 0 && token.expiresAt - now < static_cast<int64_t>(validity))
      {
        validity = static_cast<uint32_t>(token.expiresAt - now);
      }
      answer.body["granted"] = true;
      answer.body["validity"] = validity;
    }
    return answer;
  }


  std::string AuthDirectory::MakeLink(const Json::Value& resource, const std::string& token) const
  {
    if (linksBase_.empty())
    {
      return std::string();
    }
    // The host identifier wins when a resource carries both. The two identifiers lead to different
    // routes, and an empty result means no link.
    const std::string vantiroId = GetString(resource, "vantiro-id");
    if (!vantiroId.empty())
    {
      return linksBase_ + "/studies/" + vantiroId + "?token=" + token;
    }
    const std::string dicomUid = GetString(resource, "dicom-uid");
    if (!dicomUid.empty())
    {
      return linksBase_ + "/dicom-web/studies/" + dicomUid + "/metadata?token=" + token;
    }
    return std::string();
  }


  ExchangeAnswer AuthDirectory::CreateToken(const std::string& tokenType, const Json::Value& request)
  {
    if (tokenType.empty() || tokenType.find('/') != std::string::npos)
    {
      return Error(404, "unknown token type");
    }
    // A missing "resources" passes here and is caught below, where it leaves the token without
    // studies.
    if (!request.isObject() || (request.isMember("resources") && !request["resources"].isArray()))
    {
      return Error(400, "a JSON object with a \"resources\" array was expected");
    }

    const int64_t now = clock_();
    ResourceToken token;
    token.type = tokenType;
    token.methods.insert("get");
    token.validity = 60;

    const Json::Value& resources = request["resources"];
    for (Json::ArrayIndex i = 0; i < resources.size(); i++)
    {
      const Json::Value& resource = resources[i];
      if (!resource.isObject())
      {
        return Error(400, "each resource must be an object");
      }
      const std::string level = GetString(resource, "level");
      if (!level.empty() && level != "study")
      {
        return Error(400, "this service grants whole studies only (level \"study\")");
      }
      const std::string vantiroId = GetString(resource, "vantiro-id");
      const std::string dicomUid = GetString(resource, "dicom-uid");
      if (vantiroId.empty() && dicomUid.empty())
      {
        return Error(400, "each resource needs \"vantiro-id\" or \"dicom-uid\"");
      }
      // Both identifiers are kept when given, so that ValidateToken recognises the study whichever
      // one a request uses.
      if (!vantiroId.empty())
      {
        token.studies.insert(vantiroId);
      }
      if (!dicomUid.empty())
      {
        token.studies.insert(dicomUid);
      }
    }
    // Passing this check also proves that resources has a first element, on which the link below
    // relies.
    if (token.studies.empty())
    {
      return Error(400, "a token must grant at least one study");
    }

    if (request.isMember("validity-duration"))
    {
      // The bound is ten years, 315360000 seconds, which keeps the sum with the clock far from
      // overflow. The type test comes first because asUInt64 raises an error on values it cannot
      // convert.
      if (!request["validity-duration"].isUInt64() || request["validity-duration"].asUInt64() == 0 ||
          request["validity-duration"].asUInt64() > 10ull * 365 * 24 * 3600)
      {
        return Error(400, "\"validity-duration\" must be a positive number of seconds");
      }
      token.expiresAt = now + static_cast<int64_t>(request["validity-duration"].asUInt64());
    }
    if (request.isMember("expiration-date"))
    {
      int64_t expiresAt = 0;
      if (!request["expiration-date"].isString() ||
          !ParseExpirationDate(expiresAt, request["expiration-date"].asString()))
      {
        return Error(400, "\"expiration-date\" must read as YYYY-MM-DDTHH:MM:SSZ");
      }
      // When both limits are given, the earlier one holds: at 1000, a duration of 600 gives 1600,
      // and a date falling at 1300 lowers it to 1300. Without either, expiresAt stays 0.
      if (token.expiresAt == 0 || expiresAt < token.expiresAt)
      {
        token.expiresAt = expiresAt;
      }
    }

    const std::string value = MakeRandomToken();
    // The link opens the first resource only, though the token grants all of them.
    token.link = MakeLink(resources[0], value);

    {
      // The lock covers the insertion alone; checks and random generation work on local data.
      std::lock_guard<std::mutex> lock(mutex_);
      createdTokens_[value] = token;
    }

    ExchangeAnswer answer;
    answer.body["token"] = value;
    if (!token.link.empty())
    {
      answer.body["url"] = token.link;
    }
    return answer;
  }


  ExchangeAnswer AuthDirectory::DecodeToken(const Json::Value& request) const
  {
    if (!request.isObject())
    {
      return Error(400, "a JSON object was expected");
    }

    ExchangeAnswer answer;
    answer.body = Json::objectValue;

    ResourceToken token;
    if (!FindResourceToken(token, StripBearer(GetString(request, "token-value"))))
    {
      answer.body["error-code"] = "unknown-token";
      return answer;
    }

    answer.body["token-type"] = token.type;
    // An expired token still reports its type, but the error code takes the place of the redirect.
    if (token.expiresAt != 0 && clock_() >= token.expiresAt)
    {
      answer.body["error-code"] = "expired";
    }
    else if (!token.link.empty())
    {
      answer.body["redirect-url"] = token.link;
    }
    return answer;
  }


  ExchangeAnswer AuthDirectory::GetRoles() const
  {
    ExchangeAnswer answer;
    std::lock_guard<std::mutex> lock(mutex_);
    // The assignment copies the whole document under the lock, so a concurrent SetRoles cannot
    // change it while it is being written out.
    answer.body = roles_;
    return answer;
  }


  ExchangeAnswer AuthDirectory::SetRoles(const Json::Value& roles)
  {
    if (!roles.isObject())
    {
      return Error(400, "the roles document must be a JSON object");
    }
    ExchangeAnswer answer;
    std::lock_guard<std::mutex> lock(mutex_);
    // The new document replaces the old one entirely, with no merge of members, and is echoed
    // back.
    roles_ = roles;
    answer.body = roles_;
    return answer;
  }
}
