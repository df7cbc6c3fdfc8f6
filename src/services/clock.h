#pragma once

#include <chrono>
#include <cstdint>

namespace kavtel {

// Where the engine reads the time. The process's own clock is the steady
// clock; a test gives a clock it moves by hand, so that a rule such as "at
// most one attempt a second" is checked at 999 and 1000 ms without waiting.
class TKavtelClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~TKavtelClock() = default;
  virtual time_point Now() const = 0;

  // The steady clock; lives as long as the process.
  static const TKavtelClock& Process();
};

// How long a blocking wait may still take, as a value: made once from a
// budget on a clock, then asked at every turn of the wait. The clock may be
// one a test moves by hand, so a wait sleeps in slices of real time no
// longer than the cap it gives LeftMs and asks again after each: a clock
// moved past the deadline is noticed within one slice. On a clock nobody
// moves the wait does not end by itself; a test that waits on its own clock
// moves it.
class TKavtelDeadline {
 public:
  TKavtelDeadline(const TKavtelClock& clock, std::chrono::milliseconds budget)
      : clock_(&clock), at_(clock.Now() + budget) {}

  bool Passed() const { return clock_->Now() >= at_; }
  // What is left, in whole milliseconds (0 once passed), at most `cap`.
  std::uint32_t LeftMs(std::uint32_t cap) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - clock_->Now());
    if (left.count() <= 0) return 0;
    return left.count() < cap ? static_cast<std::uint32_t>(left.count()) : cap;
  }

 private:
  const TKavtelClock* clock_;
  TKavtelClock::time_point at_;
};

}  // namespace kavtel
