/**
 * Where the servers of one site keep the web service's answers for each
 * other: fields of hashes, each hash kept at least as long as its longest
 * field. The cached answers consult it on a local miss (SharedAnswerCache).
 * Times are milliseconds since the epoch, on the wall clock that every server
 * of the site keeps synchronised. Implementations are safe for concurrent
 * use, and answer a miss rather than wait when the store is out.
 */
#pragma once

#include <cstdint>
#include <string>

namespace VantiroPlugins
{
  class ISharedAnswerStore
  {
  public:
    /** The longest validity of a shared answer, in seconds: a store knows its revocations that long. */
    static constexpr uint32_t MAXIMAL_VALIDITY = 3600;

    /** What a revocation means for an answer read back. */
    enum Standing
    {
      Standing_Trusted,   // no revocation of its token since it was asked for
      Standing_Unheard,   // asked for while this server may have missed revocations: not used, left to the others
      Standing_Revoked    // its token was revoked since: not used, and deleted
    };

    virtual ~ISharedAnswerStore() {}

    /** False on a miss and whenever the store cannot be reached. */
    virtual bool Fetch(std::string& payload, const std::string& key, const std::string& field) = 0;

    /** Best effort: the field is stored, and the hash kept for at least seconds (> 0). */
    virtual void Put(const std::string& key, const std::string& field, const std::string& payload, uint32_t seconds) = 0;

    /** Best effort. */
    virtual void Remove(const std::string& key, const std::string& field) = 0;

    /**
     * Changes whenever this server learns of a revocation, or may have missed
     * one: local answers kept under an older generation are not used any more.
     */
    virtual uint64_t GetGeneration() const = 0;

    /** An answer of the token named by its keyed hash, asked of the web service at askedAt. */
    virtual Standing GetStanding(const std::string& tokenDigest, int64_t askedAt) const = 0;
  };
}
