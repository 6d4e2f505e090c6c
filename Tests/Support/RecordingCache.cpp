/*
 * Notes what callers do to a cache and then lets a real memory cache do the work. Store wraps its
 * text and goes through StoreValue, so a store is recorded in one place, and Invalidate is a
 * journal line followed by Forget. The mutex covers just the record containers and is released
 * before the memory cache is called.
 */
#include "RecordingCache.h"

namespace VantiroTests
{
  RecordingCache::RecordingCache(const std::string& name, const VantiroPlugins::MemoryCache::Clock& clock,
                                 Journal journal) :
    name_(name),
    journal_(std::move(journal)),
    cache_(100, clock)
  {
  }


  void RecordingCache::Store(const std::string& key, const std::string& value, uint32_t expiration)
  {
    StoreValue(key, std::make_shared<const VantiroPlugins::CachedValue>(value), expiration);
  }


  void RecordingCache::StoreValue(const std::string& key, std::shared_ptr<const VantiroPlugins::CachedValue> value,
                                  uint32_t expiration)
  {
    // Refers to text inside the value, so it must be used before the value is moved into the cache
    // below.
    const std::string& text = value->GetText();
    if (journal_)
    {
      // Name "a", key "k", value "v" and expiration 60 give "a k=v (60)".
      journal_(name_ + " " + key + "=" + text + " (" + std::to_string(expiration) + ")");
    }

    {
      std::lock_guard<std::mutex> lock(mutex_);
      stores_.push_back(StoreCall{ key, text, expiration });
      keys_.insert(key);
    }

    cache_.StoreValue(key, std::move(value), expiration);
  }


  void RecordingCache::Invalidate(const std::string& key)
  {
    if (journal_)
    {
      journal_(name_ + " -" + key);
    }

    Forget(key);
  }


  bool RecordingCache::Retrieve(std::string& value, const std::string& key)
  {
    retrieves_++;
    return cache_.Retrieve(value, key);
  }


  std::shared_ptr<const VantiroPlugins::CachedValue> RecordingCache::Find(const std::string& key)
  {
    retrieves_++;
    return cache_.Find(key);
  }


  bool RecordingCache::Peek(std::string& value, const std::string& key)
  {
    return cache_.Retrieve(value, key);
  }


  void RecordingCache::Forget(const std::string& key)
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      keys_.erase(key);
    }

    cache_.Invalidate(key);
  }


  std::vector<RecordingCache::StoreCall> RecordingCache::GetStores() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return stores_;
  }


  size_t RecordingCache::CountEntries() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Entries that the memory cache expired or evicted by itself still count here.
    return keys_.size();
  }
}
