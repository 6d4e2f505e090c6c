/*
 * Decides whether a shared answer may be used, by comparing when it was asked for with the
 * revocations remembered. Each revocation enters a queue, which sets the order of forgetting, and
 * a map holding the latest time per token; one mutex guards both. A single bound, which only moves
 * forward, covers revocations forgotten early or possibly missed.
 */
#include "SharedLayerRevocations.h"

#include "../../Framework/MutexLock.h"

#include <algorithm>
#include <limits>

namespace VantiroPlugins
{
  // At least 1, since Revoke would otherwise read the front of an empty queue.
  SharedLayerRevocations::SharedLayerRevocations(size_t capacity, int64_t keptMs) :
    capacity_(capacity == 0 ? 1 : capacity),
    keptMs_(keptMs),
    heardSince_(std::numeric_limits<int64_t>::min())
  {
  }


  void SharedLayerRevocations::DropFront()
  {
    const std::pair<int64_t, std::string>& oldest = added_.front();

    std::unordered_map<std::string, int64_t>::iterator found = revokedUntil_.find(oldest.second);
    // A token revoked at 10 and again at 20 is queued twice but mapped to 20, so dropping the
    // first entry leaves it revoked.
    if (found != revokedUntil_.end() &&
        found->second == oldest.first)
    {
      revokedUntil_.erase(found);   // not revoked again later
    }

    added_.pop_front();
  }


  void SharedLayerRevocations::Revoke(const std::string& tokenDigest, int64_t until, int64_t now)
  {
    Vantiro::MutexLock lock(mutex_);

    // No answer asked for before until is valid later than until + keptMs_
    while (!added_.empty() &&
           added_.front().first <= now - keptMs_)
    {
      DropFront();
    }

    if (added_.size() >= capacity_)
    {
      // With capacity 2 and times 10 and 20 queued, a third revocation moves the bound to 10: an
      // answer asked for at 9 is then unheard, whatever its token, instead of trusted.
      heardSince_ = std::max(heardSince_, added_.front().first);
      DropFront();
    }

    added_.push_back(std::make_pair(until, tokenDigest));

    std::pair<std::unordered_map<std::string, int64_t>::iterator, bool> kept = revokedUntil_.emplace(tokenDigest, until);
    if (!kept.second)
    {
      kept.first->second = std::max(kept.first->second, until);
    }
  }


  void SharedLayerRevocations::HearSince(int64_t since)
  {
    Vantiro::MutexLock lock(mutex_);
    heardSince_ = std::max(heardSince_, since);
  }


  ISharedAnswerStore::Standing SharedLayerRevocations::GetStanding(const std::string& tokenDigest,
                                                                   int64_t askedAt) const
  {
    Vantiro::MutexLock lock(mutex_);

    std::unordered_map<std::string, int64_t>::const_iterator found = revokedUntil_.find(tokenDigest);
    if (found != revokedUntil_.end() &&
        askedAt < found->second)
    {
      return ISharedAnswerStore::Standing_Revoked;
    }
    else if (askedAt < heardSince_)
    {
      return ISharedAnswerStore::Standing_Unheard;
    }
    else
    {
      return ISharedAnswerStore::Standing_Trusted;
    }
  }


  // Counts a token once for each of its queued revocations.
  size_t SharedLayerRevocations::GetCount() const
  {
    Vantiro::MutexLock lock(mutex_);
    return added_.size();
  }
}
