// SpinFor: a short busy wait before blocking. A thread that is woken through
// the kernel pays tens of microseconds on some machines; a request/reply
// exchange crosses several threads, so each waiter first watches its flag
// for a moment. Only threads that just had work spin: an idle program sleeps.
#pragma once

#include <chrono>

namespace tessary::sync {

inline constexpr std::chrono::microseconds kSpinWindow{200};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Calls `ready()` until it is true or the window passed; returns its last value.
template <class Ready>
bool SpinFor(Ready ready, std::chrono::microseconds window = kSpinWindow) {
  if (ready()) return true;
  auto until = std::chrono::steady_clock::now() + window;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      CpuRelax();
      if (ready()) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return ready();
  }
}

}  // namespace tessary::sync
