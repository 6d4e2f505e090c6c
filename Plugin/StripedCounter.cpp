/*
 * Hands out stripes to threads in turn at their first use, and adds the stripes up for a reader.
 */
#include "StripedCounter.h"

namespace VantiroPlugins
{
  namespace
  {
    std::atomic<size_t> nextStripe_(0);

    thread_local size_t stripe_ = StripedCounter::STRIPES;  // none yet
  }


  size_t StripedCounter::GetStripe()
  {
    size_t stripe = stripe_;
    if (stripe == STRIPES)
    {
      // The seventeenth thread draws 16, and 16 % 16 = 0 puts it on the first stripe.
      stripe = nextStripe_.fetch_add(1, std::memory_order_relaxed) % STRIPES;
      stripe_ = stripe;
    }

    return stripe;
  }


  uint64_t StripedCounter::Read() const
  {
    uint64_t sum = 0;
    for (const Cell& cell : cells_)
    {
      sum += cell.value.load(std::memory_order_relaxed);
    }

    return sum;
  }
}
