/**
 * A bounded string-to-string cache with an optional expiration per entry.
 * A value can also be stored and found as a shared, immutable CachedValue,
 * which keeps what a reader made of its text (CachedValue::GetForm).
 * Implementations are safe for concurrent use from any number of threads.
 */
#pragma once

#include "CachedValue.h"

#include <cstdint>
#include <memory>
#include <string>

namespace VantiroPlugins
{
  class ICache
  {
  public:
    virtual ~ICache() {}

    /** expiration in seconds; 0 means the entry never expires. */
    virtual void Store(const std::string& key, const std::string& value, uint32_t expiration) = 0;

    /** Store, of a value that the caller made (with its form when it has one); value is not null. */
    virtual void StoreValue(const std::string& key, std::shared_ptr<const CachedValue> value, uint32_t expiration) = 0;

    /** An absent key is not an error. */
    virtual void Invalidate(const std::string& key) = 0;

    /** True on a hit (value written); on a miss or an expired entry value is untouched. */
    virtual bool Retrieve(std::string& value, const std::string& key) = 0;

    /** The value of a hit, shared with the cache; null on a miss or an expired entry. */
    virtual std::shared_ptr<const CachedValue> Find(const std::string& key) = 0;
  };
}
