/**
 * Where the shared layer finds Redis and how it names what it stores there,
 * read from the option "Redis" of the plug-in's section:
 *
 *   "Redis": { "Url": "redis://[user:password@]host[:port][/database]",
 *              "Password": "...", "KeyPrefix": "vantiro:",
 *              "Secret": "at least 16 characters, the same on every server",
 *              "TimeoutMs": 50 }
 *
 * A plain value, copied freely; Describe() never shows the password.
 */
#pragma once

#include <json/value.h>

#include <string>

namespace VantiroPlugins
{
  class RedisSettings
  {
  public:
    static const unsigned int MINIMAL_SECRET_SIZE = 16;

    std::string host;
    int port = 6379;
    int database = 0;
    std::string username;
    std::string password;
    std::string keyPrefix = "vantiro:";
    std::string secret;
    unsigned int timeoutMs = 50;

    /** "host:port/database", for log lines. */
    std::string Describe() const;

    /** False, with the reason, when the option cannot be used; target is then unspecified. */
    static bool Parse(RedisSettings& target, std::string& reason, const Json::Value& option);

    /** The URL alone ("redis://..."); false, with the reason, when it is not usable. */
    static bool ParseUrl(RedisSettings& target, std::string& reason, const std::string& url);
  };
}
