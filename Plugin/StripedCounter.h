/**
 * A counter that many threads bump without waiting for each other: each
 * thread adds to its own stripe (a cache line of its own, picked once per
 * thread), and a reader sums the stripes. Threads beyond the number of
 * stripes share them, still exactly (the adds are atomic). GetStripe() gives
 * other per-thread tables the same spreading.
 *
 * Thread-safe without locks: relaxed atomic adds and loads; a reader sees
 * each stripe whole, not all of them at one instant.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace VantiroPlugins
{
  class StripedCounter
  {
  public:
    static const size_t STRIPES = 16;

    /** The calling thread's stripe, in [0, STRIPES). */
    static size_t GetStripe();

    void Add(uint64_t count = 1)
    {
      cells_[GetStripe()].value.fetch_add(count, std::memory_order_relaxed);
    }

    uint64_t Read() const;

  private:
    struct alignas(64) Cell
    {
      std::atomic<uint64_t> value{0};
    };

    Cell cells_[STRIPES];
  };
}
