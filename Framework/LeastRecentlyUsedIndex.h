/**
 * An index of unique identifiers ordered by recency of use, each with a
 * payload: the most recently used element is at the front, the least
 * recently used one at the back. Every operation is logarithmic in the
 * number of elements. Payloads are moved in and out (they may be move-only).
 *
 * Not synchronised: the owner guards it (MemoryCache holds a mutex).
 */
#pragma once

#include "VantiroException.h"

#include <list>
#include <map>
#include <utility>

namespace Vantiro
{
  template <typename T, typename Payload>
  class LeastRecentlyUsedIndex
  {
  private:
    typedef std::list<std::pair<T, Payload> > Queue;
    typedef std::map<T, typename Queue::iterator> Index;

    Index index_;
    Queue queue_;

  public:
    LeastRecentlyUsedIndex() = default;
    LeastRecentlyUsedIndex(const LeastRecentlyUsedIndex&) = delete;
    LeastRecentlyUsedIndex& operator=(const LeastRecentlyUsedIndex&) = delete;

    /** Inserts as the most recent element; an identifier already present raises BadSequenceOfCalls. */
    void Add(const T& id, Payload payload)
    {
      if (index_.find(id) != index_.end())
      {
        throw VantiroException(ErrorCode_BadSequenceOfCalls);
      }

      queue_.emplace_front(id, std::move(payload));
      index_[id] = queue_.begin();
    }

    /** Moves the element to the front; an absent identifier raises InexistentItem. */
    void MakeMostRecent(const T& id)
    {
      typename Index::iterator found = index_.find(id);
      if (found == index_.end())
      {
        throw VantiroException(ErrorCode_InexistentItem);
      }

      queue_.splice(queue_.begin(), queue_, found->second);
    }

    /** Removes the element and returns its payload; an absent identifier raises InexistentItem. */
    Payload Invalidate(const T& id)
    {
      typename Index::iterator found = index_.find(id);
      if (found == index_.end())
      {
        throw VantiroException(ErrorCode_InexistentItem);
      }

      Payload payload = std::move(found->second->second);
      queue_.erase(found->second);
      index_.erase(found);
      return payload;
    }

    /** Removes the least recently used element; an empty index raises BadSequenceOfCalls. */
    T RemoveOldest(Payload& payload)
    {
      if (queue_.empty())
      {
        throw VantiroException(ErrorCode_BadSequenceOfCalls);
      }

      T id = queue_.back().first;
      payload = std::move(queue_.back().second);
      queue_.pop_back();
      index_.erase(id);
      return id;
    }

    bool Contains(const T& id) const
    {
      return index_.find(id) != index_.end();
    }

    /** Copies the payload out without changing the order; false when absent (copyable payloads only). */
    bool Contains(const T& id, Payload& payload) const
    {
      typename Index::const_iterator found = index_.find(id);
      if (found == index_.end())
      {
        return false;
      }

      payload = found->second->second;
      return true;
    }

    /** The payload stored under id, without changing the order; an absent identifier raises InexistentItem.
     *  Use this form for move-only payloads. */
    Payload& GetPayload(const T& id)
    {
      typename Index::iterator found = index_.find(id);
      if (found == index_.end())
      {
        throw VantiroException(ErrorCode_InexistentItem);
      }

      return found->second->second;
    }

    const Payload& GetPayload(const T& id) const
    {
      typename Index::const_iterator found = index_.find(id);
      if (found == index_.end())
      {
        throw VantiroException(ErrorCode_InexistentItem);
      }

      return found->second->second;
    }

    size_t GetSize() const
    {
      return index_.size();
    }

    bool IsEmpty() const
    {
      return index_.empty();
    }
  };
}
