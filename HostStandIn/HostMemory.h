/**
 * Memory that the stand-in host hands to the plug-in: malloc'd blocks, each
 * remembered with the counter of the host that allocated it, so that the
 * context's Free keeps every host's count of outstanding blocks exact and
 * notices blocks released twice or never handed out (those are counted and
 * left alone).
 *
 * Thread-safe: one process-wide registry, guarded by its own mutex, and never
 * destroyed, since the plug-in may release memory while static objects are
 * destroyed at exit.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace HostStandIn
{
  class HostMemory
  {
  public:
    typedef std::shared_ptr<std::atomic<long> > Counter;

    /** A copy of size bytes of data (size may be 0); counter is incremented. */
    static void* Allocate(const Counter& counter, const void* data, size_t size);

    /** A NUL-terminated copy of text. */
    static char* AllocateText(const Counter& counter, const std::string& text);

    /** The context's Free: null is ignored; an unknown block is counted as an invalid release. */
    static void Free(void* buffer);

    static long GetInvalidFrees();
  };
}
