/*
 * Turns the "Redis" option into connection and naming settings, or into a reason that an operator
 * can read. Parse() resets the target to its defaults, lets ParseUrl() fill in the host, port,
 * database and credentials, then applies the separate options, so that "Password" wins over a
 * password in the URL. The first check that fails ends the parsing. The helpers at the top do the
 * strict reading of numbers, percent-encoding and optional strings.
 */
#include "RedisSettings.h"

#include <cctype>
#include <cstring>
#include <limits>

namespace VantiroPlugins
{
  namespace
  {
    const char* const SCHEME = "redis://";
    const char* const TLS_SCHEME = "rediss://";
    const unsigned int MAXIMAL_TIMEOUT_MS = 1000;

    // Accepts decimal digits only, so a sign, a space or an empty text is refused, and leaves
    // target alone on failure. Nine digits at most, because 999999999 still fits an int: the sum
    // cannot overflow before it is compared with maximum.
    bool ParseNumber(int& target, const std::string& text, int maximum)
    {
      if (text.empty() || text.size() > 9)
      {
        return false;
      }

      int value = 0;
      for (char c : text)
      {
        if (!isdigit(static_cast<unsigned char>(c)))
        {
          return false;
        }
        value = 10 * value + (c - '0');
      }

      if (value > maximum)
      {
        return false;
      }

      target = value;
      return true;
    }

    int HexValue(char c)
    {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    }

    // Turns each %XX into one byte and copies the rest as is, a plus sign included. "p%40ss"
    // becomes "p@ss": 16 * 4 + 0 = 64 is the code of @. On failure target holds what was decoded
    // so far.
    bool PercentDecode(std::string& target, const std::string& source)
    {
      target.clear();
      for (size_t i = 0; i < source.size(); i++)
      {
        if (source[i] == '%')
        {
          // Both digits must lie inside the text: in "a%4" the percent sign is at 1, and 1 + 2
          // reaches the size 3, so it is refused.
          if (i + 2 >= source.size())
          {
            return false;
          }
          const int high = HexValue(source[i + 1]);
          const int low = HexValue(source[i + 2]);
          if (high < 0 || low < 0)
          {
            return false;
          }
          target.push_back(static_cast<char>(16 * high + low));
          i += 2;
        }
        else
        {
          target.push_back(source[i]);
        }
      }
      return true;
    }

    // An absent member is a success that leaves target as it was, so the defaults and the URL's
    // password survive. A member that is present must be a string; a JSON null is refused.
    bool ReadString(std::string& target, std::string& reason, const Json::Value& option, const char* name)
    {
      if (!option.isMember(name))
      {
        return true;
      }
      else if (option[name].isString())
      {
        target = option[name].asString();
        return true;
      }
      else
      {
        reason = std::string("\"") + name + "\" must be a string";
        return false;
      }
    }
  }


  std::string RedisSettings::Describe() const
  {
    // An IPv6 address holds colons itself, so it gets its brackets back: "::1" with port 6379 and
    // database 0 shows as [::1]:6379/0.
    const std::string shownHost = (host.find(':') != std::string::npos ? "[" + host + "]" : host);
    return shownHost + ":" + std::to_string(port) + "/" + std::to_string(database);
  }


