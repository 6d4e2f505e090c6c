#include "AssociativeArray.h"

#include "../../Framework/Toolbox.h"
#include "../../Framework/VantiroException.h"

namespace VantiroPlugins
{
  AssociativeArray::AssociativeArray(uint32_t size,
                                     const char* const* keys,
                                     const char* const* values,
                                     bool caseSensitive) :
    caseSensitive_(caseSensitive)
  {
    if (size != 0 && (keys == nullptr || values == nullptr))
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_NullPointer);
    }

    for (uint32_t i = 0; i < size; i++)
    {
      if (keys[i] == nullptr || values[i] == nullptr)
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_NullPointer);
      }

      std::string key(keys[i]);
      if (!caseSensitive_)
      {
        Vantiro::Toolbox::ToLowerCase(key);
      }

      map_[key] = values[i];
    }
  }


  bool AssociativeArray::GetValue(std::string& value, const std::string& key) const
  {
    if (key.empty())
    {
      return false;
    }

    std::map<std::string, std::string>::const_iterator found;

    if (caseSensitive_)
    {
      found = map_.find(key);
    }
    else
    {
      std::string lower;
      Vantiro::Toolbox::ToLowerCase(lower, key);
      found = map_.find(lower);
    }

    if (found == map_.end())
    {
      return false;
    }
    else
    {
      value = found->second;
      return true;
    }
  }
}
