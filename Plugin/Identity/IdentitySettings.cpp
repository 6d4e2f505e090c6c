/*
 * Reads and checks the whole option at start-up, so that the rest of the plug-in can rely on the
 * values. Read goes through the providers, the carriers and then the sizes, and the first bad
 * entry ends it with an exception that names the full path of the option. Absent optional entries
 * keep the defaults that the class declares.
 */
#include "IdentitySettings.h"

#include "../../Framework/VantiroException.h"

namespace VantiroPlugins
{
  namespace
  {
    // Must list what Read() looks up at the top level, in sorted order, as GetKnownOptions()
    // promises; extend both together.
    const char* const KNOWN_OPTIONS[] = {
      "MaximumDocumentSize",
      "MaximumTokenSize",
      "Providers",
      "TokenGetArguments",
      "TokenHttpHeaders",
      "VerifiedTokensCacheSize"
    };


    // As this never returns, the code after a failed check may rely on the condition that was
    // tested.
    [[noreturn]] void Refuse(const std::string& path, const std::string& what)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat,
                                      "Authorization plugin: the option \"" + path + "\" " + what, true);
    }


    // Both bounds are allowed values. The type is tested first because asUInt64() raises its own
    // error on a text or a negative number, without the option's path.
    uint64_t ReadSize(const Json::Value& option, const char* key, uint64_t defaultValue, uint64_t minimum,
                      uint64_t maximum, const std::string& path)
    {
      if (!option.isMember(key))
      {
        return defaultValue;
      }

      const Json::Value& value = option[key];
      if (!value.isUInt64() ||
          value.asUInt64() < minimum ||
          value.asUInt64() > maximum)
      {
        Refuse(path + "." + key, "must be a whole number from " + std::to_string(minimum) + " to " +
               std::to_string(maximum));
      }

      return value.asUInt64();
    }


    // Adds to carriers without clearing it, so that headers and GET arguments gather in one set;
    // an absent key adds nothing.
    void ReadCarriers(std::set<Token>& carriers, const Json::Value& option, const char* key, TokenType type,
                      const std::string& path)
    {
      if (!option.isMember(key))
      {
        return;
      }

      const Json::Value& names = option[key];
      if (!names.isArray())
      {
        Refuse(path + "." + key, "must be an array of strings");
      }

      for (const Json::Value& name : names)
      {
        if (!name.isString() ||
            name.asString().empty())
        {
          Refuse(path + "." + key, "must be an array of non-empty strings");
        }
        carriers.insert(Token(type, name.asString()));
      }
    }
  }


  const std::vector<std::string>& IdentitySettings::GetKnownOptions()
  {
    static const std::vector<std::string> options(std::begin(KNOWN_OPTIONS), std::end(KNOWN_OPTIONS));
    return options;
  }


  IdentitySettings IdentitySettings::Read(const Json::Value& option, const std::string& path)
  {
    if (!option.isObject())
    {
      Refuse(path, "must be an object");
    }

    IdentitySettings settings;

    // An absent member reads as null here, so it fails the array test and is refused like a wrong
    // type.
    const Json::Value& providers = option["Providers"];
    if (!providers.isArray() ||
        providers.empty())
    {
      Refuse(path + ".Providers", "must be an array of at least one provider");
    }

    std::set<std::string> issuers;
    for (Json::ArrayIndex i = 0; i < providers.size(); i++)
    {
      // The index counts from 0: an error in the second provider names "Providers[1]".
      settings.providers.push_back(ProviderSettings::Read(providers[i], path + ".Providers[" + std::to_string(i) + "]"));
      // IdentifyJws takes the first provider whose issuer matches, so a second one with the same
      // issuer would never verify a JWS.
      if (!issuers.insert(settings.providers.back().issuer).second)
      {
        Refuse(path + ".Providers", "names the issuer \"" + settings.providers.back().issuer + "\" twice");
      }
    }

    // Naming either option replaces the default: with "TokenGetArguments" alone, the header
    // "Authorization" is no longer a carrier unless it is listed too.
    if (option.isMember("TokenHttpHeaders") ||
        option.isMember("TokenGetArguments"))
    {
      ReadCarriers(settings.carriers, option, "TokenHttpHeaders", TokenType_HttpHeader, path);
      ReadCarriers(settings.carriers, option, "TokenGetArguments", TokenType_GetArgument, path);
    }
    else
    {
      settings.carriers.insert(Token(TokenType_HttpHeader, "Authorization"));
    }

    // The current member value is passed as the default, which keeps the defaults in the class
    // declaration only.
    settings.maximumTokenSize = ReadSize(option, "MaximumTokenSize", settings.maximumTokenSize, 256, 1024 * 1024, path);
    settings.maximumDocumentSize = ReadSize(option, "MaximumDocumentSize", settings.maximumDocumentSize, 1024,
                                            64 * 1024 * 1024, path);
    settings.verifiedTokensCacheSize = ReadSize(option, "VerifiedTokensCacheSize", settings.verifiedTokensCacheSize,
                                                1, 10000000, path);
    return settings;
  }
}
