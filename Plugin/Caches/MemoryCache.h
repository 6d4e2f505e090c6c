/**
 * The in-memory ICache of the plug-in: at most maxSize entries, and an
 * optional expiration per entry against the wall clock (universal time) at
 * one-second resolution. Expired entries are found, and dropped, only by Retrieve and Find.
 *
 * Eviction is an approximation of least-recently-used order (the "clock", or
 * second-chance, scheme): every entry has a slot on a ring and a bit that a
 * use sets; when a new key would exceed maxSize, a hand walks the ring from
 * where it last stopped, clears the bits it meets and evicts the first entry
 * whose bit is clear. An entry that was used since the hand last passed it is
 * kept for one more turn. The bound on entries is exact.
 *
 * Each entry holds its value as a shared, immutable CachedValue: Find gives
 * it out (the caller shares it, with the form a reader made of it), Retrieve
 * copies its text.
 *
 * Thread-safe: one read-write lock per cache. Retrieve and Find take it shared
 * (a hit only sets the entry's atomic use bit), so hits on many threads run
 * side by side; Store, Invalidate and the removal of an expired entry take it
 * exclusively. No outside code runs while the lock is held, except the clock.
 * Distinct caches never lock each other.
 *
 * The clock is a seam: production code reads the system clock (no time-zone
 * conversion, so no lock of the C library); tests give a clock that they move by hand.
 *
 * A version number changes with every entry stored, replaced, removed or evicted (never with a
 * hit), so that a memo of what was read stays true while the version stays, entries with an
 * expiration aside (their expiration is given with them).
 */
#pragma once

#include "../Audit/CacheStatistics.h"
#include "ICacheFactory.h"
#include "../../Framework/SharedMutex.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace VantiroPlugins
{
  class Metrics;

  class MemoryCache : public ICache
  {
  public:
    /** The current time; may raise std::runtime_error when it cannot be read. */
    typedef std::function<boost::posix_time::ptime()> Clock;

    /** The wall clock in universal time (no daylight saving jumps), at one-second resolution. */
    static boost::posix_time::ptime GetWallClockTime();

    /** Creates MemoryCache objects that all have the same maximum size and clock. */
    class Factory : public ICacheFactory
    {
    private:
      uint32_t maxSize_;
      Clock clock_;
      Metrics* metrics_;

    public:
      /** The named caches are counted by metrics, if any (which outlives them). */
      explicit Factory(uint32_t maxSize, Metrics* metrics = nullptr);
      Factory(uint32_t maxSize, const Clock& clock);

      std::unique_ptr<ICache> Create() override;

      /** Counted by the metrics under name, when there are metrics. */
      std::unique_ptr<ICache> CreateNamed(const char* name) override;
    };

  private:
    struct Entry
    {
      std::shared_ptr<const CachedValue> value;
      bool hasExpiration = false;
      boost::posix_time::ptime expiration;  // meaningful only when hasExpiration
      size_t slot = 0;                      // its place on the ring
      mutable std::atomic<bool> used{false};
    };

    typedef std::unordered_map<std::string, Entry> Entries;

    Vantiro::SharedMutex mutex_;
    uint32_t maxSize_;
    Entries entries_ GUARDED_BY(mutex_);
    std::vector<Entries::value_type*> ring_ GUARDED_BY(mutex_);   // slot -> entry, nullptr when free
    std::vector<size_t> freeSlots_ GUARDED_BY(mutex_);
    size_t hand_ GUARDED_BY(mutex_);
    Clock clock_;
    CacheStatistics* statistics_;  // null when not counted; set before the cache is shared
    std::atomic<uint64_t> version_;  // changed under the exclusive lock

    /** A lookup; a hit writes its text, its value and its expiration to those that are not null. */
    bool FindInternal(std::string* text, std::shared_ptr<const CachedValue>* value,
                      boost::posix_time::ptime* expiration, const std::string& key);

    void Changed() REQUIRES(mutex_) { version_.fetch_add(1, std::memory_order_release); }

    void RemoveInternal(Entries::iterator entry) REQUIRES(mutex_);

    /** Returns the slot freed. */
    size_t EvictOne() REQUIRES(mutex_);

  public:
    /** A maximum size of 0 raises ParameterOutOfRange. */
    explicit MemoryCache(uint32_t maxSize);
    MemoryCache(uint32_t maxSize, const Clock& clock);

    MemoryCache(const MemoryCache&) = delete;
    MemoryCache& operator=(const MemoryCache&) = delete;

    /** Counts lookups, hits, stores and evictions there (start-up only). */
    void SetStatistics(CacheStatistics* statistics) { statistics_ = statistics; }

    void Store(const std::string& key, const std::string& value, uint32_t expiration) override;

    void StoreValue(const std::string& key, std::shared_ptr<const CachedValue> value, uint32_t expiration) override;

    void Invalidate(const std::string& key) override;

    bool Retrieve(std::string& value, const std::string& key) override;

    std::shared_ptr<const CachedValue> Find(const std::string& key) override;

    /** As Retrieve; a hit also gives when the entry expires (pos_infin: never). */
    bool Retrieve(std::string& value, boost::posix_time::ptime& expiration, const std::string& key);

    /** Changes whenever an entry is stored, replaced, removed or evicted; a hit leaves it. */
    uint64_t GetVersion() const { return version_.load(std::memory_order_acquire); }

    /** Whether an entry with this expiration would still be served now (the cache's clock). */
    bool IsCurrent(const boost::posix_time::ptime& expiration) const;
  };
}
