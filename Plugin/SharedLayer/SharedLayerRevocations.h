/**
 * What one server knows of revoked tokens, to judge the shared answers it
 * reads back from Redis: the keyed hash of each token revoked lately, with
 * the time before which its answers count as revoked, and the time since
 * which this server has heard every revocation (its latest subscription).
 *
 * Bounded: a revocation is kept as long as an answer asked for before it can
 * be valid, and no more than a fixed number are kept. One forgotten before
 * its time moves the time of hearing forward to it instead, so that whatever
 * is forgotten leaves answers unused rather than believed.
 *
 * Thread-safe: one mutex guards everything, held for one lookup or one change.
 */
#pragma once

#include "ISharedAnswerStore.h"

#include "../../Framework/Mutex.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

namespace VantiroPlugins
{
  class SharedLayerRevocations
  {
  private:
    size_t capacity_;
    int64_t keptMs_;

    mutable Vantiro::Mutex mutex_;
    std::unordered_map<std::string, int64_t> revokedUntil_ GUARDED_BY(mutex_);   // by token digest
    std::deque<std::pair<int64_t, std::string> > added_ GUARDED_BY(mutex_);      // in the order of addition
    int64_t heardSince_ GUARDED_BY(mutex_);

    void DropFront() REQUIRES(mutex_);

  public:
    /** At most capacity (> 0) revocations, each for keptMs after its time. */
    SharedLayerRevocations(size_t capacity, int64_t keptMs);

    /** The token's answers asked for before until count as revoked; now drops what is too old to matter. */
    void Revoke(const std::string& tokenDigest, int64_t until, int64_t now);

    /** Revocations before since may have been missed: no answer asked for before it is used. */
    void HearSince(int64_t since);

    ISharedAnswerStore::Standing GetStanding(const std::string& tokenDigest, int64_t askedAt) const;

    /** The revocations kept. */
    size_t GetCount() const;
  };
}
