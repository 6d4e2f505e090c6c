// Merged loads (Framework/SingleFlight): one load per key at a time, whose
// result every caller gets; what the waiters get when it raises, under each
// failure policy; how long a waiter waits.

#include "Framework/SingleFlight.h"
#include "Tests/Support/Gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <vector>

using Vantiro::SingleFlight;
using Vantiro::SingleFlightFailure;

namespace
{
  // Runs of a test over both policies show that a successful load, or a waiter giving up, behaves
  // the same under either.
  const SingleFlightFailure POLICIES[] = { Vantiro::SingleFlightFailure_Shared, Vantiro::SingleFlightFailure_Retried };

  /** Run for key by caller number caller: without limit for an even one, for at most an hour for an odd one. */
  int Call(SingleFlight<int>& flights, int caller, const std::function<int()>& load)
  {
    // Both overloads meet on one key: of 8 callers, 0, 2, 4 and 6 wait without limit and 1, 3, 5
    // and 7 use the timed overload.
    if (caller % 2 == 0)
    {
      return flights.Run("key", load);
    }

    int result = 0;
    EXPECT_TRUE(flights.Run(result, "key", std::chrono::hours(1), load));
    return result;
  }

  /** count callers of key, each on its own thread. */
  std::vector<std::future<int> > StartCallers(SingleFlight<int>& flights, int count, const std::function<int()>& load)
  {
    std::vector<std::future<int> > callers;
    for (int i = 0; i < count; i++)
    {
      // The explicit async policy matters: a deferred call would start only at get(), and
      // AwaitCallers would wait for callers that never came. The index and load are copied because
      // the thread outlives this loop; flights is a reference and must outlive the futures.
      callers.push_back(std::async(std::launch::async, [&flights, i, load] { return Call(flights, i, load); }));
    }
    return callers;
  }
}


TEST(SingleFlight, ConcurrentCallersOfOneKeyShareOneLoadAndItsResult)
{
  for (SingleFlightFailure failure : POLICIES)
  {
    SCOPED_TRACE(failure);
    SingleFlight<int> flights(failure);
    Gate gate;
    std::atomic<int> loads(0);

    std::vector<std::future<int> > callers = StartCallers(flights, 8, [&]
    {
      loads++;
      gate.Wait();
      return 42;
    });
    // The count includes the caller that loads. Opening the gate before all 8 are in could let a
    // late one start a second load.
    flights.AwaitCallers("key", 8);

    // The gate is still closed, so this call would hang here if it had to wait for the load of
    // "key".
    EXPECT_EQ(7, flights.Run("other", [] { return 7; })) << "another key loads on its own, at the same time";

    gate.Open();
    for (std::future<int>& caller : callers)
    {
      EXPECT_EQ(42, caller.get());
    }
    EXPECT_EQ(1, loads.load());

    EXPECT_EQ(43, flights.Run("key", [] { return 43; })) << "forgotten once done: the next caller loads again";
  }
}


TEST(SingleFlight, SharedFailureReachesEveryWaiterFromOneLoad)
{
  SingleFlight<int> flights(Vantiro::SingleFlightFailure_Shared);
  Gate gate;
  std::atomic<int> loads(0);

  // The return type is spelled out because a lambda that only throws would deduce void, which does
  // not fit std::function<int()>.
  std::vector<std::future<int> > callers = StartCallers(flights, 4, [&]() -> int
  {
    loads++;
    gate.Wait();
    throw std::runtime_error("down");
  });
  flights.AwaitCallers("key", 4);
  gate.Open();

  for (std::future<int>& caller : callers)
  {
    EXPECT_THROW(caller.get(), std::runtime_error);
  }
  EXPECT_EQ(1, loads.load());
}


TEST(SingleFlight, RetriedFailureIsLoadedAgainByTheWaitersMergedAmongThem)
{
  SingleFlight<int> flights(Vantiro::SingleFlightFailure_Retried);
  Gate failing, retrying, answering;
  std::atomic<int> loads(0);
  const int WAITERS = 4;

  std::vector<std::future<int> > callers = StartCallers(flights, 1 + WAITERS, [&]() -> int
  {
    // The atomic increment numbers the loads: number 1 fails, any later one answers 5.
    if (++loads == 1)
    {
      failing.Wait();
      throw std::runtime_error("down");
    }
    retrying.Open();
    answering.Wait();
    return 5;
  });
  flights.AwaitCallers("key", 1 + WAITERS);
  failing.Open();

  // The first load has ended (a second runs): every waiter joins the second one
  retrying.Wait();
  // Of 5 callers the failed leader has left, so 4 remain: one loads, three wait. Answering before
  // they have all joined could cause a third load.
  flights.AwaitCallers("key", WAITERS);
  answering.Open();

  int failed = 0;
  for (std::future<int>& caller : callers)
  {
    try
    {
      EXPECT_EQ(5, caller.get());
    }
    catch (const std::runtime_error&)
    {
      failed++;
    }
  }
  EXPECT_EQ(1, failed) << "the leader of the failed load only";
  EXPECT_EQ(2, loads.load());
}


TEST(SingleFlight, AWaiterGivesUpWhenItsTimeRunsOut)
{
  // One thing ends the wait in each row; the hours are too long to run out during the test. The
  // last row's budget fields are not used.
  const struct
  {
    const char* name;
    bool hasBudget;
    bool budgetGrants;
    std::chrono::milliseconds budgetAllows;
    std::chrono::milliseconds timeout;
  } cases[] = {
    { "the budget refuses the wait", true, false, std::chrono::hours(1), std::chrono::hours(1) },
    { "the budget shortens the wait", true, true, std::chrono::milliseconds(1), std::chrono::hours(1) },
    { "no budget: the timeout runs out", false, true, std::chrono::hours(1), std::chrono::milliseconds(1) },
  };

  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::atomic<int> asked(0);
    std::atomic<long long> askedTimeout(0);
    SingleFlight<int>::WaitBudget budget;
    if (c.hasBudget)
    {
      budget = [&](std::chrono::milliseconds& allowed, std::chrono::milliseconds timeout)
      {
        asked++;
        askedTimeout = timeout.count();
        allowed = c.budgetAllows;
        return c.budgetGrants;
      };
    }

    for (SingleFlightFailure failure : POLICIES)
    {
      SCOPED_TRACE(failure);
      // The budget's counter serves both policies of a row, so it starts again for each.
      asked = 0;
      SingleFlight<int> flights(failure, budget);
      Gate gate;

      std::future<int> leader = std::async(std::launch::async, [&]
      {
        int result = 0;
        EXPECT_TRUE(flights.Run(result, "key", std::chrono::hours(1), [&] { gate.Wait(); return 1; }));
        return result;
      });
      // The leader must hold the key first, or the call below would load 2 itself and return true.
      flights.AwaitCallers("key", 1);

      int result = 0;
      EXPECT_FALSE(flights.Run(result, "key", c.timeout, [] { return 2; }));

      gate.Open();
      EXPECT_EQ(1, leader.get()) << "the leader goes on";

      EXPECT_EQ(c.hasBudget ? 1 : 0, asked.load()) << "asked once, by the waiter only";
      if (c.hasBudget)
      {
        // The budget sees the full hour, 3600000 ms, even in the row where it then allows only 1
        // ms.
        EXPECT_EQ(c.timeout.count(), askedTimeout.load()) << "with the waiter's timeout";
      }
    }
  }
}
