/**
 * Typed reading and writing of JSON members. Every failure raises
 * BadFileFormat (with logged details where a text is given). Stateless.
 */
#pragma once

#include <json/value.h>

#include <set>
#include <string>
#include <vector>

namespace Vantiro
{
  namespace SerializationToolbox
  {
    std::string ReadString(const Json::Value& value, const std::string& field);

    void ReadArrayOfStrings(std::vector<std::string>& target, const Json::Value& value);
    void ReadArrayOfStrings(std::vector<std::string>& target, const Json::Value& value, const std::string& field);

    void ReadSetOfStrings(std::set<std::string>& target, const Json::Value& value);
    void ReadSetOfStrings(std::set<std::string>& target, const Json::Value& value, const std::string& field);

    void WriteSetOfStrings(Json::Value& target, const std::set<std::string>& values);
    void WriteSetOfStrings(Json::Value& target, const std::set<std::string>& values, const std::string& field);
  }
}
