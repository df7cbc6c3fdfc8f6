#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kavtel {

// A count of changes that threads can wait on: the device moves it when a
// value a host reads changed, a waiter sleeps until it differs from the
// count it saw last or its time is up. A leaf lock: nothing else is taken
// while it is held, so it may be moved under any other lock.
class TKavtelChangeCount {
 public:
  std::uint32_t Value() const {
    std::lock_guard<std::mutex> hold(lock_);
    return count_;
  }

  void Move() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      ++count_;
    }
    moved_.notify_all();
  }

  // Returns the count once it differs from seen, or when timeoutMs passed
  // (then it may still equal seen). The wait is bounded by the steady clock
  // whatever the caller passes: a negative time-out does not wait.
  std::uint32_t WaitPast(std::uint32_t seen, std::int32_t timeoutMs) const {
    std::unique_lock<std::mutex> hold(lock_);
    if (timeoutMs > 0)
      moved_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return count_ != seen; });
    return count_;
  }

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable moved_;
  std::uint32_t count_ = 0;
};

}  // namespace kavtel
