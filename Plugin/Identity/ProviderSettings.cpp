/*
 * Turns one JSON object of the configuration into a ProviderSettings value, and refuses bad input
 * at once with an exception that names the option by its path. Read() takes the options in turn
 * and hands most of them to small readers for a text, a number of seconds, a set of texts or a
 * table, the last built on the one for sets. An absent optional member keeps its default, while a
 * member of the wrong type ends in Refuse(), which never returns. The table of supported
 * algorithms serves both as the default and as the limit of what may be configured.
 */
#include "ProviderSettings.h"

#include "../../Framework/VantiroException.h"

#include <algorithm>

namespace VantiroPlugins
{
  namespace
  {
    // An option that Read() learns must be added here too. GetKnownOptions() copies the table as
    // it stands, so the sorted order that the header promises is kept by hand.
    const char* const KNOWN_OPTIONS[] = {
      "Algorithms",
      "Audience",
      "GroupLabels",
      "IntrospectionCacheDuration",
      "IntrospectionClientId",
      "IntrospectionClientSecret",
      "IntrospectionUrl",
      "Issuer",
      "KeysRefreshPeriod",
      "LabelPrefix",
      "LabelsClaim",
      "Leeway",
      "NameClaims",
      "PermissionsClaim",
      "RolePermissions",
      "UnknownKeyRefreshInterval"
    };