  // Cuts the URL from the outside in: scheme, user information, path, then host and port. The
  // credentials are written only when the URL has an @, so a reused target would keep its old
  // ones; Parse() hands over a fresh one.
  bool RedisSettings::ParseUrl(RedisSettings& target, std::string& reason, const std::string& url)
  {
    if (url.compare(0, strlen(TLS_SCHEME), TLS_SCHEME) == 0)
    {
      reason = "TLS (rediss://) is not supported by the Redis client of this build";
      return false;
    }

    if (url.compare(0, strlen(SCHEME), SCHEME) != 0)
    {
      reason = "the URL must start with redis://";
      return false;
    }

    std::string rest = url.substr(strlen(SCHEME));

    const size_t at = rest.rfind('@');
    if (at != std::string::npos)
    {
      const std::string userInfo = rest.substr(0, at);
      rest = rest.substr(at + 1);

      const size_t colon = userInfo.find(':');
      std::string user = (colon == std::string::npos ? userInfo : userInfo.substr(0, colon));
      std::string password = (colon == std::string::npos ? std::string() : userInfo.substr(colon + 1));
      if (colon == std::string::npos)
      {
        // "redis://secret@host": a password alone, as Redis clients read it
        password.swap(user);
      }

      // Decoded only after the cut at the colon, so that an escaped %3A in the username is not
      // taken for the separator.
      if (!PercentDecode(target.username, user) ||
          !PercentDecode(target.password, password))
      {
        reason = "bad percent-encoding in the user information of the URL";
        return false;
      }
    }

    std::string hostPort = rest;
    std::string path;
    const size_t slash = rest.find('/');
    if (slash != std::string::npos)
    {
      hostPort = rest.substr(0, slash);
      path = rest.substr(slash + 1);
    }

    std::string portText;
    if (!hostPort.empty() && hostPort[0] == '[')
    {
      const size_t close = hostPort.find(']');
      if (close == std::string::npos)
      {
        reason = "unclosed [ in the host of the URL";
        return false;
      }
      target.host = hostPort.substr(1, close - 1);
      const std::string after = hostPort.substr(close + 1);
      if (!after.empty())
      {
        if (after[0] != ':')
        {
          reason = "unexpected text after the host of the URL";
          return false;
        }
        portText = after.substr(1);
      }
    }
    else
    {
      const size_t colon = hostPort.find(':');
      target.host = hostPort.substr(0, colon);
      if (colon != std::string::npos)
      {
        portText = hostPort.substr(colon + 1);
      }
    }

    if (target.host.empty())
    {
      reason = "the URL names no host";
      return false;
    }

    for (char c : target.host)
    {
      if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' && c != '_')
      {
        reason = "the host of the URL holds a character that no host name has";
        return false;
      }
    }

    target.port = 6379;
    if (!portText.empty() || hostPort.find(':') != std::string::npos)
    {
      if (!ParseNumber(target.port, portText, 65535) || target.port == 0)
      {
        reason = "the port of the URL is not a number from 1 to 65535";
        return false;
      }
    }

    target.database = 0;
    if (!path.empty() &&
        !ParseNumber(target.database, path, std::numeric_limits<int>::max()))
    {
      reason = "the path of the URL must be a database number";
      return false;
    }

    return true;
  }


  bool RedisSettings::Parse(RedisSettings& target, std::string& reason, const Json::Value& option)
  {
    target = RedisSettings();

    if (!option.isObject())
    {
      reason = "the option must be an object";
      return false;
    }

    if (!option.isMember("Url") || !option["Url"].isString())
    {
      reason = "\"Url\" (a string, redis://host:port) is required";
      return false;
    }

    if (!ParseUrl(target, reason, option["Url"].asString()) ||
        !ReadString(target.password, reason, option, "Password") ||
        !ReadString(target.keyPrefix, reason, option, "KeyPrefix") ||
        !ReadString(target.secret, reason, option, "Secret") ||
        !ReadString(target.previousSecret, reason, option, "PreviousSecret"))
    {
      return false;
    }

    // Also catches an absent "Secret": the field is then still empty, and its size 0 fails here.
    if (target.secret.size() < MINIMAL_SECRET_SIZE)
    {
      reason = "\"Secret\" must hold at least " + std::to_string(MINIMAL_SECRET_SIZE) +
        " characters, the same on every server (it keys the hashes that name the shared answers)";
      return false;
    }

    // Tests for the member and not for emptiness, so an empty "PreviousSecret" is an error and not
    // a way to say that nothing is rotated.
    if (option.isMember("PreviousSecret") &&
        (target.previousSecret.size() < MINIMAL_SECRET_SIZE ||
         target.previousSecret == target.secret))
    {
      reason = "\"PreviousSecret\" must hold at least " + std::to_string(MINIMAL_SECRET_SIZE) +
        " characters and differ from \"Secret\" (it is the secret that \"Secret\" replaces)";
      return false;
    }

    if (option.isMember("CutOffSeconds"))
    {
      const Json::Value& cutOff = option["CutOffSeconds"];
      // isIntegral() also accepts a real without a fraction, such as 5.0. The comparison is made
      // in 64 bits, so -1 is below the minimum and does not wrap to a large unsigned number.
      if (!cutOff.isIntegral() ||
          cutOff.asInt64() < MINIMAL_CUT_OFF_SECONDS ||
          cutOff.asInt64() > MAXIMAL_CUT_OFF_SECONDS)
      {
        reason = "\"CutOffSeconds\" must be a whole number of seconds from " + std::to_string(MINIMAL_CUT_OFF_SECONDS) +
          " to " + std::to_string(MAXIMAL_CUT_OFF_SECONDS);
        return false;
      }
      target.cutOffSeconds = static_cast<unsigned int>(cutOff.asInt64());
    }

    if (option.isMember("TimeoutMs"))
    {
      const Json::Value& timeout = option["TimeoutMs"];
      if (!timeout.isIntegral() || timeout.asInt64() < 1 || timeout.asInt64() > MAXIMAL_TIMEOUT_MS)
      {
        reason = "\"TimeoutMs\" must be a whole number of milliseconds from 1 to " + std::to_string(MAXIMAL_TIMEOUT_MS);
        return false;
      }
      target.timeoutMs = static_cast<unsigned int>(timeout.asInt64());
    }

    return true;
  }
}
