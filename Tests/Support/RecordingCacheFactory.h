/**
 * Makes RecordingCache objects and keeps an eye on them: it names each cache
 * after its creation rank (the names given, then "extra"), gathers the journal
 * lines of all its caches in one journal, in the order they happen, and keeps
 * a pointer to each cache it made (the caches belong to the code under test
 * and must outlive the calls that reach them here). Without a clock, caches
 * read the wall clock.
 *
 * Thread-safe: the journal and the list of caches are guarded by one mutex.
 */
#pragma once

#include "Tests/Support/RecordingCache.h"

#include "Plugin/Caches/ICacheFactory.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace VantiroTests
{
  class RecordingCacheFactory : public VantiroPlugins::ICacheFactory
  {
  public:
    RecordingCacheFactory();
    explicit RecordingCacheFactory(const VantiroPlugins::MemoryCache::Clock& clock,
                                   const std::vector<std::string>& names = std::vector<std::string>());

    std::unique_ptr<VantiroPlugins::ICache> Create() override;

    /** The cache made last (null before the first). */
    RecordingCache* GetLast();

    std::vector<std::string> GetJournal();
    void ClearJournal();

    /** Forgets the key, as eviction would, in every cache that holds it with this value; true when one did. */
    bool Evict(const std::string& key, const std::string& value);

  private:
    const VantiroPlugins::MemoryCache::Clock clock_;
    const std::vector<std::string> names_;
    std::mutex mutex_;
    std::vector<RecordingCache*> caches_;
    std::vector<std::string> journal_;
  };
}
