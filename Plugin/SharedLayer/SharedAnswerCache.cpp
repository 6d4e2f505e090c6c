/*
 * Looks an answer up in the local cache, then in the shared store, and reports a miss when neither
 * has a usable one. Retrieve() and Find() share that path through FindShared(), which leaves the
 * generation and the time of the miss in thread-local variables. StoreValue() uses them up to date
 * the new answer and to discard one that crossed a revocation, so the thread that missed must be
 * the one that stores. Name(), Sign() and Check() fix the names and the payload, which the servers
 * must compute alike.
 */
#include "SharedAnswerCache.h"

#include "../../Framework/VantiroException.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace VantiroPlugins
{
  namespace
  {
    const uint64_t NO_MISS = std::numeric_limits<uint64_t>::max();

    const int64_t MAXIMAL_VALIDITY_MS = static_cast<int64_t>(ISharedAnswerStore::MAXIMAL_VALIDITY) * 1000;

    // The generation seen by this thread's last local miss: a store that
    // follows it under another generation crossed a revocation. The time of
    // that miss: the answer stored next was asked of the web service after it.
    thread_local uint64_t generationAtMiss_ = NO_MISS;
    thread_local int64_t timeAtMiss_ = 0;

    // Generation 3 and key "a" give "3#a". After a revocation the lookup asks for "4#a", so the
    // old entry is no longer found although nothing deletes it here.
    std::string LocalKey(uint64_t generation, const std::string& key)
    {
      return std::to_string(generation) + "#" + key;
    }

    // Refuses signs and an empty text. Eighteen digits stay below the limit of int64_t (about
    // 9.2e18), so neither this sum nor the difference of two times in Check() can overflow.
    bool ParseTime(int64_t& target, const std::string& text)
    {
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
                                      const Clock& clock,
                                      const std::shared_ptr<const KeyedHash>& previousHash) :
    local_(local),
    store_(store),
    hash_(hash),
    keyPrefix_(keyPrefix),
    clock_(clock),
    previousHash_(previousHash),
    created_(0)
  {
  }


  // A null cache is passed on without using up a number. The number separates the names of the
  // caches, so adding or reordering a creation on one server alone makes it look for its answers
  // under another cache's names.
  std::unique_ptr<ICache> SharedAnswerCache::Factory::Wrap(std::unique_ptr<ICache> local)
  {
    if (local.get() == nullptr)
    {
      return std::unique_ptr<ICache>();
    }

    // Every server creates its caches in the same order, so the n-th cache
    // of each names its answers alike.
    const std::string nameSpace = std::to_string(created_++);
    return std::unique_ptr<ICache>(new SharedAnswerCache(std::move(local), store_, hash_, keyPrefix_, nameSpace, clock_,
                                                         previousHash_));
  }


  std::unique_ptr<ICache> SharedAnswerCache::Factory::Create()
  {
    return Wrap(local_.Create());
  }


  std::unique_ptr<ICache> SharedAnswerCache::Factory::CreateNamed(const char* name)
  {
    return Wrap(local_.CreateNamed(name));
  }


  // A null local cache, store or hash is refused with an exception. An empty clock falls back to
  // the wall clock, and a null previousHash turns the second lookup off.
  SharedAnswerCache::SharedAnswerCache(std::unique_ptr<ICache> local,
                                       const std::shared_ptr<ISharedAnswerStore>& store,
                                       const std::shared_ptr<const KeyedHash>& hash,
                                       const std::string& keyPrefix,
                                       const std::string& nameSpace,
                                       const Clock& clock,
                                       const std::shared_ptr<const KeyedHash>& previousHash) :
    local_(std::move(local)),
    store_(store),
    hash_(hash),
    keyPrefix_(keyPrefix),
    namespace_(nameSpace),
    clock_(clock ? clock : Clock(GetWallClockMilliseconds)),
    previousHash_(previousHash)
  {
    if (local_.get() == nullptr ||
        store_.get() == nullptr ||
        hash_.get() == nullptr)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_InternalError);
    }
  }


  // Uses system_clock because these times travel in payloads and are compared on other servers; a
  // steady clock has no epoch that machines share.
  int64_t SharedAnswerCache::GetWallClockMilliseconds()
  {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  }


  // Decodes in a single pass, so a decoded percent sign is not looked at again: "x|a%7Cb" gives
  // "a|b", but "x|a%257Cb" gives "a%7Cb". A key without a separator is taken whole.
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


  // The namespace goes into the field only, so the answers of several caches for one token share
  // one hash and go with one deletion. SharedLayer spells the same "answers:" key for its DEL; the
  // two spellings, and the key prefixes, must stay alike.
  void SharedAnswerCache::Name(std::string& tokenDigest, std::string& hashKey, std::string& field,
                               const KeyedHash& hash, const std::string& key) const
  {
    tokenDigest = hash.Compute(ExtractTokenValue(key));
    hashKey = keyPrefix_ + "answers:" + tokenDigest;
    field = hash.Compute("answer|" + namespace_ + "|" + key);
  }


  // Covers the place as well as the content: a payload copied to another token's hash or to
  // another field, or given other times, no longer matches. The times enter as the text that is
  // stored, so Check() recomputes the signature from what it read.
  std::string SharedAnswerCache::Sign(const KeyedHash& hash, const std::string& hashKey, const std::string& field,
                                      const std::string& askedAt, const std::string& expiresAt, const std::string& value)
  {
    return hash.Compute("payload|" + hashKey + "|" + field + "|" + askedAt + "|" + expiresAt + "|" + value);
  }


  // Only the first three colons separate, so the value may hold colons itself: "s:1000:61000:a:b"
  // gives the signature s, the times 1000 and 61000 and the value "a:b". The times may be written
  // even when the check fails; value is written only on success.
  bool SharedAnswerCache::Check(std::string& value, int64_t& askedAt, int64_t& expiresAt, const KeyedHash& hash,
                                const std::string& hashKey, const std::string& field, const std::string& payload)
  {
    // signature ":" time asked ":" expiry ":" value
    size_t colons[3];
    size_t from = 0;
    for (size_t& colon : colons)
    {
      colon = payload.find(':', from);
      if (colon == std::string::npos)
      {
        return false;
      }
      from = colon + 1;
    }

    const std::string signature = payload.substr(0, colons[0]);
    const std::string asked = payload.substr(colons[0] + 1, colons[1] - colons[0] - 1);
    const std::string expiry = payload.substr(colons[1] + 1, colons[2] - colons[1] - 1);
    const std::string text = payload.substr(colons[2] + 1);

    if (!ParseTime(askedAt, asked) ||
        !ParseTime(expiresAt, expiry) ||
        !KeyedHash::AreEqual(signature, Sign(hash, hashKey, field, asked, expiry, text)) ||
        expiresAt - askedAt > MAXIMAL_VALIDITY_MS)   // longer than any server shares, and revocations are kept
    {
      return false;
    }

    value = text;
    return true;
  }


  void SharedAnswerCache::Store(const std::string& key, const std::string& value, uint32_t expiration)
  {
    StoreValue(key, std::make_shared<const CachedValue>(value), expiration);
  }


  void SharedAnswerCache::StoreValue(const std::string& key, std::shared_ptr<const CachedValue> stored,
                                     uint32_t expiration)
  {
    if (stored == nullptr)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_ParameterOutOfRange);
    }

    const uint64_t generation = store_->GetGeneration();
    const uint64_t atMiss = generationAtMiss_;
    const int64_t now = clock_();
    // The smaller of the two keeps askedAt from lying after now when the clock was set back
    // between the miss and the store.
    const int64_t askedAt = (atMiss == NO_MISS ? now : std::min(timeAtMiss_, now));
    // Used up before the early return below, so that a miss serves one store only: a later store
    // on this thread without a miss of its own counts as asked now.
    generationAtMiss_ = NO_MISS;

    if (atMiss != NO_MISS &&
        atMiss != generation)
    {
      // Asked before a revocation, answered after it: this answer may be the
      // revoked one, so neither this server nor the others keep it.
      return;
    }

    const std::string& value = stored->GetText();
    // The key carries the generation read at the start: if a revocation comes in between, the
    // entry lands under a number that is no longer looked up.
    local_->StoreValue(LocalKey(generation, key), stored, expiration);

    // Shared for its validity, within the longest that the servers believe
    const int64_t expiresAt = std::min(now + 1000 * static_cast<int64_t>(expiration), askedAt + MAXIMAL_VALIDITY_MS);

    if (expiration > 0 &&
        expiresAt > now)
    {
      std::string tokenDigest, hashKey, field;
      Name(tokenDigest, hashKey, field, *hash_, key);

      const std::string asked = std::to_string(askedAt);
      const std::string expiry = std::to_string(expiresAt);
      // Rounded up so that the store keeps the answer at least until expiresAt: 1500 ms give (1500
      // + 999) / 1000 = 2 s, where a plain division would give 1. ReadShared() applies the exact
      // time.
      const uint32_t seconds = static_cast<uint32_t>((expiresAt - now + 999) / 1000);
      store_->Put(hashKey, field, Sign(*hash_, hashKey, field, asked, expiry, value) + ":" + asked + ":" + expiry + ":" +
                  value, seconds);
    }
  }


  void SharedAnswerCache::Invalidate(const std::string& key)
  {
    local_->Invalidate(LocalKey(store_->GetGeneration(), key));

    for (const KeyedHash* hash : { hash_.get(), previousHash_.get() })
    {
      if (hash != nullptr)
      {
        std::string tokenDigest, hashKey, field;
        Name(tokenDigest, hashKey, field, *hash, key);
        store_->Remove(hashKey, field);
      }
    }
  }


  bool SharedAnswerCache::ReadShared(std::string& value, int64_t& expiresAt, const KeyedHash& hash,
                                     const std::string& key)
  {
    std::string tokenDigest, hashKey, field, payload;
    Name(tokenDigest, hashKey, field, hash, key);

    if (!store_->Fetch(payload, hashKey, field))
    {
      return false;
    }

    std::string text;
    int64_t askedAt = 0;

    // Check() runs first because it fills in expiresAt. A payload that fails is removed, so that
    // later lookups do not fetch and verify it again.
    if (!Check(text, askedAt, expiresAt, hash, hashKey, field, payload) ||
        expiresAt <= clock_())
    {
      // Expired, or not written by a server that holds the secret
      store_->Remove(hashKey, field);
      return false;
    }

    switch (store_->GetStanding(tokenDigest, askedAt))
    {
      case ISharedAnswerStore::Standing_Revoked:
        // Written back after the revocation of its token
        store_->Remove(hashKey, field);
        return false;

      case ISharedAnswerStore::Standing_Unheard:
        return false;   // the web service's answer replaces it

      default:
        value = text;
        return true;
    }
  }


  bool SharedAnswerCache::Retrieve(std::string& value, const std::string& key)
  {
    const uint64_t generation = store_->GetGeneration();
    const std::string localKey = LocalKey(generation, key);

    if (local_->Retrieve(value, localKey))
    {
      return true;
    }

    std::shared_ptr<const CachedValue> shared = FindShared(generation, localKey, key);
    if (shared == nullptr)
    {
      return false;
    }

    value = shared->GetText();
    return true;
  }


  std::shared_ptr<const CachedValue> SharedAnswerCache::Find(const std::string& key)
  {
    const uint64_t generation = store_->GetGeneration();
    const std::string localKey = LocalKey(generation, key);

    std::shared_ptr<const CachedValue> local = local_->Find(localKey);
    if (local != nullptr)
    {
      return local;
    }

    return FindShared(generation, localKey, key);
  }


  std::shared_ptr<const CachedValue> SharedAnswerCache::FindShared(uint64_t generation, const std::string& localKey,
                                                                   const std::string& key)
  {
    // Recorded before the store is asked, so that a revocation that arrives during the fetch, or
    // while the web service is asked, shows as a changed generation in StoreValue().
    generationAtMiss_ = generation;
    timeAtMiss_ = clock_();

    std::string text;
    int64_t expiresAt = 0;
    // The previous secret's names are tried only when the current ones give nothing usable, so
    // outside a rotation a miss costs one fetch.
    if (!ReadShared(text, expiresAt, *hash_, key) &&
        (previousHash_.get() == nullptr ||
         !ReadShared(text, expiresAt, *previousHash_, key)))
    {
      return nullptr;
    }

    const int64_t remaining = (expiresAt - clock_() + 999) / 1000;
    const uint32_t expiration = (remaining > std::numeric_limits<uint32_t>::max() ?
                                 std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(remaining));

    std::shared_ptr<const CachedValue> value = std::make_shared<const CachedValue>(std::move(text));
    // If the generation moved meanwhile, localKey is out of use already and an entry under it
    // would not be found.
    if (store_->GetGeneration() == generation)
    {
      local_->StoreValue(localKey, value, expiration);
    }

    generationAtMiss_ = NO_MISS;  // no answer of the web service follows
    return value;
  }
}
