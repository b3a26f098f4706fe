// The clock that timed behaviour reads and sleeps on: the offline watchdog's
// wait, the update loop's schedule, the freshness of a prepared download.
//
// Now() is monotonic. SleepFor() blocks the calling thread until the time
// has passed, or until the scheduler is stopped (teardown), and says which;
// a loop ends when it answers false. Tests use a manual scheduler whose time
// moves only when the test advances it, so no test sleeps. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tessary::desktop::framework {

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;
  using TimePoint = Clock::time_point;

  virtual ~Scheduler() = default;
  virtual TimePoint Now() const = 0;
  // True after `d` has passed; false when the scheduler was stopped first
  // (then at once for every later sleep).
  virtual bool SleepFor(Duration d) = 0;
  // Wakes every sleeper with false.
  virtual void Stop() = 0;
};

// The system's steady clock.
class SystemScheduler final : public Scheduler {
 public:
  TimePoint Now() const override { return Clock::now(); }
  bool SleepFor(Duration d) override;
  void Stop() override;

 private:
  std::mutex mu_;  // guards stopped_
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace tessary::desktop::framework
