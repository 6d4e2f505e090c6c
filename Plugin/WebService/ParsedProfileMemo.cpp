#include "ParsedProfileMemo.h"

#include "../../Framework/ReaderLock.h"
#include "../../Framework/WriterLock.h"

namespace VantiroPlugins
{
  ParsedProfileMemo::ParsedProfileMemo(size_t maxSize) :
    maxSize_(maxSize == 0 ? 1 : maxSize)
  {
  }


  bool ParsedProfileMemo::Find(IAuthorizationService::UserProfile& profile,
                               const std::string& key,
                               const std::string& text)
  {
    // Read under the shared lock rather than through a copy of the shared pointer: that copy
    // would be a write to the item's reference count, which every thread makes for a hot profile
    Vantiro::ReaderLock lock(mutex_);
    auto found = items_.find(key);
    if (found == items_.end() ||
        found->second->text != text)
    {
      return false;
    }

    profile = found->second->profile;
    return true;
  }


  void ParsedProfileMemo::Remember(const std::string& key,
                                   const std::string& text,
                                   const IAuthorizationService::UserProfile& profile)
  {
    std::shared_ptr<Item> item = std::make_shared<Item>();
    item->text = text;
    item->profile = profile;

    // The token fields belong to each request, not to the cached profile
    item->profile.tokenType = TokenType_None;
    item->profile.tokenKey.clear();
    item->profile.tokenValue.clear();

    Vantiro::WriterLock lock(mutex_);

    if (items_.size() >= maxSize_ &&
        items_.find(key) == items_.end())
    {
      items_.clear();
    }

    items_[key] = item;
  }


  void ParsedProfileMemo::Forget(const std::string& key)
  {
    Vantiro::WriterLock lock(mutex_);
    items_.erase(key);
  }
}
