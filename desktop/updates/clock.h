// The time the update module waits on: the monotonic clock for progress
// spacing and the update thread's sleeps. Tests drive a ManualClock
// (clock_testing.h) by hand instead.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

namespace tessary::desktop::updates {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Sleeps for `d`; returns false as soon as `stop` is requested.
  virtual bool Sleep(Duration d, std::stop_token stop) = 0;

  // The steady clock, shared by every caller.
  static std::shared_ptr<Clock> Real();
};

}  // namespace tessary::desktop::updates
