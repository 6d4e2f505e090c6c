/*
 * Keeps profiles in a map from the keyed hash of a token to a profile and its expiry. A key from
 * GetKey() serves both Find() and Store(), and the caller supplies the current time. The map is
 * touched only under the mutex, while hashing reads constant state and takes no lock.
 */
#include "VerifiedTokenCache.h"

#include "../../Framework/MutexLock.h"
#include "../../Framework/VantiroException.h"

#include <openssl/rand.h>

namespace VantiroPlugins
{
  namespace
  {
    std::string DrawSecret()
    {
      unsigned char bytes[32];
      if (RAND_bytes(bytes, sizeof(bytes)) != 1)
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_InternalError,
                                        "Authorization plugin: no random secret for the verified tokens", true);
      }
      return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
    }
  }


  // A capacity of 0 is raised to 1, so that Store() can hold at least the entry it is given.
  VerifiedTokenCache::VerifiedTokenCache(size_t capacity) :
    hmac_(DrawSecret()),
    capacity_(capacity == 0 ? 1 : capacity)
  {
  }


  VerifiedTokenCache::Key VerifiedTokenCache::GetKey(const std::string& token) const
  {
    Key key;
    hmac_.Compute(key, token.data(), token.size());
    return key;
  }


  void VerifiedTokenCache::MakeRoom(int64_t now)
  {
    if (entries_.size() < capacity_)
    {
      return;
    }

    std::map<Key, Entry>::iterator first = entries_.end();
    // One pass drops the expired entries and remembers the survivor that expires first. Erasing
    // from a std::map leaves the other iterators valid, so first can still be used after the loop.
    for (std::map<Key, Entry>::iterator it = entries_.begin(); it != entries_.end(); )
    {
      if (it->second.expiry <= now)
      {
        it = entries_.erase(it);
      }
      else
      {
        if (first == entries_.end() ||
            it->second.expiry < first->second.expiry)
        {
          first = it;
        }
        ++it;
      }
    }

    if (entries_.size() >= capacity_ &&
        first != entries_.end())
    {
      entries_.erase(first);
    }
  }


  bool VerifiedTokenCache::Find(Profile& profile, const Key& key, int64_t now)
  {
    Vantiro::MutexLock lock(mutex_);

    std::map<Key, Entry>::iterator found = entries_.find(key);
    if (found == entries_.end())
    {
      return false;
    }

    if (found->second.expiry <= now)
    {
      entries_.erase(found);
      return false;
    }

    profile = found->second.profile;
    return true;
  }


  void VerifiedTokenCache::Store(const Key& key, const Profile& profile, int64_t expiry, int64_t now)
  {
    if (expiry <= now)
    {
      return;
    }

    Vantiro::MutexLock lock(mutex_);
    // Replacing a key that is already present does not grow the map, so no other entry has to go.
    if (entries_.find(key) == entries_.end())
    {
      MakeRoom(now);
    }
    entries_[key] = Entry{ profile, expiry };
  }


  size_t VerifiedTokenCache::GetSize()
  {
    Vantiro::MutexLock lock(mutex_);
    return entries_.size();
  }
}
