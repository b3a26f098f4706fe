// Sleeping on the system clock, cut short by a stop.
#include "desktop/framework/core/scheduler.h"

namespace tessary::desktop::framework {

bool SystemScheduler::SleepFor(Duration d) {
  const TimePoint deadline = Clock::now() + d;
  std::unique_lock lk(mu_);
  return !cv_.wait_until(lk, deadline, [&] { return stopped_; });
}

void SystemScheduler::Stop() {
  {
    std::lock_guard g(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace tessary::desktop::framework
