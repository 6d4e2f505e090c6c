/**
 * Holds the threads that wait on it until it is opened (once, for good): a
 * test uses it to keep a fake service's answer back while requests pile up.
 * Thread-safe.
 */
#pragma once

#include <condition_variable>
#include <mutex>

class Gate
{
private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;

public:
  void Wait()
  {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }

  void Open()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
};
