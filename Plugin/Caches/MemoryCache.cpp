#include "MemoryCache.h"

#include "../Audit/Metrics.h"
#include "../../Framework/ReaderLock.h"
#include "../../Framework/VantiroException.h"
#include "../../Framework/WriterLock.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <chrono>
#include <ctime>

namespace VantiroPlugins
{
  boost::posix_time::ptime MemoryCache::GetWallClockTime()
  {
    // Universal rather than local time: a change to or from daylight saving time would otherwise
    // keep every entry stored before it for one hour more (or drop it one hour early). The seconds
    // since the epoch are added to the epoch by plain arithmetic: a calendar conversion of the C
    // library would take its time-zone lock on every lookup of an expiring entry.
    // The coarse clock is read without a system call and costs less than the precise one; its
    // milliseconds of granularity are far below the one second kept.
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    int64_t seconds;
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0)
    {
      seconds = static_cast<int64_t>(now.tv_sec);
    }
    else
    {
      seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    }
    return epoch + boost::posix_time::seconds(static_cast<long>(seconds));
  }


  MemoryCache::Factory::Factory(uint32_t maxSize, Metrics* metrics) :
    maxSize_(maxSize),
    clock_(&MemoryCache::GetWallClockTime),
    metrics_(metrics)
  {
  }


  MemoryCache::Factory::Factory(uint32_t maxSize, const Clock& clock) :
    maxSize_(maxSize),
    clock_(clock),
    metrics_(nullptr)
  {
  }


  std::unique_ptr<ICache> MemoryCache::Factory::Create()
  {
    return std::make_unique<MemoryCache>(maxSize_, clock_);
  }


  std::unique_ptr<ICache> MemoryCache::Factory::CreateNamed(const char* name)
  {
    std::unique_ptr<MemoryCache> cache = std::make_unique<MemoryCache>(maxSize_, clock_);

    if (metrics_ != nullptr)
    {
      cache->SetStatistics(metrics_->RegisterCache(name));
    }

    return cache;
  }


  MemoryCache::MemoryCache(uint32_t maxSize) :
    MemoryCache(maxSize, &MemoryCache::GetWallClockTime)
  {
  }


  MemoryCache::MemoryCache(uint32_t maxSize, const Clock& clock) :
    maxSize_(maxSize),
    hand_(0),
    clock_(clock),
    statistics_(nullptr),
    version_(0)
  {
    if (maxSize == 0 ||
        !clock)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_ParameterOutOfRange);
    }
  }


  void MemoryCache::RemoveInternal(Entries::iterator entry)
  {
    Changed();
    ring_[entry->second.slot] = nullptr;
    freeSlots_.push_back(entry->second.slot);
    entries_.erase(entry);
  }


  size_t MemoryCache::EvictOne()
  {
    // Called on a full cache: every slot holds an entry. One turn clears every use bit,
    // so the hand stops within two turns.
    for (;;)
    {
      if (hand_ >= ring_.size())
      {
        hand_ = 0;
      }

      Entries::value_type* candidate = ring_[hand_];
      if (candidate != nullptr &&
          candidate->second.used.load(std::memory_order_relaxed))
      {
        candidate->second.used.store(false, std::memory_order_relaxed);
        hand_++;
      }
      else if (candidate != nullptr)
      {
        const size_t slot = hand_;
        hand_++;
        ring_[slot] = nullptr;
        entries_.erase(entries_.find(candidate->first));
        return slot;
      }
      else
      {
        hand_++;
      }
    }
  }


  void MemoryCache::Store(const std::string& key, const std::string& value, uint32_t expiration)
  {
    StoreValue(key, std::make_shared<const CachedValue>(value), expiration);
  }


  void MemoryCache::StoreValue(const std::string& key, std::shared_ptr<const CachedValue> value, uint32_t expiration)
  {
    if (value == nullptr)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_ParameterOutOfRange);
    }

    // The clock is read first: when it fails, the cache is left as it was
    boost::posix_time::ptime expirationTime;
    if (expiration != 0)
    {
      expirationTime = clock_() + boost::posix_time::seconds(expiration);
    }

    if (statistics_ != nullptr)
    {
      CacheStatistics::Add(statistics_->stores);
    }

    Vantiro::WriterLock lock(mutex_);
    Changed();

    Entries::iterator found = entries_.find(key);
    if (found != entries_.end())
    {
      // Replaced in place, and counted as a use: nothing else goes
      found->second.value = std::move(value);
      found->second.hasExpiration = (expiration != 0);
      found->second.expiration = expirationTime;
      found->second.used.store(true, std::memory_order_relaxed);
      return;
    }

    size_t slot;
    if (entries_.size() >= maxSize_)
    {
      slot = EvictOne();

      if (statistics_ != nullptr)
      {
        CacheStatistics::Add(statistics_->evictions);
      }
    }
    else if (!freeSlots_.empty())
    {
      slot = freeSlots_.back();
      freeSlots_.pop_back();
    }
    else
    {
      slot = ring_.size();
      ring_.push_back(nullptr);
    }

    // A new entry starts without its use bit: it is the first to go unless it is used again
    Entries::iterator inserted = entries_.try_emplace(key).first;
    inserted->second.value = std::move(value);
    inserted->second.hasExpiration = (expiration != 0);
    inserted->second.expiration = expirationTime;
    inserted->second.slot = slot;
    ring_[slot] = &*inserted;
  }


  void MemoryCache::Invalidate(const std::string& key)
  {
    Vantiro::WriterLock lock(mutex_);

    Entries::iterator found = entries_.find(key);
    if (found != entries_.end())
    {
      RemoveInternal(found);
    }
  }


  bool MemoryCache::Retrieve(std::string& value, const std::string& key)
  {
    return FindInternal(&value, nullptr, nullptr, key);
  }


  bool MemoryCache::Retrieve(std::string& value, boost::posix_time::ptime& expiration, const std::string& key)
  {
    return FindInternal(&value, nullptr, &expiration, key);
  }


  std::shared_ptr<const CachedValue> MemoryCache::Find(const std::string& key)
  {
    std::shared_ptr<const CachedValue> value;
    FindInternal(nullptr, &value, nullptr, key);
    return value;
  }


  bool MemoryCache::IsCurrent(const boost::posix_time::ptime& expiration) const
  {
    return (expiration.is_pos_infinity() ||
            clock_() < expiration);
  }


  bool MemoryCache::FindInternal(std::string* text, std::shared_ptr<const CachedValue>* value,
                                 boost::posix_time::ptime* expiration, const std::string& key)
  {
    if (statistics_ != nullptr)
    {
      CacheStatistics::Add(statistics_->lookups);
    }

    {
      Vantiro::ReaderLock lock(mutex_);

      Entries::const_iterator found = entries_.find(key);
      if (found == entries_.end())
      {
        return false;
      }

      const Entry& entry = found->second;
      if (!entry.hasExpiration ||
          clock_() < entry.expiration)
      {
        // The text is copied under the lock: a lookup that needs no shared value leaves its
        // reference count alone
        if (text != nullptr)
        {
          *text = entry.value->GetText();
        }
        if (value != nullptr)
        {
          *value = entry.value;
        }
        if (expiration != nullptr)
        {
          *expiration = (entry.hasExpiration ? entry.expiration : boost::posix_time::ptime(boost::posix_time::pos_infin));
        }

        if (!entry.used.load(std::memory_order_relaxed))
        {
          entry.used.store(true, std::memory_order_relaxed);
        }

        if (statistics_ != nullptr)
        {
          CacheStatistics::Add(statistics_->hits);
        }

        return true;
      }
    }

    // Expired: dropped, unless it was stored again in between
    Vantiro::WriterLock lock(mutex_);

    Entries::iterator found = entries_.find(key);
    if (found != entries_.end() &&
        found->second.hasExpiration &&
        clock_() >= found->second.expiration)
    {
      RemoveInternal(found);
    }

    return false;
  }
}
