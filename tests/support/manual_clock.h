#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "services/clock.h"

namespace kavtel::test {

// A clock that moves only when the test says: it starts an hour after the
// steady clock's epoch (so nothing counts as "just now" at the start). It
// counts how often it was read, so that a test can wait until a thread has
// seen the time it set.
class ManualClock final : public TKavtelClock {
 public:
  time_point Now() const override {
    reads_.fetch_add(1);
    return time_point(std::chrono::duration_cast<time_point::duration>(std::chrono::nanoseconds(now_.load())));
  }
  void Advance(std::chrono::milliseconds by) {
    now_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(by).count());
  }
  std::uint64_t Reads() const { return reads_.load(); }

 private:
  std::atomic<std::chrono::nanoseconds::rep> now_{
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(1)).count()};
  mutable std::atomic<std::uint64_t> reads_{0};
};

}  // namespace kavtel::test
