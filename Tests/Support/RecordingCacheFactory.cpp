/*
 * Hands out named RecordingCache objects whose journal lines all end up in one list. The caches
 * call back into the factory to add a line, so it must outlive any Store() or Invalidate() on
 * them.
 */
#include "RecordingCacheFactory.h"

namespace VantiroTests
{
  RecordingCacheFactory::RecordingCacheFactory() :
    clock_(&VantiroPlugins::MemoryCache::GetWallClockTime)
  {
  }


  RecordingCacheFactory::RecordingCacheFactory(const VantiroPlugins::MemoryCache::Clock& clock,
                                               const std::vector<std::string>& names) :
    clock_(clock),
    names_(names)
  {
  }


  std::unique_ptr<VantiroPlugins::ICache> RecordingCacheFactory::Create()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With names {"a", "b"}, the third and later caches are all called "extra".
    const std::string name = (caches_.size() < names_.size() ? names_[caches_.size()] : "extra");

    // The callback locks mutex_, which Create() holds here and which is not recursive, so the
    // RecordingCache constructor must not write to the journal.
    std::unique_ptr<RecordingCache> cache(new RecordingCache(name, clock_, [this] (const std::string& line)
    {
      std::lock_guard<std::mutex> journalLock(mutex_);
      journal_.push_back(line);
    }));

    caches_.push_back(cache.get());
    return cache;
  }


  RecordingCache* RecordingCacheFactory::GetLast()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return caches_.empty() ? nullptr : caches_.back();
  }


  std::vector<std::string> RecordingCacheFactory::GetJournal()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return journal_;
  }


  void RecordingCacheFactory::ClearJournal()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    journal_.clear();
  }


  bool RecordingCacheFactory::Evict(const std::string& key, const std::string& value)
  {
    std::vector<RecordingCache*> caches;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      caches = caches_;
    }

    bool found = false;
    for (RecordingCache* cache : caches)
    {
      std::string held;
      // The value must match too, and the loop goes on after a hit because several caches may hold
      // the same pair.
      if (cache->Peek(held, key) && held == value)
      {
        cache->Forget(key);
        found = true;
      }
    }
    return found;
  }
}
