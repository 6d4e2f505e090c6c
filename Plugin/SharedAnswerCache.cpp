/*
 * Keeps answers in two layers: a local cache, and a store shared between servers that is consulted
 * on a local miss. Shared payloads carry a signature and an absolute expiry, both checked before
 * use. The store's generation is part of each local key, so a revocation puts all older local
 * entries out of reach at once. Retrieve leaves the generation of its miss in a thread-local,
 * which the Store that follows on the same thread compares and clears.
 */
#include "SharedAnswerCache.h"

#include "../Framework/VantiroException.h"

#include <ctime>
#include <limits>

namespace VantiroPlugins
{
  namespace
  {
    const uint64_t NO_MISS = std::numeric_limits<uint64_t>::max();

    // The generation seen by this thread's last local miss: a store that
    // follows it under another generation crossed a revocation.
    thread_local uint64_t generationAtMiss_ = NO_MISS;

    // Entries of an older generation are not erased, merely no longer found: "k" is kept as "3#k"
    // under generation 3 and looked up as "4#k" under generation 4.
    std::string LocalKey(uint64_t generation, const std::string& key)
    {
      return std::to_string(generation) + "#" + key;
    }

    bool ParseSeconds(int64_t& target, const std::string& text)
    {
      // Eighteen digits stay below 10^18, which fits in int64_t, so the loop cannot overflow.
      // Signs and spaces are rejected as non-digits.
      if (text.empty() || text.size() > 18)
      {
        return false;
      }

      int64_t value = 0;
      for (char c : text)
      {
        if (c < '0' || c > '9')
        {
          return false;
        }
        value = 10 * value + (c - '0');
      }

      target = value;
      return true;
    }
  }


  SharedAnswerCache::Factory::Factory(ICacheFactory& local,
                                      const std::shared_ptr<ISharedAnswerStore>& store,
                                      const std::shared_ptr<const KeyedHash>& hash,
                                      const std::string& keyPrefix,
                                      const Clock& clock) :
    local_(local),
    store_(store),
    hash_(hash),
    keyPrefix_(keyPrefix),
    clock_(clock),
    created_(0)
  {
  }


  std::unique_ptr<ICache> SharedAnswerCache::Factory::Create()
  {
    std::unique_ptr<ICache> local = local_.Create();
    // Returns before created_ advances, so a failed creation uses up no number.
    if (local.get() == nullptr)
    {
      return std::unique_ptr<ICache>();
    }

    // Every server creates its caches in the same order, so the n-th cache
    // of each names its answers alike.
    const std::string nameSpace = std::to_string(created_++);
    return std::unique_ptr<ICache>(new SharedAnswerCache(std::move(local), store_, hash_, keyPrefix_, nameSpace, clock_));
  }


