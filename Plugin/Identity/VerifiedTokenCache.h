/**
 * The profiles of the tokens already verified (or introspected), by a keyed
 * hash of the token (HMAC-SHA256 under a secret drawn at start-up: without
 * the secret, an entry tells nothing of its token; it is compared for
 * equality only, in this process), each until its own
 * expiry (the token's "exp", in seconds since the epoch): a warm request
 * checks no signature and sends nothing. No token is kept in clear, and
 * nothing of it leaves the process. At most a given number of entries: a
 * full cache first forgets the expired ones, then the one that expires
 * first.
 *
 * Shared between host threads: one mutex guards the entries; the profiles
 * are immutable and shared; the hash is PreparedHmac's (safe for concurrent
 * calls).
 */
#pragma once

#include "PreparedHmac.h"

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

    typedef PreparedHmac::Digest Key;

  private:
    struct Entry
    {
      Profile profile;
      int64_t expiry;
    };

    const PreparedHmac hmac_;
    const size_t capacity_;

    Vantiro::Mutex mutex_;
    std::map<Key, Entry> entries_ GUARDED_BY(mutex_);

    void MakeRoom(int64_t now) REQUIRES(mutex_);

  public:
    /** A secret of its own, from OpenSSL's random generator. */
    explicit VerifiedTokenCache(size_t capacity);

    VerifiedTokenCache(const VerifiedTokenCache&) = delete;
    VerifiedTokenCache& operator=(const VerifiedTokenCache&) = delete;

    /** The key of a token. */
    Key GetKey(const std::string& token) const;

    /** The profile kept for key, while now is before its expiry; a null profile is a token that
     *  no provider knows (kept so that it is not asked about again at once). */
    bool Find(Profile& profile, const Key& key, int64_t now);

    /** Kept until expiry; an expiry not after now keeps nothing. profile may be null (above). */
    void Store(const Key& key, const Profile& profile, int64_t expiry, int64_t now);

    size_t GetSize();
  };
}
