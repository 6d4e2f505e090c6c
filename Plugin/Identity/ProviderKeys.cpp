/*
 * Keeps the current key set and introspection endpoint of one provider and decides when to read
 * them again. GetKeys() makes that decision under the mutex and marks one thread as the reader;
 * that thread calls Refresh(), which fetches both documents unlocked and then publishes the
 * result. Callers receive a shared_ptr, so a set in use outlives its replacement. The flag
 * refreshing_ ties it together: it has to be cleared on every way out, or waiting threads never
 * wake.
 */
#include "ProviderKeys.h"

#include "../../Framework/Logging.h"
#include "../../Framework/MutexLock.h"

namespace VantiroPlugins
{
  namespace
  {
    bool IsHttpUrl(const Json::Value& value)
    {
      if (!value.isString())
      {
        return false;
      }

      const std::string url = value.asString();
      // The comparison is case-sensitive, and 8 and 7 are the lengths of the two prefixes. A
      // shorter string simply compares unequal.
      return (url.compare(0, 8, "https://") == 0 ||
              url.compare(0, 7, "http://") == 0);
    }
  }


  ProviderKeys::ProviderKeys(const ProviderSettings& settings, const ProviderDocuments& documents,
                             const ClockFunction& clock) :
    settings_(settings),
    documents_(documents),
    clock_(clock ? clock : ClockFunction([]() { return Clock::now(); })),
    attempted_(false),
    refreshing_(false),
    reachable_(true)
  {
  }


  bool ProviderKeys::ReadDocuments(KeySet& keys, std::string& introspectionEndpoint, unsigned int& maxAge,
                                   std::string& failure) const
  {
    // One trailing '/' is dropped to avoid a double slash in the metadata URL. The "issuer" check
    // below still uses the configured text unchanged.
    std::string issuer = settings_.issuer;
    if (!issuer.empty() && issuer.back() == '/')
    {
      issuer.pop_back();
    }

    Json::Value metadata;
    unsigned int metadataMaxAge = 0;
    if (!documents_.Get(metadata, metadataMaxAge, failure, issuer + "/.well-known/openid-configuration"))
    {
      failure = "metadata: " + failure;
      return false;
    }

    if (metadata["issuer"] != Json::Value(settings_.issuer))
    {
      failure = "metadata: its \"issuer\" is not the configured one";
      return false;
    }

    if (!IsHttpUrl(metadata["jwks_uri"]))
    {
      failure = "metadata: no \"jwks_uri\"";
      return false;
    }

    // A missing endpoint is not a failure, since the keys are usable without it.
    introspectionEndpoint = (IsHttpUrl(metadata["introspection_endpoint"]) ?
                             metadata["introspection_endpoint"].asString() : "");

    Json::Value jwks;
    if (!documents_.Get(jwks, maxAge, failure, metadata["jwks_uri"].asString()))
    {
      failure = "key set: " + failure;
      return false;
    }

    if (!KeySet::Import(keys, jwks))
    {
      failure = "key set: no array \"keys\"";
      return false;
    }

    // Counted as a failure so that an empty set never replaces keys that still work.
    if (keys.GetSize() == 0)
    {
      failure = "key set: no usable signature key";
      return false;
    }

    return true;
  }


  // Called without the mutex, by the thread that set refreshing_.
  void ProviderKeys::Refresh()
  {
    std::unique_ptr<KeySet> keys(new KeySet);
    std::string introspectionEndpoint, failure;
    unsigned int maxAge = 0;
    const bool read = ReadDocuments(*keys, introspectionEndpoint, maxAge, failure);
    // Taken now because the set is moved away below, before the count is logged.
    const size_t count = keys->GetSize();

    bool wasReachable = true;
    size_t kept = 0;

    {
      Vantiro::MutexLock lock(mutex_);
      wasReachable = reachable_;
      reachable_ = read;
      refreshing_ = false;

      if (read)
      {
        keys_ = std::shared_ptr<const KeySet>(std::move(keys));
        introspectionEndpoint_ = introspectionEndpoint;
        // A max-age of 600 sets the next read 10 minutes ahead; 0 falls back to the configured
        // period. After a failure refreshAt_ stays as it was, so the read remains due.
        refreshAt_ = clock_() + std::chrono::seconds(maxAge > 0 ? maxAge : settings_.keysRefreshSeconds);
      }
      else if (keys_.get() != nullptr)
      {
        kept = keys_->GetSize();
      }

      // Sent after a failure as well, so that threads waiting for the first read return with null.
      mutex_.NotifyAll();
    }

    if (read && !wasReachable)
    {
      LOG(WARNING) << "Authorization plugin: the identity provider \"" << settings_.issuer
                   << "\" answers again, " << count << " signature key(s) read";
    }
    else if (read)
    {
      LOG(INFO) << "Authorization plugin: " << count << " signature key(s) read from the identity provider \""
                << settings_.issuer << "\"";
    }
    else if (wasReachable)
    {
      LOG(WARNING) << "Authorization plugin: the identity provider \"" << settings_.issuer
                   << "\" cannot be used (" << failure << "), " << kept << " signature key(s) read before are kept";
    }
  }


  std::shared_ptr<const KeySet> ProviderKeys::GetKeys(const std::string& kid)
  {
    {
      Vantiro::MutexLock lock(mutex_);
      const Clock::time_point now = clock_();

      const bool due = (keys_.get() == nullptr || now >= refreshAt_);
      const bool unknown = (keys_.get() != nullptr && !kid.empty() && !keys_->HasKeyId(kid));
      // With an interval of 30 seconds and an attempt at second 100, an unknown kid at second 110
      // gets the present set; at second 130 it may start a read.
      const bool mayTry = (!attempted_ ||
                           now - lastAttempt_ >= std::chrono::seconds(settings_.unknownKeyRefreshSeconds));

      if ((due || unknown) && mayTry && !refreshing_)
      {
        // Marked before the mutex is released, so no second thread can start the same read.
        refreshing_ = true;
        attempted_ = true;
        lastAttempt_ = now;
      }
      else
      {
        // Waits only while there are no keys at all; otherwise the present set is returned at
        // once, even if it is due or lacks the kid.
        while (refreshing_ && keys_.get() == nullptr)
        {
          mutex_.Wait();   // the first read: wait for it rather than refuse
        }
        return keys_;
      }
    }

    try
    {
      Refresh();
    }
    catch (...)
    {
      Vantiro::MutexLock lock(mutex_);
      refreshing_ = false;
      mutex_.NotifyAll();
      throw;
    }

    Vantiro::MutexLock lock(mutex_);
    return keys_;
  }


  bool ProviderKeys::GetIntrospectionUrl(std::string& url)
  {
    if (!settings_.introspectionUrl.empty())
    {
      url = settings_.introspectionUrl;
      return true;
    }

    // Called for its effect of reading the metadata when due; the empty kid never forces an early
    // read. It takes the mutex itself, so the lock comes after it.
    GetKeys("");

    Vantiro::MutexLock lock(mutex_);
    url = introspectionEndpoint_;
    return !url.empty();
  }
}