  SharedAnswerCache::SharedAnswerCache(std::unique_ptr<ICache> local,
                                       const std::shared_ptr<ISharedAnswerStore>& store,
                                       const std::shared_ptr<const KeyedHash>& hash,
                                       const std::string& keyPrefix,
                                       const std::string& nameSpace,
                                       const Clock& clock) :
    local_(std::move(local)),
    store_(store),
    hash_(hash),
    keyPrefix_(keyPrefix),
    namespace_(nameSpace),
    clock_(clock ? clock : Clock(GetWallClockSeconds))
  {
    if (local_.get() == nullptr ||
        store_.get() == nullptr ||
        hash_.get() == nullptr)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_InternalError);
    }
  }


  // Expiries are compared between servers, so they need wall-clock time; a monotonic clock has no
  // common origin across machines.
  int64_t SharedAnswerCache::GetWallClockSeconds()
  {
    return static_cast<int64_t>(time(nullptr));
  }


  // Takes the part after the last '|', or the whole key without one, and undoes the escapes "%7C"
  // and "%25". One pass is essential, since decoded text must not be decoded again: "a|b%7Cc"
  // gives "b|c", while "a|%257C" gives "%7C" and not "|".
  std::string SharedAnswerCache::ExtractTokenValue(const std::string& key)
  {
    const size_t separator = key.rfind('|');
    const std::string part = (separator == std::string::npos ? key : key.substr(separator + 1));

    std::string result;
    result.reserve(part.size());
    for (size_t i = 0; i < part.size(); i++)
    {
      if (part.compare(i, 3, "%7C") == 0)
      {
        result.push_back('|');
        i += 2;
      }
      else if (part.compare(i, 3, "%25") == 0)
      {
        result.push_back('%');
        i += 2;
      }
      else
      {
        result.push_back(part[i]);
      }
    }

    return result;
  }


  std::string SharedAnswerCache::GetTokenHashKey(const std::string& keyPrefix, const KeyedHash& hash,
                                                 const std::string& tokenValue)
  {
    return keyPrefix + "answers:" + hash.Compute(tokenValue);
  }


  // The hash key depends on the token alone, so deleting that one hash drops all its shared
  // answers. The field covers the cache's number and the full key, so equal keys in two caches do
  // not collide.
  void SharedAnswerCache::Name(std::string& hashKey, std::string& field, const std::string& key) const
  {
    hashKey = GetTokenHashKey(keyPrefix_, *hash_, ExtractTokenValue(key));
    field = hash_->Compute("answer|" + namespace_ + "|" + key);
  }


  // Signing the hash key, field and expiry along with the value ties a payload to its place and
  // lifetime: copied to another field, or given a later expiry, it no longer matches.
  std::string SharedAnswerCache::Sign(const std::string& hashKey, const std::string& field,
                                      const std::string& expiresAt, const std::string& value) const
  {
    return hash_->Compute("payload|" + hashKey + "|" + field + "|" + expiresAt + "|" + value);
  }


  // Only the first two colons separate, so the value may contain more: "s:1060:a:b" splits into
  // "s", "1060" and "a:b". On failure value is untouched, but expiresAt may already be set.
  bool SharedAnswerCache::Check(std::string& value, int64_t& expiresAt, const std::string& hashKey,
                                const std::string& field, const std::string& payload) const
  {
    // signature ":" expiry ":" value
    const size_t first = payload.find(':');
    if (first == std::string::npos)
    {
      return false;
    }

    const size_t second = payload.find(':', first + 1);
    if (second == std::string::npos)
    {
      return false;
    }

    const std::string signature = payload.substr(0, first);
    const std::string expiry = payload.substr(first + 1, second - first - 1);
    const std::string text = payload.substr(second + 1);

    if (!ParseSeconds(expiresAt, expiry) ||
        !KeyedHash::AreEqual(signature, Sign(hashKey, field, expiry, text)))
    {
      return false;
    }

    value = text;
    return true;
  }


  void SharedAnswerCache::Store(const std::string& key, const std::string& value, uint32_t expiration)
  {
    const uint64_t generation = store_->GetGeneration();
    const uint64_t atMiss = generationAtMiss_;
    // Cleared on every path, so one miss is compared with one store only. A store without a
    // pending miss skips the comparison.
    generationAtMiss_ = NO_MISS;

    if (atMiss != NO_MISS &&
        atMiss != generation)
    {
      // Asked before a revocation, answered after it: this answer may be the
      // revoked one, so neither this server nor the others keep it.
      return;
    }

    local_->Store(LocalKey(generation, key), value, expiration);

    // With an expiration of 0 the answer stays local and is not shared. Otherwise the expiry is
    // absolute: 60 seconds at clock 1000 is written as "1060".
    if (expiration > 0)
    {
      std::string hashKey, field;
      Name(hashKey, field, key);

      const std::string expiresAt = std::to_string(clock_() + static_cast<int64_t>(expiration));
      store_->Put(hashKey, field, Sign(hashKey, field, expiresAt, value) + ":" + expiresAt + ":" + value, expiration);
    }
  }


  // Removes this one answer from both layers; the token's other shared answers stay.
  void SharedAnswerCache::Invalidate(const std::string& key)
  {
    local_->Invalidate(LocalKey(store_->GetGeneration(), key));

    std::string hashKey, field;
    Name(hashKey, field, key);
    store_->Remove(hashKey, field);
  }


  bool SharedAnswerCache::Retrieve(std::string& value, const std::string& key)
  {
    // Read once and used for the local key and the recorded miss, so that both refer to the same
    // moment even if a revocation arrives meanwhile.
    const uint64_t generation = store_->GetGeneration();
    const std::string localKey = LocalKey(generation, key);

    if (local_->Retrieve(value, localKey))
    {
      return true;
    }

    generationAtMiss_ = generation;

    std::string hashKey, field, payload;
    Name(hashKey, field, key);

    if (!store_->Fetch(payload, hashKey, field))
    {
      return false;
    }

    std::string text;
    int64_t expiresAt = 0;
    const int64_t now = clock_();

    if (!Check(text, expiresAt, hashKey, field, payload) ||
        expiresAt <= now)
    {
      // Expired, or not written by a server that holds the secret
      store_->Remove(hashKey, field);
      return false;
    }

    // The local copy gets only the time left, so it does not outlive the shared one: expiry 1060
    // read at 1045 leaves 15 seconds. The cap keeps the cast to 32 bits from wrapping.
    const int64_t remaining = expiresAt - now;
    const uint32_t expiration = (remaining > std::numeric_limits<uint32_t>::max() ?
                                 std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(remaining));

    // After a change of generation the old localKey would no longer be looked up, so the answer is
    // not kept locally.
    if (store_->GetGeneration() == generation)
    {
      local_->Store(localKey, text, expiration);
    }

    generationAtMiss_ = NO_MISS;  // no answer of the web service follows
    value = text;
    return true;
  }
}
