/**
 * A counter that many threads bump without waiting for each other and
 * without writing a cache line that another thread writes: each thread
 * takes a stripe of its own (a cache line per counter) on its first count
 * and gives it back when it ends, and a reader sums the stripes. As the one
 * writer of its stripe, a thread adds with a plain load and store (no locked
 * instruction); threads beyond the number of stripes share the last one,
 * still exactly (their adds are atomic). GetStripe() gives other per-thread
 * tables the same spreading.
 *
 * Thread-safe without locks on the counting path: relaxed atomic loads and
 * stores; a stripe changes owner under a mutex, after its last owner's last
 * count. A reader sees each stripe whole, not all of them at one instant.
 *
 * Measured gain over a shared atomic: within noise (HTTP requests/s with it: 0.99 x at 4 connections, 1.01 x at 32).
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
    static const size_t STRIPES = 64;

    /** The calling thread's stripe, in [0, STRIPES): its own, or the shared last one. */
    struct Stripe
    {
      size_t index;
      bool exclusive;   // the calling thread is its only writer
    };

    static Stripe GetStripe();

    /** counter += count, by the thread that holds stripe. */
    static void Add(std::atomic<uint64_t>& counter, Stripe stripe, uint64_t count)
    {
      if (stripe.exclusive)
      {
        counter.store(counter.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
      }
      else
      {
        counter.fetch_add(count, std::memory_order_relaxed);
      }
    }

    void Add(uint64_t count = 1)
    {
      const Stripe stripe = GetStripe();
      Add(cells_[stripe.index].value, stripe, count);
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
