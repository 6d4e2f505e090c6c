/**
 * The chains of resources (patient first, each with its UID and labels) that
 * the calling thread resolved last through one resource hierarchy cache, so
 * that the next request for the same resource on this thread (the tiles of a
 * slide, the frames of an instance, a viewer's repeated calls) costs one look
 * at a small table instead of a lookup per resource in each cache.
 *
 * An entry is kept with the stamp of the caches it was read from (which
 * changes with every store, removal or eviction in any of them) and the
 * earliest expiration of the labels it holds. The hierarchy cache uses it only
 * while the stamp is unchanged and the labels unexpired, that is while every
 * lookup that it replaces would give the same answer: a deletion reported by
 * the host removes entries, so the next request after it reads the caches again.
 *
 * Thread-safety: each thread has a table of its own (a few entries, replaced
 * in turn); nothing is shared between threads.
 */
#pragma once

#include "../Request/AccessedResource.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace VantiroPlugins
{
  class ResolvedChainMemo
  {
  public:
    /** Which caches, and at which versions, a chain was read from. */
    struct Stamp
    {
      uint64_t owner = 0;      // the hierarchy cache, unique in the process (0: nothing may be kept)
      uint64_t versions[4] = { 0, 0, 0, 0 };

      bool operator==(const Stamp& other) const;
    };

    struct Chain
    {
      Stamp stamp;
      std::string key;                           // what was resolved
      boost::posix_time::ptime expiration;       // the earliest of its labels' entries
      std::vector<AccessedResource> links;       // copies share their texts with the resources read
    };

    /** This thread's chain for key read at stamp; null when there is none (or it was read at another stamp). */
    static const Chain* Find(const Stamp& stamp, const std::string& key);

    /** Keeps links as this thread's chain for key (replacing its oldest chain); links is left empty. */
    static void Keep(const Stamp& stamp, const std::string& key, const boost::posix_time::ptime& expiration,
                     std::vector<AccessedResource>& links);

    /** A number that no other owner of this process gets. */
    static uint64_t NewOwner();
  };
}
