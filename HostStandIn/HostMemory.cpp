/*
 * Keeps a process-wide map from each block handed out to the counter of its owner. Allocate adds
 * the entry and Free looks it up, so a release needs no host. The map shares ownership of the
 * counter, which therefore outlives its host while blocks remain.
 */
#include "HostMemory.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

namespace HostStandIn
{
  namespace
  {
    struct AllocationRegistry
    {
      std::mutex mutex;
      std::unordered_map<void*, HostMemory::Counter> owners;
      // Atomic, so GetInvalidFrees can read it without the mutex.
      std::atomic<long> invalidFrees{0};
    };

    AllocationRegistry& GetAllocationRegistry()
    {
      static AllocationRegistry* registry = new AllocationRegistry;  // intentionally never deleted
      return *registry;
    }
  }


  void* HostMemory::Allocate(const Counter& counter, const void* data, size_t size)
  {
    // malloc(0) may return null, which would look like a failure, so an empty request takes one
    // byte.
    void* block = malloc(size == 0 ? 1 : size);
    if (block == nullptr)
    {
      throw std::bad_alloc();
    }
    if (size != 0)
    {
      memcpy(block, data, size);
    }

    AllocationRegistry& registry = GetAllocationRegistry();
    {
      std::lock_guard<std::mutex> lock(registry.mutex);
      registry.owners[block] = counter;
    }
    (*counter)++;
    return block;
  }


  char* HostMemory::AllocateText(const Counter& counter, const std::string& text)
  {
    return static_cast<char*>(Allocate(counter, text.c_str(), text.size() + 1));
  }


  void HostMemory::Free(void* buffer)
  {
    if (buffer == nullptr)
    {
      return;
    }

    AllocationRegistry& registry = GetAllocationRegistry();
    Counter counter;
    {
      std::lock_guard<std::mutex> lock(registry.mutex);
      auto found = registry.owners.find(buffer);
      if (found == registry.owners.end())
      {
        registry.invalidFrees++;
        return;
      }
      counter = found->second;
      // The entry goes before free, since another thread's malloc may get the same address at once
      // and register it.
      registry.owners.erase(found);
    }
    (*counter)--;
    free(buffer);
  }


  long HostMemory::GetInvalidFrees()
  {
    return GetAllocationRegistry().invalidFrees.load();
  }
}
