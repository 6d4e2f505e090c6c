/**
 * Where the shared layer finds Redis and how it names what it stores there,
 * read from the option "Redis" of the plug-in's section:
 *
 *   "Redis": { "Url": "redis://[user:password@]host[:port][/database]",
 *              "Password": "...", "KeyPrefix": "vantiro:",
 *              "Secret": "at least 16 characters, the same on every server",
 *              "TimeoutMs": 50, "PreviousSecret": "...", "CutOffSeconds": 5 }
 *
 * While the secret is rotated, "PreviousSecret" is the one it replaces: the
 * answers that servers still on it shared are read as well.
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
    static const unsigned int MINIMAL_CUT_OFF_SECONDS = 2;   // above the longest silence of a sound subscription
    static const unsigned int MAXIMAL_CUT_OFF_SECONDS = 3600;

    std::string host;
    int port = 6379;
    int database = 0;
    std::string username;
    std::string password;
    std::string keyPrefix = "vantiro:";
    std::string secret;
    std::string previousSecret;   // empty unless rotating
    unsigned int timeoutMs = 50;
    unsigned int cutOffSeconds = 5;   // without the revocations longer than this, cached answers are not used

    /** "host:port/database", for log lines. */
    std::string Describe() const;

    /** False, with the reason, when the option cannot be used; target is then unspecified. */
    static bool Parse(RedisSettings& target, std::string& reason, const Json::Value& option);

    /** The URL alone ("redis://..."); false, with the reason, when it is not usable. */
    static bool ParseUrl(RedisSettings& target, std::string& reason, const std::string& url);
  };
}
