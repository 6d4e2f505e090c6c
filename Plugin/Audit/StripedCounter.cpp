#include "StripedCounter.h"

#include "../../Framework/Mutex.h"
#include "../../Framework/MutexLock.h"

namespace VantiroPlugins
{
  namespace
  {
    const size_t SHARED = StripedCounter::STRIPES - 1;
    const size_t NONE = StripedCounter::STRIPES;   // not taken yet

    Vantiro::Mutex poolMutex_;
    bool taken_[StripedCounter::STRIPES - 1] GUARDED_BY(poolMutex_) = {};

    // A plain value, so that reading it costs no initialisation check
    thread_local size_t stripe_ = NONE;

    /** Gives the thread's stripe back when the thread ends. */
    struct StripeOwner
    {
      size_t index = NONE;

      ~StripeOwner()
      {
        if (index < SHARED)
        {
          Vantiro::MutexLock lock(poolMutex_);
          taken_[index] = false;
        }
        stripe_ = SHARED;   // a count made later still goes somewhere
      }
    };

    thread_local StripeOwner stripeOwner_;


    size_t TakeStripe()
    {
      size_t index = SHARED;
      {
        Vantiro::MutexLock lock(poolMutex_);
        for (size_t i = 0; i < SHARED; i++)
        {
          if (!taken_[i])
          {
            taken_[i] = true;
            index = i;
            break;
          }
        }
      }

      stripeOwner_.index = index;
      stripe_ = index;
      return index;
    }
  }


  StripedCounter::Stripe StripedCounter::GetStripe()
  {
    size_t stripe = stripe_;
    if (stripe == NONE)
    {
      stripe = TakeStripe();
    }

    return Stripe{ stripe, stripe != SHARED };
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
