// The striped counters of the metrics: exact sums while more threads count
// than there are stripes, and while threads end and hand their stripes over
// to new ones.

#include "Plugin/Audit/StripedCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using VantiroPlugins::StripedCounter;

TEST(StripedCounterTest, SumsAreExactWhileThreadsShareStripesAndHandThemOver)
{
  const unsigned int ADDS = 2000;

  // A thread that keeps its stripe from the start to the end of the test
  StripedCounter counter;
  std::atomic<bool> done(false);
  std::atomic<uint64_t> lasting(0);
  std::thread keeper([&] {
    while (!done)
    {
      counter.Add();
      lasting++;
    }
  });

  struct Wave
  {
    unsigned int threads;
    unsigned int waves;
  };
  const Wave WAVES[] = {
    { 2 * StripedCounter::STRIPES, 1 },   // beyond the stripes: the last one is shared
    { 8, 3 * StripedCounter::STRIPES },   // many more threads in all than stripes: each is handed over
  };

  uint64_t expected = 0;
  for (const Wave& wave : WAVES)
  {
    for (unsigned int w = 0; w < wave.waves; w++)
    {
      std::vector<std::thread> threads;
      for (unsigned int t = 0; t < wave.threads; t++)
      {
        threads.emplace_back([&counter, t] {
          for (unsigned int i = 0; i < ADDS; i++)
          {
            counter.Add(1 + t % 3);
          }
        });
        expected += ADDS * (1 + t % 3);
      }

      for (std::thread& thread : threads)
      {
        thread.join();
      }
    }
  }

  done = true;
  keeper.join();
  EXPECT_EQ(expected + lasting.load(), counter.Read());
}
