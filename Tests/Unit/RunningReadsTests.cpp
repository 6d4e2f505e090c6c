#include "Framework/RunningReads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using Vantiro::RunningReads;


TEST(RunningReadsTest, AWaiterWaitsForTheEarlierReadsOfItsGroupOnly)
{
  RunningReads reads;
  reads.WaitForRunning(1);  // nothing runs: returns at once

  std::unique_ptr<RunningReads::Scope> earlier(new RunningReads::Scope(reads, 1));
  const RunningReads::Scope otherGroup(reads, 2);

  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    reads.WaitForRunning(1);
    returned = true;
  });

  // Still waiting while the earlier read of its group runs (a wait for a condition would not show it)
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());

  earlier.reset();
  waiter.join();
  EXPECT_TRUE(returned.load());

  // ... while the read of the other group still runs
}
