/*
 * Converts between JSON values and strings, vectors or sets of strings, raising BadFileFormat when
 * the JSON does not have the expected shape. The set readers go through the vector readers, and
 * the overloads that take a field name check the enclosing object before they hand its member to
 * the plain overload.
 */
#include "SerializationToolbox.h"

#include "VantiroException.h"

namespace Vantiro
{
  namespace SerializationToolbox
  {
    std::string ReadString(const Json::Value& value, const std::string& field)
    {
      // The type is tested first, since looking up a member by name makes sense only on an object.
      if (value.type() != Json::objectValue ||
          !value.isMember(field) ||
          value[field].type() != Json::stringValue)
      {
        throw VantiroException(ErrorCode_BadFileFormat, "String value expected in field: " + field, true);
      }

      return value[field].asString();
    }


    void ReadArrayOfStrings(std::vector<std::string>& target, const Json::Value& value)
    {
      if (value.type() != Json::arrayValue)
      {
        throw VantiroException(ErrorCode_BadFileFormat, "List of strings expected", true);
      }

      // All items are checked before target is touched, so a bad item leaves the caller's vector
      // as it was.
      for (Json::Value::ArrayIndex i = 0; i < value.size(); i++)
      {
        if (value[i].type() != Json::stringValue)
        {
          throw VantiroException(ErrorCode_BadFileFormat, "List of strings expected", true);
        }
      }

      target.resize(value.size());

      for (Json::Value::ArrayIndex i = 0; i < value.size(); i++)
      {
        target[i] = value[i].asString();
      }
    }


    void ReadArrayOfStrings(std::vector<std::string>& target, const Json::Value& value, const std::string& field)
    {
      if (value.type() != Json::objectValue ||
          !value.isMember(field) ||
          value[field].type() != Json::arrayValue)
      {
        throw VantiroException(ErrorCode_BadFileFormat, "List of strings expected in field: " + field, true);
      }

      try
      {
        ReadArrayOfStrings(target, value[field]);
      }
      catch (VantiroException&)
      {
        // Raised anew because the plain overload does not know the field and cannot name it in its
        // message.
        throw VantiroException(ErrorCode_BadFileFormat, "List of strings expected in field: " + field, true);
      }
    }


    void ReadSetOfStrings(std::set<std::string>& target, const Json::Value& value)
    {
      // Cleared before the reading, so on failure the set is left empty, unlike the vector of
      // ReadArrayOfStrings.
      target.clear();

      std::vector<std::string> items;
      ReadArrayOfStrings(items, value);

      // Duplicates in the list collapse silently: ["a", "b", "a"] gives two items.
      target.insert(items.begin(), items.end());
    }


    void ReadSetOfStrings(std::set<std::string>& target, const Json::Value& value, const std::string& field)
    {
      target.clear();

      std::vector<std::string> items;
      ReadArrayOfStrings(items, value, field);

      target.insert(items.begin(), items.end());
    }


    void WriteSetOfStrings(Json::Value& target, const std::set<std::string>& values)
    {
      // The caller must pass an array already, even an empty one; its former items are then
      // replaced, not extended.
      if (target.type() != Json::arrayValue)
      {
        throw VantiroException(ErrorCode_BadFileFormat);
      }

      target = Json::Value(Json::arrayValue);

      for (const std::string& item : values)
      {
        target.append(item);
      }
    }


    void WriteSetOfStrings(Json::Value& target, const std::set<std::string>& values, const std::string& field)
    {
      // A field that exists already is refused, not overwritten.
      if (target.type() != Json::objectValue ||
          target.isMember(field))
      {
        throw VantiroException(ErrorCode_BadFileFormat);
      }

      // The member must be made an array first, or the plain overload would reject it.
      target[field] = Json::Value(Json::arrayValue);
      WriteSetOfStrings(target[field], values);
    }
  }
}
