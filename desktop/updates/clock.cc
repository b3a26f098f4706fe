#include "desktop/updates/clock.h"

#include <condition_variable>
#include <mutex>

namespace tessary::desktop::updates {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool Sleep(Duration d, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    // Only a stop request wakes the wait early; it is never notified.
    cv_.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
};

}  // namespace

std::shared_ptr<Clock> Clock::Real() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace tessary::desktop::updates
