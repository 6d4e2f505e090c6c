#include "VerifiedTokenCache.h"

#include "../../Framework/MutexLock.h"
#include "../../Framework/VantiroException.h"

#include <openssl/rand.h>

#include <memory>

namespace VantiroPlugins
{
  namespace
  {
    std::string DrawSecret()
    {
      unsigned char bytes[32];
      if (RAND_bytes(bytes, sizeof(bytes)) != 1)
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_InternalError,
                                        "Authorization plugin: no random secret for the verified tokens", true);
      }
      return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
    }
  }


  VerifiedTokenCache::VerifiedTokenCache(size_t capacity) :
    secret_(DrawSecret()),
    sha256_(EVP_MD_fetch(nullptr, "SHA256", nullptr)),
    capacity_(capacity == 0 ? 1 : capacity)
  {
    if (sha256_ == nullptr)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_InternalError,
                                      "Authorization plugin: no SHA-256 for the verified tokens", true);
    }
  }


  VerifiedTokenCache::~VerifiedTokenCache()
  {
    EVP_MD_free(sha256_);
  }


  std::string VerifiedTokenCache::GetKey(const std::string& token) const
  {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;

    if (context == nullptr ||
        EVP_DigestInit_ex(context.get(), sha256_, nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), secret_.data(), secret_.size()) != 1 ||
        EVP_DigestUpdate(context.get(), token.data(), token.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &size) != 1)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_InternalError);
    }

    return std::string(reinterpret_cast<const char*>(digest), size);
  }


  void VerifiedTokenCache::MakeRoom(int64_t now)
  {
    if (entries_.size() < capacity_)
    {
      return;
    }

    std::map<std::string, Entry>::iterator first = entries_.end();
    for (std::map<std::string, Entry>::iterator it = entries_.begin(); it != entries_.end(); )
    {
      if (it->second.expiry <= now)
      {
        it = entries_.erase(it);
      }
      else
      {
        if (first == entries_.end() ||
            it->second.expiry < first->second.expiry)
        {
          first = it;
        }
        ++it;
      }
    }

    if (entries_.size() >= capacity_ &&
        first != entries_.end())
    {
      entries_.erase(first);
    }
  }


  bool VerifiedTokenCache::Find(Profile& profile, const std::string& key, int64_t now)
  {
    Vantiro::MutexLock lock(mutex_);

    std::map<std::string, Entry>::iterator found = entries_.find(key);
    if (found == entries_.end())
    {
      return false;
    }

    if (found->second.expiry <= now)
    {
      entries_.erase(found);
      return false;
    }

    profile = found->second.profile;
    return true;
  }


  void VerifiedTokenCache::Store(const std::string& key, const Profile& profile, int64_t expiry, int64_t now)
  {
    if (expiry <= now)
    {
      return;
    }

    Vantiro::MutexLock lock(mutex_);
    if (entries_.find(key) == entries_.end())
    {
      MakeRoom(now);
    }
    entries_[key] = Entry{ profile, expiry };
  }


  size_t VerifiedTokenCache::GetSize()
  {
    Vantiro::MutexLock lock(mutex_);
    return entries_.size();
  }
}
