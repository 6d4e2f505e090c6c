/**
 * What the plug-in knows of one provider's documents: its metadata, read
 * from "{issuer}/.well-known/openid-configuration" (whose "issuer" must be
 * the configured one), and the key set of its "jwks_uri". The keys are read
 * when first needed, again when the provider's "Cache-Control: max-age" (or
 * else the configured period) has run out, and early when a token names a
 * key identifier that the set lacks, at most once per configured interval
 * (which also spaces the attempts while the provider cannot be reached).
 * Keys already read are kept while the provider does not answer, or answers
 * with something that is not a usable key set: a WARNING says so once when
 * it stops answering, and once when it answers again.
 *
 * Shared between host threads: one mutex guards the state; one thread at a
 * time reads the documents, outside the mutex, while the others go on with
 * the keys they have (or wait for it when there are none yet). Nothing is
 * logged while the mutex is held.
 */
#pragma once

#include "KeySet.h"
#include "ProviderDocuments.h"
#include "ProviderSettings.h"

#include "../../Framework/Mutex.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace VantiroPlugins
{
  class ProviderKeys
  {
  public:
    typedef std::chrono::steady_clock Clock;
    typedef std::function<Clock::time_point()> ClockFunction;

  private:
    const ProviderSettings& settings_;
    const ProviderDocuments& documents_;
    const ClockFunction clock_;

    Vantiro::Mutex mutex_;
    std::shared_ptr<const KeySet> keys_ GUARDED_BY(mutex_);
    std::string introspectionEndpoint_ GUARDED_BY(mutex_);
    Clock::time_point refreshAt_ GUARDED_BY(mutex_);
    Clock::time_point lastAttempt_ GUARDED_BY(mutex_);
    bool attempted_ GUARDED_BY(mutex_);
    bool refreshing_ GUARDED_BY(mutex_);
    bool reachable_ GUARDED_BY(mutex_);

    /** Reads both documents, without the mutex; false with failure when they cannot be used. */
    bool ReadDocuments(KeySet& keys, std::string& introspectionEndpoint, unsigned int& maxAge,
                       std::string& failure) const;

    void Refresh();

  public:
    /** Both are outlived by this object; the clock is steady_clock's unless given. */
    ProviderKeys(const ProviderSettings& settings, const ProviderDocuments& documents,
                 const ClockFunction& clock = ClockFunction());

    ProviderKeys(const ProviderKeys&) = delete;
    ProviderKeys& operator=(const ProviderKeys&) = delete;

    /** The keys to check a token that names kid ("" for none), read or refreshed first as
     *  described above; null while none could ever be read. */
    std::shared_ptr<const KeySet> GetKeys(const std::string& kid);

    /** The configured introspection URL, or else the metadata's "introspection_endpoint";
     *  false when there is none. */
    bool GetIntrospectionUrl(std::string& url);
  };
}
