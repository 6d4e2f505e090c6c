/*
 * Keeps eight slots of resolved chains per thread. Find returns a slot only when owner, all four
 * versions and key agree; Keep overwrites the slot with the same owner and key, whatever its
 * versions, or else the next one in turn. Find does not test the expiration: that stays with its
 * caller.
 */
#include "ResolvedChainMemo.h"

#include <array>
#include <atomic>

namespace VantiroPlugins
{
  namespace
  {
    const size_t CHAINS_PER_THREAD = 8;

    struct ThreadChains
    {
      std::array<ResolvedChainMemo::Chain, CHAINS_PER_THREAD> chains;
      size_t next = 0;
    };

    ThreadChains& GetThreadChains()
    {
      thread_local ThreadChains chains;
      return chains;
    }
  }


  bool ResolvedChainMemo::Stamp::operator==(const Stamp& other) const
  {
    return (owner == other.owner &&
            versions[0] == other.versions[0] &&
            versions[1] == other.versions[1] &&
            versions[2] == other.versions[2] &&
            versions[3] == other.versions[3]);
  }


  const ResolvedChainMemo::Chain* ResolvedChainMemo::Find(const Stamp& stamp, const std::string& key)
  {
    if (stamp.owner == 0)
    {
      return nullptr;
    }

    for (const Chain& chain : GetThreadChains().chains)
    {
      if (chain.stamp == stamp &&
          chain.key == key)
      {
        // Points into this thread's table, so it holds only until a later Keep reuses the slot.
        return &chain;
      }
    }

    return nullptr;
  }


  void ResolvedChainMemo::Keep(const Stamp& stamp, const std::string& key,
                               const boost::posix_time::ptime& expiration, std::vector<AccessedResource>& links)
  {
    if (stamp.owner == 0)
    {
      return;
    }

    ThreadChains& thread = GetThreadChains();

    // The same key read again at a newer stamp replaces its older chain, so that a resource read
    // over and over does not push the others out
    Chain* target = nullptr;
    for (Chain& chain : thread.chains)
    {
      if (chain.stamp.owner == stamp.owner &&
          chain.key == key)
      {
        target = &chain;
        break;
      }
    }

    if (target == nullptr)
    {
      // After slot 7 the turn goes back to slot 0.
      target = &thread.chains[thread.next];
      thread.next = (thread.next + 1) % CHAINS_PER_THREAD;
    }

    target->stamp = stamp;
    target->key = key;
    target->expiration = expiration;
    // The caller gets the old links in exchange; clearing them empties its vector but keeps the
    // allocated memory.
    target->links.swap(links);
    links.clear();
  }


  uint64_t ResolvedChainMemo::NewOwner()
  {
    // Starts at 1, as Find and Keep refuse owner 0.
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }
}
