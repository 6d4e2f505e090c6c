/**
 * The in-memory ICache of the plug-in: at most maxSize entries, the least
 * recently used one evicted when a new key would exceed that size, and an
 * optional expiration per entry against the wall clock (universal time) at
 * one-second resolution. Expired entries are found, and dropped, only by Retrieve.
 *
 * Thread-safe: one mutex per cache serialises Store, Retrieve and Invalidate
 * (Retrieve reorders the entries, so it locks like a write). No outside code
 * runs while the mutex is held. Distinct caches never lock each other.
 *
 * The clock is a seam: production code reads the wall clock; tests give
 * a clock that they move by hand.
 */
#pragma once

#include "CacheStatistics.h"
#include "ICacheFactory.h"
#include "../Framework/LeastRecentlyUsedIndex.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/mutex.hpp>

#include <functional>

namespace VantiroPlugins
{
  class MemoryCache : public ICache
  {
  public:
    /** The current time; raises std::runtime_error when it cannot be read. */
    typedef std::function<boost::posix_time::ptime()> Clock;

    /** The wall clock in universal time (no daylight saving jumps), at one-second resolution. */
    static boost::posix_time::ptime GetWallClockTime();

    /** Creates MemoryCache objects that all have the same maximum size and clock. */
    class Factory : public ICacheFactory
    {
    private:
      uint32_t maxSize_;
      Clock clock_;

    public:
      explicit Factory(uint32_t maxSize);
      Factory(uint32_t maxSize, const Clock& clock);

      std::unique_ptr<ICache> Create() override;

      /** Counted by the metrics under name, when they are enabled. */
      std::unique_ptr<ICache> CreateNamed(const char* name) override;
    };

  private:
    struct Payload
    {
      bool hasExpiration = false;
      boost::posix_time::ptime expiration;  // meaningful only when hasExpiration
      std::string value;
    };

    typedef Vantiro::LeastRecentlyUsedIndex<std::string, std::unique_ptr<Payload> > Index;

    boost::mutex mutex_;
    uint32_t maxSize_;
    Index index_;    // guarded by mutex_
    Clock clock_;
    CacheStatistics* statistics_;  // null when not counted; set before the cache is shared

    void InvalidateInternal(const std::string& key);  // REQUIRES: mutex_ held

  public:
    /** A maximum size of 0 raises ParameterOutOfRange. */
    explicit MemoryCache(uint32_t maxSize);
    MemoryCache(uint32_t maxSize, const Clock& clock);

    MemoryCache(const MemoryCache&) = delete;
    MemoryCache& operator=(const MemoryCache&) = delete;

    /** Counts lookups, hits, stores and evictions there (start-up only). */
    void SetStatistics(CacheStatistics* statistics) { statistics_ = statistics; }

    void Store(const std::string& key, const std::string& value, uint32_t expiration) override;

    void Invalidate(const std::string& key) override;

    bool Retrieve(std::string& value, const std::string& key) override;
  };
}
