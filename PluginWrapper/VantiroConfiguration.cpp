/*
 * Loads the host's configuration as a JSON object and reads typed values out of it by key. The
 * default constructor fetches the whole text from the host; GetSection then hands out copies of
 * nested objects, each carrying its dotted path. The typed lookups go through FindMember and share
 * one contract: an absent key returns false, a value of the right type fills the target and
 * returns true, and a value of the wrong type is logged with its path and raised. The Get...Value
 * methods turn the absent case into a default.
 */
#include "VantiroConfiguration.h"

#include "PluginContext.h"
#include "VantiroString.h"
#include "../Framework/VantiroException.h"

namespace VantiroPlugins
{
  namespace
  {
    // A value built from a non-object (the constructor does not check) has no members.
    const Json::Value* FindMember(const Json::Value& configuration, const std::string& key)
    {
      if (configuration.isObject())
      {
        // This find takes the key as a begin and end pointer and gives null when the key is
        // absent. A key present with a JSON null gives a non-null pointer, so the option lookups
        // treat it as a type error, not as absent.
        return configuration.find(key.data(), key.data() + key.size());
      }
      else
      {
        return nullptr;
      }
    }


    // Being noreturn, it lets the lookups end a branch without a return value. The exception is
    // built from the error code alone, so the path and expected type go to the log first.
    [[noreturn]] void RaiseBadType(const char* kind, const std::string& path, const char* expected)
    {
      LogError(std::string("The configuration ") + kind + " \"" + path + "\" is not " + expected + " as expected");
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat);
    }
  }


  VantiroConfiguration::VantiroConfiguration() :
    configuration_(Json::objectValue)
  {
    VantiroPluginContext* context = GetGlobalContext();

    VantiroString text;

    char* result = nullptr;
    VantiroPluginRetrieveDynamicString params;
    params.result = &result;
    params.argument = nullptr;

    const VantiroPluginErrorCode code = context->InvokeService(context, HostService_GetConfiguration, &params);
    text.Assign(result);  // released on every path from here

    // A success code alone is not enough: result keeps its initial null if no text was written.
    if (code != VantiroPluginErrorCode_Success ||
        result == nullptr)
    {
      LogError("Cannot access the Vantiro configuration");
      throw Vantiro::VantiroException(Vantiro::ErrorCode_InternalError);
    }

    Json::Value configuration;
    text.ToJsonWithoutComments(configuration);

    // Text that parses but has another root, such as [1, 2], is refused here, because the lookups
    // need named members.
    if (!configuration.isObject())
    {
      LogError("Unable to read the Vantiro configuration");
      throw Vantiro::VantiroException(Vantiro::ErrorCode_InternalError);
    }

    // Swapping takes over the parsed tree without a deep copy.
    configuration_.swap(configuration);
  }


  VantiroConfiguration::VantiroConfiguration(const Json::Value& configuration, const std::string& path) :
    configuration_(configuration),
    path_(path)
  {
  }


  // With path "A" and key "B" this gives "A.B"; at the root, where the path is empty, it gives "B"
  // with no leading dot.
  std::string VantiroConfiguration::GetPath(const std::string& key) const
  {
    if (path_.empty())
    {
      return key;
    }
    else
    {
      return path_ + "." + key;
    }
  }


  bool VantiroConfiguration::IsSection(const std::string& key) const
  {
    const Json::Value* member = FindMember(configuration_, key);
    return (member != nullptr &&
            member->isObject());
  }


  void VantiroConfiguration::GetSection(VantiroConfiguration& target, const std::string& key) const
  {
    const std::string path = GetPath(key);
    const Json::Value* member = FindMember(configuration_, key);

    if (member == nullptr)
    {
      // An absent section becomes an empty object, so later lookups in it report absent keys and
      // defaults apply. IsSection tells the two cases apart.
      target.configuration_ = Json::objectValue;
    }
    else if (member->isObject())
    {
      target.configuration_ = *member;
    }
    else
    {
      RaiseBadType("section", path, "an associative array");
    }

    target.path_ = path;
  }


  bool VantiroConfiguration::LookupStringValue(std::string& target, const std::string& key) const
  {
    const Json::Value* member = FindMember(configuration_, key);

    if (member == nullptr)
    {
      return false;
    }
    else if (member->isString())
    {
      target = member->asString();
      return true;
    }
    else
    {
      RaiseBadType("option", GetPath(key), "a string");
    }
  }


  bool VantiroConfiguration::LookupBooleanValue(bool& target, const std::string& key) const
  {
    const Json::Value* member = FindMember(configuration_, key);

    if (member == nullptr)
    {
      return false;
    }
    else if (member->isBool())
    {
      target = member->asBool();
      return true;
    }
    else
    {
      RaiseBadType("option", GetPath(key), "a Boolean");
    }
  }


  bool VantiroConfiguration::LookupUnsignedIntegerValue(uint32_t& target, const std::string& key) const
  {
    const Json::Value* member = FindMember(configuration_, key);

    if (member == nullptr)
    {
      // isUInt alone also accepts a real without a fraction, such as 5.0, so the stored type is
      // tested too. isUInt then refuses -1 and 4294967296.
      return false;
    }
    else if ((member->type() == Json::intValue || member->type() == Json::uintValue) &&
             member->isUInt())
    {
      target = member->asUInt();
      return true;
    }
    else
    {
      RaiseBadType("option", GetPath(key), "an unsigned integer");
    }
  }


  bool VantiroConfiguration::LookupListOfStrings(std::list<std::string>& target,
                                                 const std::string& key,
                                                 bool allowSingleString) const
  {
    // Cleared before the lookup, so an absent key leaves an empty list, unlike the scalar lookups,
    // which leave their target as it was.
    target.clear();

    const Json::Value* member = FindMember(configuration_, key);

    if (member == nullptr)
    {
      return false;
    }
    else if (member->isString() &&
             allowSingleString)
    {
      target.push_back(member->asString());
      return true;
    }
    else if (member->isArray())
    {
      // An empty array returns true with an empty list. One item that is not a string rejects the
      // whole option.
      for (Json::Value::ArrayIndex i = 0; i < member->size(); i++)
      {
        const Json::Value& item = (*member) [i];
        if (item.isString())
        {
          target.push_back(item.asString());
        }
        else
        {
          RaiseBadType("option", GetPath(key), "a list of strings");
        }
      }
      return true;
    }
    else
    {
      RaiseBadType("option", GetPath(key), "a list of strings");
    }
  }


  bool VantiroConfiguration::LookupSetOfStrings(std::set<std::string>& target,
                                                const std::string& key,
                                                bool allowSingleString) const
  {
    // The local list keeps target unchanged when the key is absent or the lookup raises.
    // Duplicates merge: ["a", "b", "a"] gives two entries.
    std::list<std::string> lst;

    if (LookupListOfStrings(lst, key, allowSingleString))
    {
      target.clear();
      target.insert(lst.begin(), lst.end());
      return true;
    }
    else
    {
      return false;
    }
  }


  std::string VantiroConfiguration::GetStringValue(const std::string& key, const std::string& defaultValue) const
  {
    std::string value;
    // The default covers only an absent key; a value of the wrong type still raises.
    if (LookupStringValue(value, key))
    {
      return value;
    }
    else
    {
      return defaultValue;
    }
  }


  bool VantiroConfiguration::GetBooleanValue(const std::string& key, bool defaultValue) const
  {
    // Left unset because it is read only after the lookup returned true, which means it was
    // assigned.
    bool value;
    if (LookupBooleanValue(value, key))
    {
      return value;
    }
    else
    {
      return defaultValue;
    }
  }
}
