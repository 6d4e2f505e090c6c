/**
 * What the sample authorization web service knows and decides: users (a
 * token gives a name, permissions, authorized labels and the lifetime of the
 * answer), resource tokens (a token gives studies, by host identifier or
 * DICOM UID, and the HTTP methods allowed on them), the tokens it created
 * itself (random values, kept in memory only) and the roles document.
 *
 * Each exchange takes the parsed JSON request body and gives back an HTTP
 * status with a JSON answer; it never throws for bad input.
 *
 * Thread-safe: one mutex guards the created and revoked tokens and the roles document;
 * users and the tokens of the data file are written once by LoadJson, before
 * the server starts, and only read afterwards.
 */
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace VantiroSamples
{
  struct ExchangeAnswer
  {
    int status = 200;
    Json::Value body;
  };

  class AuthDirectory
  {
  public:
    /** Seconds since the epoch; tests give their own clock. */
    typedef std::function<int64_t()> Clock;

    AuthDirectory();
    explicit AuthDirectory(Clock clock);

    /** {"users": {token: {...}}, "resource-tokens": {token: {...}}, "roles": ...}.
     *  Raises std::invalid_argument naming the faulty member. */
    void LoadJson(const Json::Value& data);

    /** Base URL of the host, used to build the links of created tokens; empty gives no link. */
    void SetLinksBase(const std::string& base);

    ExchangeAnswer GetUserProfile(const Json::Value& request) const;
    ExchangeAnswer ValidateToken(const Json::Value& request) const;
    ExchangeAnswer CreateToken(const std::string& tokenType, const Json::Value& request);
    ExchangeAnswer DecodeToken(const Json::Value& request) const;
    ExchangeAnswer GetRoles() const;
    ExchangeAnswer SetRoles(const Json::Value& roles);

    /** {"token-value": ...}: from now on the token gives no profile and no grant. */
    ExchangeAnswer RevokeToken(const Json::Value& request);

    size_t GetUserCount() const { return users_.size(); }
    size_t GetResourceTokenCount() const;

  private:
    struct User
    {
      std::string name;
      std::set<std::string> permissions;
      std::set<std::string> authorizedLabels;
      uint32_t validity = 60;
    };

    struct ResourceToken
    {
      std::string type;
      std::set<std::string> studies;  // host identifiers or StudyInstanceUIDs
      std::set<std::string> methods;  // "get", "post", "put", "delete"
      uint32_t validity = 60;
      int64_t expiresAt = 0;          // seconds since the epoch; 0 never expires
      std::string link;
    };

    Clock clock_;
    std::string linksBase_;
    std::map<std::string, User> users_;
    std::map<std::string, ResourceToken> dataTokens_;

    mutable std::mutex mutex_;
    std::map<std::string, ResourceToken> createdTokens_;
    std::set<std::string> revoked_;
    Json::Value roles_;

    bool IsRevoked(const std::string& value) const;

    bool FindResourceToken(ResourceToken& target, const std::string& value) const;
    std::string MakeLink(const Json::Value& resource, const std::string& token) const;
  };
}
