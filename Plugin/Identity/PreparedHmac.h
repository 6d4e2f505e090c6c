/**
 * HMAC-SHA256 under one secret, through OpenSSL's EVP_MAC: the MAC is
 * fetched and keyed once, at construction; a call only hashes its message.
 * Each thread that has a stripe of its own (StripedCounter::GetStripe())
 * keeps a context duplicated from the keyed one and reinitialises it without
 * the key; a thread without one duplicates the keyed context for the call.
 * Measured, 668-byte token, ns per key on 1 / 8 threads: 674 / 83; duplicated per call 1035 / 630; HMAC() 1849 / 1053.
 *
 * Shared between host threads: the keyed context is only read after
 * construction; a stripe's context is used by the one thread that holds the
 * stripe (a stripe changes hands under StripedCounter's mutex, after its last
 * owner's last call). Everything is freed with the object.
 */
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>

namespace VantiroPlugins
{
  class PreparedHmac
  {
  public:
    static const size_t SIZE = 32;

    typedef std::array<unsigned char, SIZE> Digest;

  private:
    struct alignas(64) Slot
    {
      EVP_MAC_CTX* context = nullptr;   // owned

      ~Slot() { EVP_MAC_CTX_free(context); }
    };

    const std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac_;
    const std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> keyed_;

    // One per stripe, made on its first call: a dup per call costs 1.5 x on 1 thread, 7.6 x on 8 (shared refcounts)
    const std::unique_ptr<Slot[]> slots_;

  public:
    /** Throws when OpenSSL has no HMAC-SHA256 or refuses the key. */
    explicit PreparedHmac(const std::string& secret);

    PreparedHmac(const PreparedHmac&) = delete;
    PreparedHmac& operator=(const PreparedHmac&) = delete;

    /** The MAC of size bytes at data. Throws only when OpenSSL fails. */
    void Compute(Digest& digest, const void* data, size_t size) const;
  };
}
