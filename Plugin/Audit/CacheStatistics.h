/**
 * The counters of one cache for the metrics route, bumped by whichever
 * thread uses the cache: no lock, and threads do not share the cache lines
 * they write (StripedCounter); a reader sees each counter whole (not the
 * four at one instant).
 */
#pragma once

#include "StripedCounter.h"

namespace VantiroPlugins
{
  struct CacheStatistics
  {
    StripedCounter lookups;
    StripedCounter hits;
    StripedCounter stores;
    StripedCounter evictions;

    static void Add(StripedCounter& counter)
    {
      counter.Add();
    }
  };
}
