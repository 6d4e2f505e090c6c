/*
 * Computes HMAC-SHA256 tags from a context that is keyed once and then only duplicated. Compute()
 * asks StripedCounter for the thread's stripe: an exclusive stripe reuses the context in its slot,
 * any other call works on a temporary duplicate. Both paths end in Finish(), and any OpenSSL
 * failure becomes an exception.
 */
#include "PreparedHmac.h"

#include "../Audit/StripedCounter.h"

#include "../../Framework/VantiroException.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

namespace VantiroPlugins
{
  namespace
  {
    // Slots are indexed by stripe number, so there have to be as many as there are stripes.
    const size_t SLOTS = StripedCounter::STRIPES;

    typedef std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ContextPointer;


    EVP_MAC* FetchHmac()
    {
      EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
      if (mac == nullptr)
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_InternalError,
                                        "Authorization plugin: OpenSSL has no HMAC", true);
      }
      return mac;
    }


    EVP_MAC_CTX* MakeKeyedContext(EVP_MAC* mac, const std::string& secret)
    {
      ContextPointer context(EVP_MAC_CTX_new(mac), &EVP_MAC_CTX_free);

      char digest[] = "SHA256";
      // A length of 0 lets OpenSSL measure the string itself, and the end marker is what
      // terminates the array.
      const OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end()
      };

      // The order matters: the context is tested before it is keyed, and its size is known only
      // once the digest is set. The size has to equal the 32 bytes of Digest.
      if (context == nullptr ||
          EVP_MAC_init(context.get(), reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                       parameters) != 1 ||
          EVP_MAC_CTX_get_mac_size(context.get()) != PreparedHmac::SIZE)
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_InternalError,
                                        "Authorization plugin: OpenSSL has no HMAC-SHA256", true);
      }

      // Until here the smart pointer frees the context on a throw; from here the caller owns it.
      return context.release();
    }


    /** update and final on a context that init (re)started. */
    bool Finish(PreparedHmac::Digest& digest, EVP_MAC_CTX* context, const void* data, size_t size)
    {
      size_t written = 0;
      return (EVP_MAC_update(context, static_cast<const unsigned char*>(data), size) == 1 &&
              EVP_MAC_final(context, digest.data(), &written, digest.size()) == 1 &&
              written == digest.size());
    }
  }


  // Members are built in the order of their declaration, so mac_ exists before keyed_ is made from
  // it, and is freed if keying throws.
  PreparedHmac::PreparedHmac(const std::string& secret) :
    mac_(FetchHmac(), &EVP_MAC_free),
    keyed_(MakeKeyedContext(mac_.get(), secret), &EVP_MAC_CTX_free),
    slots_(new Slot[SLOTS])
  {
  }


  void PreparedHmac::Compute(Digest& digest, const void* data, size_t size) const
  {
    const StripedCounter::Stripe stripe = StripedCounter::GetStripe();

    if (stripe.exclusive)
    {
      Slot& slot = slots_[stripe.index];
      // A failed duplication leaves the slot null, so the thread's next call tries again.
      if (slot.context == nullptr)
      {
        slot.context = EVP_MAC_CTX_dup(keyed_.get());
      }

      // Without a key, init starts again from the key given at construction
      if (slot.context == nullptr ||
          EVP_MAC_init(slot.context, nullptr, 0, nullptr) != 1 ||
          !Finish(digest, slot.context, data, size))
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_InternalError);
      }
    }
    else
    {
      // No init is needed here: the duplicate is fresh from the keyed context, which has never
      // taken in any data.
      ContextPointer context(EVP_MAC_CTX_dup(keyed_.get()), &EVP_MAC_CTX_free);
      if (context == nullptr ||
          !Finish(digest, context.get(), data, size))
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_InternalError);
      }
    }
  }
}
