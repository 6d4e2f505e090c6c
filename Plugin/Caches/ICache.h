/**
 * A bounded string-to-string cache with an optional expiration per entry.
 * Implementations are safe for concurrent use from any number of threads.
 */
#pragma once

#include <cstdint>
#include <string>

namespace VantiroPlugins
{
  class ICache
  {
  public:
    virtual ~ICache() {}

    /** expiration in seconds; 0 means the entry never expires. */
    virtual void Store(const std::string& key, const std::string& value, uint32_t expiration) = 0;

    /** An absent key is not an error. */
    virtual void Invalidate(const std::string& key) = 0;

    /** True on a hit (value written); on a miss or an expired entry value is untouched. */
    virtual bool Retrieve(std::string& value, const std::string& key) = 0;
  };
}
