/**
 * A memory cache (MemoryCache of 100 entries on the given clock) that writes
 * down what the code under test does with it: every Store or StoreValue call, every change
 * as a journal line ("NAME KEY=VALUE (EXPIRATION)", "NAME -KEY") handed to the
 * journal function, the keys it holds and the number of lookups
 * (Retrieve and Find). Forget()
 * drops an entry as expiry or eviction would, without writing anything.
 * Made by RecordingCacheFactory, which gathers the journals of its caches.
 *
 * Thread-safe: the records are guarded by one mutex, the lookups counted
 * atomically, and the memory cache guards itself.
 */
#pragma once

#include "Plugin/Caches/ICache.h"
#include "Plugin/Caches/MemoryCache.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace VantiroTests
{
  class RecordingCache : public VantiroPlugins::ICache
  {
  public:
    struct StoreCall
    {
      std::string key;
      std::string value;
      uint32_t expiration;
    };

    typedef std::function<void(const std::string& line)> Journal;

    RecordingCache(const std::string& name, const VantiroPlugins::MemoryCache::Clock& clock, Journal journal);

    void Store(const std::string& key, const std::string& value, uint32_t expiration) override;
    void StoreValue(const std::string& key, std::shared_ptr<const VantiroPlugins::CachedValue> value,
                    uint32_t expiration) override;
    void Invalidate(const std::string& key) override;
    bool Retrieve(std::string& value, const std::string& key) override;
    std::shared_ptr<const VantiroPlugins::CachedValue> Find(const std::string& key) override;

    /** Drops the entry as expiry would: not written down. */
    void Forget(const std::string& key);

    /** A lookup by the test itself: not counted. */
    bool Peek(std::string& value, const std::string& key);

    std::vector<StoreCall> GetStores() const;

    /** Keys stored and neither invalidated nor forgotten since. */
    size_t CountEntries() const;

    int GetRetrieves() const { return retrieves_.load(); }

  private:
    const std::string name_;
    const Journal journal_;
    VantiroPlugins::MemoryCache cache_;
    mutable std::mutex mutex_;
    std::vector<StoreCall> stores_;
    std::set<std::string> keys_;
    std::atomic<int> retrieves_{ 0 };
  };
}
