/**
 * Read-only map over HTTP headers (case-insensitive) or GET arguments
 * (case-sensitive). Built per request; the last occurrence of a key wins.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace VantiroPlugins
{
  class AssociativeArray
  {
  private:
    std::map<std::string, std::string> map_;
    bool caseSensitive_;

  public:
    AssociativeArray(uint32_t size, const char* const* keys, const char* const* values, bool caseSensitive);

    /** An empty key gives false at once; on a miss value is untouched. */
    bool GetValue(std::string& value, const std::string& key) const;

    const std::map<std::string, std::string>& GetMap() const { return map_; }
  };
}
