/*
 * Turns a message into a keyed hex digest through OpenSSL, and compares two such digests without
 * stopping at the first difference.
 */
#include "KeyedHash.h"

#include "../../Framework/VantiroException.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace VantiroPlugins
{
  KeyedHash::KeyedHash(const std::string& secret) :
    secret_(secret)
  {
  }


  std::string KeyedHash::Compute(const std::string& message) const
  {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;

    if (HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
             digest, &size) == nullptr)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_InternalError);
    }

    static const char HEX[] = "0123456789abcdef";

    std::string result;
    result.reserve(2 * size);
    for (unsigned int i = 0; i < size; i++)
    {
      // High half first, so that the byte 0x3a gives "3a"; each index stays within 0 to 15.
      result.push_back(HEX[digest[i] >> 4]);
      result.push_back(HEX[digest[i] & 0x0f]);
    }

    return result;
  }


  bool KeyedHash::AreEqual(const std::string& a, const std::string& b)
  {
    // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both.
    return (a.size() == b.size() &&
            CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
  }
}
