/**
 * The counters of one cache for the metrics route. Plain atomics, bumped
 * with relaxed ordering by whichever thread uses the cache: no lock, and
 * a reader sees each counter whole (not the four at one instant).
 */
#pragma once

#include <atomic>
#include <cstdint>

namespace VantiroPlugins
{
  struct CacheStatistics
  {
    std::atomic<uint64_t> lookups{0};
    std::atomic<uint64_t> hits{0};
    std::atomic<uint64_t> stores{0};
    std::atomic<uint64_t> evictions{0};

    static void Add(std::atomic<uint64_t>& counter)
    {
      counter.fetch_add(1, std::memory_order_relaxed);
    }
  };
}
