/**
 * Polling for what another thread or process makes true, for tests of the
 * plug-in's own threads and of servers they talk to. Pure function.
 */
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace VantiroTests
{
  /** Asks condition every 25 ms, up to 30 s: a loaded machine may keep a thread or redis-server waiting.
   *  Its last answer. */
  inline bool WaitFor(const std::function<bool()>& condition)
  {
    for (int i = 0; i < 1200; i++)
    {
      if (condition())
      {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return condition();
  }
}
