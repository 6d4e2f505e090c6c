/**
 * The profiles of the tokens already verified (or introspected), by a keyed
 * hash of the token under a secret drawn at start-up, each until its own
 * expiry (the token's "exp", in seconds since the epoch): a warm request
 * checks no signature and sends nothing. No token is kept in clear, and
 * nothing of it leaves the process. At most a given number of entries: a
 * full cache first forgets the expired ones, then the one that expires
 * first.
 *
 * Shared between host threads: one mutex guards the entries; the profiles
 * are immutable and shared.
 */
#pragma once

#include "../SharedLayer/KeyedHash.h"
#include "../WebService/IAuthorizationService.h"

#include "../../Framework/Mutex.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace VantiroPlugins
{
  class VerifiedTokenCache
  {
  public:
    typedef std::shared_ptr<const IAuthorizationService::UserProfile> Profile;

  private:
    struct Entry
    {
      Profile profile;
      int64_t expiry;
    };

    const KeyedHash hash_;
    const size_t capacity_;

    Vantiro::Mutex mutex_;
    std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);

    void MakeRoom(int64_t now) REQUIRES(mutex_);

  public:
    /** A secret of its own, from OpenSSL's random generator. */
    explicit VerifiedTokenCache(size_t capacity);

    VerifiedTokenCache(const VerifiedTokenCache&) = delete;
    VerifiedTokenCache& operator=(const VerifiedTokenCache&) = delete;

    /** The key of a token. */
    std::string GetKey(const std::string& token) const { return hash_.Compute(token); }

    /** The profile kept for key, while now is before its expiry. */
    bool Find(Profile& profile, const std::string& key, int64_t now);

    /** Kept until expiry; an expiry not after now keeps nothing. */
    void Store(const std::string& key, const Profile& profile, int64_t expiry, int64_t now);

    size_t GetSize();
  };
}
