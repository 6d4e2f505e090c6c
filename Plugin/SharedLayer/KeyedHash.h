/**
 * HMAC-SHA256 under one secret, written as lowercase hexadecimal. The shared
 * layer names and signs everything it writes to Redis with it, so that no
 * token value is stored in clear and nothing that a server without the
 * secret wrote is believed when read back.
 *
 * Immutable after construction: any number of threads may use one object.
 */
#pragma once

#include <string>

namespace VantiroPlugins
{
  class KeyedHash
  {
  private:
    std::string secret_;

  public:
    explicit KeyedHash(const std::string& secret);

    /** 64 lowercase hexadecimal digits. */
    std::string Compute(const std::string& message) const;

    /** Comparison in constant time, for signatures read back. */
    static bool AreEqual(const std::string& a, const std::string& b);
  };
}
