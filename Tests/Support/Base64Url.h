/**
 * The unpadded base64url text of some bytes, as the parts of a compact JWS
 * are written, for the tests and benchmarks that make tokens of their own.
 * Pure functions (OpenSSL's encoder).
 */
#pragma once

#include <openssl/evp.h>

#include <string>

namespace VantiroTests
{
  inline std::string Base64Url(const unsigned char* data, size_t size)
  {
    std::string encoded(4 * ((size + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]), data, static_cast<int>(size));
    encoded.resize(length);
    while (!encoded.empty() && encoded.back() == '=')
    {
      encoded.pop_back();
    }
    for (char& c : encoded)
    {
      c = (c == '+' ? '-' : c == '/' ? '_' : c);
    }
    return encoded;
  }


  inline std::string Base64Url(const std::string& data)
  {
    return Base64Url(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  }
}
