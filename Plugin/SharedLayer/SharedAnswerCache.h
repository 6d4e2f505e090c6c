/**
 * The cache of the web service's answers when several servers share them: a
 * local cache in front of a shared store (Redis). A local miss asks the
 * shared store; what it returns is used only when its signature, made with
 * the servers' secret, matches, it has not expired, and the store knows of
 * no revocation of its token since it was asked of the web service (the
 * signature covers that time, the time of the miss that led to it); it is
 * then kept locally for the rest of its validity. Each answer stored (the
 * answers that the web service gave) goes to both, the shared copy only when
 * the validity is not 0, and for at most ISharedAnswerStore::MAXIMAL_VALIDITY.
 *
 * Nothing of a token is written in clear: an answer lives in the hash named
 * after the keyed hash of its token's value (the last "|"-separated part of
 * the key, as the cached authorization service builds its keys, "%7C" and
 * "%25" decoded), under a field that is the keyed hash of the whole key. So a
 * revocation, which names a token by that same keyed hash, drops a token's
 * answers with one deletion.
 *
 * While the secret is rotated, a cache given the previous secret's hash
 * also reads, on a miss under the current names, the answer that a server
 * still on the previous secret shared under its names (checked with that
 * secret); it writes under the current names only.
 *
 * Local entries are keyed under the store's generation: a revocation anywhere
 * hides every local answer at once, and an answer fetched from the web
 * service across a revocation is not stored at all.
 *
 * Thread-safe: the local cache and the store lock internally; the rest is
 * immutable or thread-local.
 */
#pragma once

#include "../Caches/ICacheFactory.h"
#include "ISharedAnswerStore.h"
#include "KeyedHash.h"

#include <functional>
#include <memory>
#include <string>

namespace VantiroPlugins
{
  class SharedAnswerCache : public ICache
  {
  public:
    /** Milliseconds since the epoch. */
    typedef std::function<int64_t()> Clock;

    /** Wraps each cache of another factory; each cache gets its own names in the store. */
    class Factory : public ICacheFactory
    {
    private:
      ICacheFactory& local_;
      std::shared_ptr<ISharedAnswerStore> store_;
      std::shared_ptr<const KeyedHash> hash_;
      std::string keyPrefix_;
      Clock clock_;
      std::shared_ptr<const KeyedHash> previousHash_;
      unsigned int created_;

      std::unique_ptr<ICache> Wrap(std::unique_ptr<ICache> local);

    public:
      /** previousHash: null unless the secret is being rotated. */
      Factory(ICacheFactory& local,
              const std::shared_ptr<ISharedAnswerStore>& store,
              const std::shared_ptr<const KeyedHash>& hash,
              const std::string& keyPrefix,
              const Clock& clock,
              const std::shared_ptr<const KeyedHash>& previousHash = std::shared_ptr<const KeyedHash>());

      std::unique_ptr<ICache> Create() override;

      /** The local cache keeps its name, and its counters, in the metrics. */
      std::unique_ptr<ICache> CreateNamed(const char* name) override;
    };

  private:
    std::unique_ptr<ICache> local_;
    std::shared_ptr<ISharedAnswerStore> store_;
    std::shared_ptr<const KeyedHash> hash_;
    std::string keyPrefix_;
    std::string namespace_;
    Clock clock_;
    std::shared_ptr<const KeyedHash> previousHash_;

    void Name(std::string& tokenDigest, std::string& hashKey, std::string& field, const KeyedHash& hash,
              const std::string& key) const;
    static std::string Sign(const KeyedHash& hash, const std::string& hashKey, const std::string& field,
                            const std::string& askedAt, const std::string& expiresAt, const std::string& value);
    static bool Check(std::string& value, int64_t& askedAt, int64_t& expiresAt, const KeyedHash& hash,
                      const std::string& hashKey, const std::string& field, const std::string& payload);
    bool ReadShared(std::string& value, int64_t& expiresAt, const KeyedHash& hash, const std::string& key);
    /** A local miss: the store's answer under key, kept locally under localKey; null when none. */
    std::shared_ptr<const CachedValue> FindShared(uint64_t generation, const std::string& localKey,
                                                  const std::string& key);

  public:
    SharedAnswerCache(std::unique_ptr<ICache> local,
                      const std::shared_ptr<ISharedAnswerStore>& store,
                      const std::shared_ptr<const KeyedHash>& hash,
                      const std::string& keyPrefix,
                      const std::string& nameSpace,
                      const Clock& clock,
                      const std::shared_ptr<const KeyedHash>& previousHash = std::shared_ptr<const KeyedHash>());

    /** The name of the hash that holds the answers of a token. */
    static std::string GetTokenHashKey(const std::string& keyPrefix, const KeyedHash& hash,
                                       const std::string& tokenValue);

    /** The token value that a key of the cached authorization service ends with. */
    static std::string ExtractTokenValue(const std::string& key);

    static int64_t GetWallClockMilliseconds();

    void Store(const std::string& key, const std::string& value, uint32_t expiration) override;

    void StoreValue(const std::string& key, std::shared_ptr<const CachedValue> value, uint32_t expiration) override;

    void Invalidate(const std::string& key) override;

    bool Retrieve(std::string& value, const std::string& key) override;

    /** A local hit gives the local value (with the form a reader made of it); an answer fetched
     *  from the store is kept locally as the value returned. */
    std::shared_ptr<const CachedValue> Find(const std::string& key) override;
  };
}
