/**
 * Where the servers of one site keep the web service's answers for each
 * other: fields of hashes, each hash kept at least as long as its longest
 * field. The cached answers consult it on a local miss (SharedAnswerCache).
 * Implementations are safe for concurrent use, and answer a miss rather than
 * wait when the store is out.
 */
#pragma once

#include <cstdint>
#include <string>

namespace VantiroPlugins
{
  class ISharedAnswerStore
  {
  public:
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
  };
}
