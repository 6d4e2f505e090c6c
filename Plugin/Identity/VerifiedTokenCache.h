/**
 * The profiles of the tokens already verified (or introspected), by a keyed
 * hash of the token (SHA-256 over a secret drawn at start-up followed by the
 * token: without the secret, an entry tells nothing of its token; it is
 * compared for equality only, in this process), each until its own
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

#include "../WebService/IAuthorizationService.h"

#include "../../Framework/Mutex.h"

#include <openssl/evp.h>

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

    const std::string secret_;
    EVP_MD* const sha256_;   // fetched once: a lookup per request would cost more than the hash
    const size_t capacity_;

    Vantiro::Mutex mutex_;
    std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);

    void MakeRoom(int64_t now) REQUIRES(mutex_);

  public:
    /** A secret of its own, from OpenSSL's random generator. */
    explicit VerifiedTokenCache(size_t capacity);

    ~VerifiedTokenCache();

    VerifiedTokenCache(const VerifiedTokenCache&) = delete;
    VerifiedTokenCache& operator=(const VerifiedTokenCache&) = delete;

    /** The key of a token: 32 bytes. */
    std::string GetKey(const std::string& token) const;

    /** The profile kept for key, while now is before its expiry; a null profile is a token that
     *  no provider knows (kept so that it is not asked about again at once). */
    bool Find(Profile& profile, const std::string& key, int64_t now);

    /** Kept until expiry; an expiry not after now keeps nothing. profile may be null (above). */
    void Store(const std::string& key, const Profile& profile, int64_t expiry, int64_t now);

    size_t GetSize();
  };
}
