/**
 * The cached user profiles, kept parsed: for each cache key, the text that
 * the profile cache holds and the profile read from it. A lookup gives the
 * profile only when the text still matches, so the text cache stays the one
 * authority on what is cached and for how long; the memo only spares the
 * reading of the text. At most maxSize entries: when full, it starts afresh.
 *
 * Thread-safe: a readers-writer lock; lookups run side by side.
 */
#pragma once

#include "IAuthorizationService.h"

#include "../../Framework/SharedMutex.h"

#include <memory>
#include <string>
#include <unordered_map>

namespace VantiroPlugins
{
  class ParsedProfileMemo
  {
  private:
    struct Item
    {
      std::string text;
      IAuthorizationService::UserProfile profile;
    };

    Vantiro::SharedMutex mutex_;
    const size_t maxSize_;
    std::unordered_map<std::string, std::shared_ptr<const Item> > items_ GUARDED_BY(mutex_);

  public:
    explicit ParsedProfileMemo(size_t maxSize);

    ParsedProfileMemo(const ParsedProfileMemo&) = delete;
    ParsedProfileMemo& operator=(const ParsedProfileMemo&) = delete;

    /** True when the profile read from text is known under key (profile written). */
    bool Find(IAuthorizationService::UserProfile& profile, const std::string& key, const std::string& text);

    void Remember(const std::string& key, const std::string& text, const IAuthorizationService::UserProfile& profile);

    void Forget(const std::string& key);
  };
}
