/**
 * Typed, validated read access to the host's configuration (JSON, comments
 * allowed). Every type error logs one ERROR line naming the full dotted path
 * and raises BadFileFormat. Used only during initialisation, on one thread.
 */
#pragma once

#include <json/value.h>

#include <cstdint>
#include <list>
#include <set>
#include <string>

namespace VantiroPlugins
{
  class VantiroConfiguration
  {
  private:
    Json::Value configuration_;  // always an object once built
    std::string path_;

  public:
    /** Loads the host's whole configuration through HostService_GetConfiguration. */
    VantiroConfiguration();

    /** Copies both; no check. */
    VantiroConfiguration(const Json::Value& configuration, const std::string& path);

    const Json::Value& GetJson() const { return configuration_; }

    std::string GetPath(const std::string& key) const;

    bool IsSection(const std::string& key) const;

    void GetSection(VantiroConfiguration& target, const std::string& key) const;

    bool LookupStringValue(std::string& target, const std::string& key) const;
    bool LookupBooleanValue(bool& target, const std::string& key) const;
    /** A JSON integer from 0 to 4294967295; any other value is a type error. */
    bool LookupUnsignedIntegerValue(uint32_t& target, const std::string& key) const;
    bool LookupListOfStrings(std::list<std::string>& target, const std::string& key, bool allowSingleString) const;
    bool LookupSetOfStrings(std::set<std::string>& target, const std::string& key, bool allowSingleString) const;

    std::string GetStringValue(const std::string& key, const std::string& defaultValue) const;
    bool GetBooleanValue(const std::string& key, bool defaultValue) const;
  };
}
