// SpinFor: a short busy wait before blocking. A thread that is woken through
// the kernel pays tens of microseconds on some machines; a request/reply
// exchange crosses several threads, so a waiter first watches its flag for a
// moment. Spinning pays only while cores are free: on a busy machine the
// spinner takes the CPU from the very thread it waits for, so then every
// waiter blocks in the kernel at once. Only threads that just had work spin,
// and only a few at a time: an idle program sleeps.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace tessary::sync {

inline constexpr std::chrono::microseconds kSpinWindow{200};
// Threads of the process spinning at once; a round trip has about one
// waiter per side that the next event is for.
inline constexpr int kMaxSpinners = 2;
// How often the machine's load is looked at again.
inline constexpr std::chrono::milliseconds kLoadCheckPeriod{5};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

namespace detail {

inline int Cpus() {
  static const int n = [] {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    return static_cast<int>(std::thread::hardware_concurrency());
  }();
  return n;
}

// Threads runnable on the whole machine now (the fourth field of
// /proc/loadavg, "running/total"); -1 when it cannot be read.
inline int RunnableThreads() {
  int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* p = buf;
  for (int field = 0; field < 3; ++field) {
    while (*p != '\0' && *p != ' ') ++p;
    while (*p == ' ') ++p;
  }
  char* end = nullptr;
  long running = std::strtol(p, &end, 10);
  if (end == p || *end != '/') return -1;
  return static_cast<int>(running);
}

struct SpinState {
  std::atomic<int> spinners{0};
  std::atomic<int64_t> checked_ns{0};  // the steady clock is past 0 by far more than a period
  std::atomic<bool> busy{false};
};

inline SpinState& State() {
  static SpinState s;
  return s;
}

}  // namespace detail

// Whether the machine is busy: runnable threads on at least half the
// cores this process may use (each side of a round trip has its own few
// threads running, and a spinner beside a full machine's work takes a core
// some thread of that work would have had). Cached for kLoadCheckPeriod.
inline bool MachineBusy() {
  auto& s = detail::State();
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = s.checked_ns.load(std::memory_order_relaxed);
  if (now - last >= std::chrono::nanoseconds(kLoadCheckPeriod).count() &&
      s.checked_ns.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    const int running = detail::RunnableThreads();
    s.busy.store(running >= 0 && 2 * running >= detail::Cpus(), std::memory_order_relaxed);
  }
  return s.busy.load(std::memory_order_relaxed);
}

namespace detail {

template <class Ready>
bool Spin(Ready& ready, std::chrono::microseconds window) {
  auto until = std::chrono::steady_clock::now() + window;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      CpuRelax();
      if (ready()) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return ready();
  }
}

}  // namespace detail

// Calls `ready()` until it is true or the window passed; returns its last
// value. Does not spin on a busy machine or beyond kMaxSpinners threads.
template <class Ready>
bool SpinFor(Ready ready, std::chrono::microseconds window = kSpinWindow) {
  if (ready()) return true;
  auto& s = detail::State();
  if (s.spinners.fetch_add(1, std::memory_order_relaxed) >= kMaxSpinners || MachineBusy()) {
    s.spinners.fetch_sub(1, std::memory_order_relaxed);
    return ready();
  }
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { n.fetch_sub(1, std::memory_order_relaxed); }
  } leave{s.spinners};
  return detail::Spin(ready, window);
}

// SpinFor for the one thread that every hand-off of the process meets (the
// network thread): it spins outside the count of kMaxSpinners, so a write
// handed to it is taken at once rather than through a kernel wake-up,
// but still not on a busy machine.
template <class Ready>
bool SpinForReserved(Ready ready, std::chrono::microseconds window = kSpinWindow) {
  if (ready()) return true;
  if (MachineBusy()) return ready();
  return detail::Spin(ready, window);
}

}  // namespace tessary::sync
