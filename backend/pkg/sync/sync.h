// Small synchronisation primitives whose waits all take a Context.
//
// Wake: a capacity-one wake-up; notifications coalesce until taken.
// OnceSignal: fires once, every waiter sees it. Broadcast: a generation
// counter every waiter can watch. TokenSemaphore: a fixed number of tokens.
// WaitGroup: waits for a count of tasks to finish.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "backend/pkg/context/context.h"

namespace tessary::sync {

// Waits on `cv` under `lk` until `ready()` or the context ends. Returns true
// when `ready()` held. `lk` must lock `mu`, which the context's wake-up
// takes to notify; `ready` is evaluated under `mu`.
template <class Ready>
bool WaitOn(std::mutex& mu, std::condition_variable& cv, const Context& ctx, Ready ready) {
  {
    std::lock_guard g(mu);
    if (ready()) return true;
  }
  auto wake = ctx.AfterFunc([&] {
    std::lock_guard g(mu);
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return ready() || ctx.Done(); });
  return ready();
}

// WaitOn for two contexts: returns when `ready()` holds or either ends.
template <class Ready>
bool WaitOn2(std::mutex& mu, std::condition_variable& cv, const Context& a, const Context& b, Ready ready) {
  {
    std::lock_guard g(mu);
    if (ready()) return true;
  }
  auto notify = [&] {
    std::lock_guard g(mu);
    cv.notify_all();
  };
  auto wake_a = a.AfterFunc(notify);
  auto wake_b = b.AfterFunc(notify);
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return ready() || a.Done() || b.Done(); });
  return ready();
}

class Wake {
 public:
  // Sets the flag; never blocks. Several notifications before a wait count once.
  void Notify() {
    std::lock_guard g(mu_);
    set_ = true;
    cv_.notify_one();
  }
  // Takes the flag if set.
  bool TryTake() {
    std::lock_guard g(mu_);
    return std::exchange(set_, false);
  }
  // Waits for the flag and takes it; false when the context ended first.
  bool Wait(const Context& ctx) {
    for (;;) {
      if (!WaitOn(mu_, cv_, ctx, [&] { return set_; })) return false;
      // Another waiter may have taken it between the wait and this lock.
      std::lock_guard g(mu_);
      if (std::exchange(set_, false)) return true;
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

class OnceSignal {
 public:
  void Fire() {
    std::lock_guard g(mu_);
    fired_ = true;
    cv_.notify_all();
  }
  bool Fired() {
    std::lock_guard g(mu_);
    return fired_;
  }
  bool Wait(const Context& ctx) { return WaitOn(mu_, cv_, ctx, [&] { return fired_; }); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

class Broadcast {
 public:
  uint64_t Generation() {
    std::lock_guard g(mu_);
    return gen_;
  }
  void Notify() {
    std::lock_guard g(mu_);
    ++gen_;
    cv_.notify_all();
  }
  // Waits until the generation differs from `seen`; false when the context ended first.
  bool WaitChange(const Context& ctx, uint64_t seen) {
    return WaitOn(mu_, cv_, ctx, [&] { return gen_ != seen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t gen_ = 0;
};

class TokenSemaphore {
 public:
  explicit TokenSemaphore(int tokens) : free_(tokens) {}
  bool TryAcquire() {
    std::lock_guard g(mu_);
    if (free_ == 0) return false;
    --free_;
    return true;
  }
  // Takes a token; false when the context ended first.
  bool Acquire(const Context& ctx) {
    for (;;) {
      if (!WaitOn(mu_, cv_, ctx, [&] { return free_ > 0; })) return false;
      std::lock_guard g(mu_);
      if (free_ > 0) {
        --free_;
        return true;
      }
    }
  }
  // Takes a token; false when either context ended first.
  bool Acquire(const Context& a, const Context& b) {
    for (;;) {
      if (!WaitOn2(mu_, cv_, a, b, [&] { return free_ > 0; })) return false;
      std::lock_guard g(mu_);
      if (free_ > 0) {
        --free_;
        return true;
      }
    }
  }
  void Release() {
    std::lock_guard g(mu_);
    ++free_;
    cv_.notify_one();
  }
  int Available() {
    std::lock_guard g(mu_);
    return free_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard g(mu_);
    count_ += n;
  }
  void Done() {
    std::lock_guard g(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace tessary::sync
