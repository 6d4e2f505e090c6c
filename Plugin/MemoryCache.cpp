/*
 * Implements a bounded cache on top of an index that keeps its keys in order of use. Store() drops
 * any older value of the key, makes room if needed and adds the new payload; Retrieve() checks the
 * expiration and moves a hit to the recent end. The public operations hold the mutex from start to
 * end, and the counters are touched only when statistics were attached.
 */
#include "MemoryCache.h"

#include "Metrics.h"
#include "../Framework/VantiroException.h"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace VantiroPlugins
{
  boost::posix_time::ptime MemoryCache::GetWallClockTime()
  {
    // Universal rather than local time: a change to or from daylight saving time would otherwise
    // keep every entry stored before it for one hour more (or drop it one hour early).
    // Raises std::runtime_error when the calendar time cannot be converted.
    return boost::posix_time::second_clock::universal_time();
  }


  MemoryCache::Factory::Factory(uint32_t maxSize) :
    maxSize_(maxSize),
    clock_(&MemoryCache::GetWallClockTime)
  {
  }


  MemoryCache::Factory::Factory(uint32_t maxSize, const Clock& clock) :
    maxSize_(maxSize),
    clock_(clock)
  {
  }


  std::unique_ptr<ICache> MemoryCache::Factory::Create()
  {
    return std::make_unique<MemoryCache>(maxSize_, clock_);
  }


  std::unique_ptr<ICache> MemoryCache::Factory::CreateNamed(const char* name)
  {
    std::unique_ptr<MemoryCache> cache = std::make_unique<MemoryCache>(maxSize_, clock_);

    if (Metrics* metrics = Metrics::Get())
    {
      // Attached before the cache is handed out, while no other thread can use it.
      cache->SetStatistics(metrics->RegisterCache(name));
    }

    return cache;
  }


  MemoryCache::MemoryCache(uint32_t maxSize) :
    MemoryCache(maxSize, &MemoryCache::GetWallClockTime)
  {
  }


  MemoryCache::MemoryCache(uint32_t maxSize, const Clock& clock) :
    maxSize_(maxSize),
    clock_(clock),
    statistics_(nullptr)
  {
    // An empty std::function is refused here, because calling it later would raise in the middle
    // of Store or Retrieve.
    if (maxSize == 0 ||
        !clock)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_ParameterOutOfRange);
    }
  }


  void MemoryCache::InvalidateInternal(const std::string& key)
  {
    if (index_.Contains(key))
    {
      index_.Invalidate(key);
    }
  }


  void MemoryCache::Store(const std::string& key, const std::string& value, uint32_t expiration)
  {
    boost::mutex::scoped_lock lock(mutex_);

    // Done before the size is tested, so that replacing a key evicts nothing: with a maximum of 2
    // and keys a and b held, storing a again brings the size to 1 first.
    InvalidateInternal(key);

    if (index_.GetSize() >= maxSize_)
    {
      // The least recently used entry goes, whether or not it has expired
      std::unique_ptr<Payload> oldest;
      index_.RemoveOldest(oldest);

      if (statistics_ != nullptr)
      {
        CacheStatistics::Add(statistics_->evictions);
      }
    }

    std::unique_ptr<Payload> payload = std::make_unique<Payload>();
    payload->value = value;

    if (expiration != 0)
    {
      payload->hasExpiration = true;
      payload->expiration = clock_() + boost::posix_time::seconds(expiration);
    }

    index_.Add(key, std::move(payload));

    if (statistics_ != nullptr)
    {
      CacheStatistics::Add(statistics_->stores);
    }
  }


  void MemoryCache::Invalidate(const std::string& key)
  {
    boost::mutex::scoped_lock lock(mutex_);
    InvalidateInternal(key);
  }


  bool MemoryCache::Retrieve(std::string& value, const std::string& key)
  {
    boost::mutex::scoped_lock lock(mutex_);

    if (statistics_ != nullptr)
    {
      CacheStatistics::Add(statistics_->lookups);
    }

    if (!index_.Contains(key))
    {
      return false;
    }

    const Payload& payload = *index_.GetPayload(key);

    // The bound is exclusive: an entry stored at 12:00:00 for 10 seconds is served at 12:00:09 and
    // dropped at 12:00:10.
    if (payload.hasExpiration &&
        clock_() >= payload.expiration)
    {
      index_.Invalidate(key);
      return false;
    }

    value = payload.value;
    index_.MakeMostRecent(key);

    if (statistics_ != nullptr)
    {
      CacheStatistics::Add(statistics_->hits);
    }

    return true;
  }
}