    // The attribute lets the readers use a value straight after a failed test has called this,
    // with no return statement of their own.
    [[noreturn]] void Refuse(const std::string& path, const std::string& what)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat,
                                      "Authorization plugin: the option \"" + path + "\" " + what, true);
    }


    // False means only that the member is absent, and target then keeps what it held. An empty
    // string counts as given, so a caller that needs a text tests for it as well.
    bool ReadText(std::string& target, const Json::Value& provider, const char* key, const std::string& path)
    {
      if (!provider.isMember(key))
      {
        return false;
      }

      const Json::Value& value = provider[key];
      if (!value.isString())
      {
        Refuse(path + "." + key, "must be a string");
      }

      target = value.asString();
      return true;
    }


    unsigned int ReadSeconds(const Json::Value& provider, const char* key, unsigned int defaultValue,
                             unsigned int minimum, const std::string& path)
    {
      if (!provider.isMember(key))
      {
        return defaultValue;
      }

      const Json::Value& value = provider[key];
      // isUInt() comes first because it turns away texts, negative numbers and fractions before
      // asUInt() converts. With a minimum of 1, the value 0 is refused while 1 and 86400 both
      // pass.
      if (!value.isUInt() ||
          value.asUInt() < minimum ||
          value.asUInt() > 86400)
      {
        Refuse(path + "." + key, "must be a whole number of seconds from " + std::to_string(minimum) + " to 86400");
      }

      return value.asUInt();
    }


    // Adds to target without clearing it, and duplicates merge in the set. An empty array is
    // accepted and adds nothing, so a caller that needs an entry checks afterwards.
    void ReadTexts(std::set<std::string>& target, const Json::Value& value, const std::string& path)
    {
      if (value.isString())
      {
        target.insert(value.asString());
        return;
      }

      if (!value.isArray())
      {
        Refuse(path, "must be a string or an array of strings");
      }

      for (const Json::Value& item : value)
      {
        if (!item.isString())
        {
          Refuse(path, "must be a string or an array of strings");
        }
        target.insert(item.asString());
      }
    }


    // {"name": "text" or ["text", ...]}
    void ReadTable(std::map<std::string, std::set<std::string>>& target, const Json::Value& provider,
                   const char* key, const std::string& path)
    {
      if (!provider.isMember(key))
      {
        return;
      }

      const Json::Value& table = provider[key];
      if (!table.isObject())
      {
        Refuse(path + "." + key, "must be an object whose members are strings or arrays of strings");
      }

      for (const std::string& name : table.getMemberNames())
      {
        // target[name] creates the entry even for an empty array: {"staff": []} gives "staff" an
        // empty set rather than no entry.
        ReadTexts(target[name], table[name], path + "." + key + "." + name);
      }
    }
  }


  const std::set<std::string>& ProviderSettings::GetDefaultAlgorithms()
  {
    static const std::set<std::string> algorithms = {
      "RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384", "ES512"
    };
    return algorithms;
  }


  bool ProviderSettings::IsSupportedAlgorithm(const std::string& alg)
  {
    // The comparison is case-sensitive: "RS256" is found, "rs256" is not.
    return GetDefaultAlgorithms().count(alg) == 1;
  }


  const std::vector<std::string>& ProviderSettings::GetKnownOptions()
  {
    static const std::vector<std::string> options(std::begin(KNOWN_OPTIONS), std::end(KNOWN_OPTIONS));
    return options;
  }


  ProviderSettings ProviderSettings::Read(const Json::Value& provider, const std::string& path)
  {
    if (!provider.isObject())
    {
      Refuse(path, "must be an object");
    }

    ProviderSettings settings;

    if (!ReadText(settings.issuer, provider, "Issuer", path) ||
        settings.issuer.empty())
    {
      Refuse(path + ".Issuer", "must name the provider's issuer");
    }

    // 8 and 7 are the lengths of the two prefixes. Upper-case schemes are refused, since the text
    // is neither normalised here nor later.
    if (settings.issuer.compare(0, 8, "https://") != 0 &&
        settings.issuer.compare(0, 7, "http://") != 0)
    {
      Refuse(path + ".Issuer", "must be an http:// or https:// URL");
    }

    if (!ReadText(settings.audience, provider, "Audience", path) ||
        settings.audience.empty())
    {
      Refuse(path + ".Audience", "must name the audience that the tokens are issued for");
    }

    if (provider.isMember("Algorithms"))
    {
      ReadTexts(settings.algorithms, provider["Algorithms"], path + ".Algorithms");
      for (const std::string& alg : settings.algorithms)
      {
        if (!IsSupportedAlgorithm(alg))
        {
          Refuse(path + ".Algorithms", "holds \"" + alg + "\": only RS256, RS384, RS512, PS256, PS384, PS512, "
                 "ES256, ES384 and ES512 are accepted");
        }
      }

      // Catches "Algorithms": [], for which the loop above has nothing to test. Only an absent
      // option selects the defaults.
      if (settings.algorithms.empty())
      {
        Refuse(path + ".Algorithms", "must name at least one algorithm");
      }
    }
    else
    {
      settings.algorithms = GetDefaultAlgorithms();
    }

    // Each field is passed as its own default, so the initial values in the header apply when the
    // option is absent. Only the leeway may be 0.
    settings.leewaySeconds = ReadSeconds(provider, "Leeway", settings.leewaySeconds, 0, path);
    settings.keysRefreshSeconds = ReadSeconds(provider, "KeysRefreshPeriod", settings.keysRefreshSeconds, 1, path);
    settings.unknownKeyRefreshSeconds = ReadSeconds(provider, "UnknownKeyRefreshInterval",
                                                    settings.unknownKeyRefreshSeconds, 1, path);
    settings.introspectionCacheSeconds = ReadSeconds(provider, "IntrospectionCacheDuration",
                                                     settings.introspectionCacheSeconds, 1, path);

    ReadText(settings.introspectionUrl, provider, "IntrospectionUrl", path);
    // ReadText must stay on the left of the &&, as it fills the clientId tested on the right. An
    // empty identifier leaves introspection off.
    settings.hasIntrospection = ReadText(settings.clientId, provider, "IntrospectionClientId", path) &&
                                !settings.clientId.empty();
    ReadText(settings.clientSecret, provider, "IntrospectionClientSecret", path);

    if (provider.isMember("NameClaims"))
    {
      // Not read with ReadTexts, whose set would sort the names: their order decides which claim
      // names the user. An empty array is accepted and does not bring back the defaults.
      const Json::Value& claims = provider["NameClaims"];
      if (claims.isString())
      {
        settings.nameClaims.push_back(claims.asString());
      }
      else if (claims.isArray())
      {
        for (const Json::Value& claim : claims)
        {
          if (!claim.isString())
          {
            Refuse(path + ".NameClaims", "must be a string or an array of strings");
          }
          settings.nameClaims.push_back(claim.asString());
        }
      }
      else
      {
        Refuse(path + ".NameClaims", "must be a string or an array of strings");
      }
    }
    else
    {
      settings.nameClaims = { "preferred_username", "sub" };
    }

    ReadText(settings.permissionsClaim, provider, "PermissionsClaim", path);
    ReadTable(settings.rolePermissions, provider, "RolePermissions", path);
    ReadText(settings.labelsClaim, provider, "LabelsClaim", path);
    ReadTable(settings.groupLabels, provider, "GroupLabels", path);
    ReadText(settings.labelPrefix, provider, "LabelPrefix", path);

    return settings;
  }
}
