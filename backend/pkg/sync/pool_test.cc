// TaskPool: every task gets a thread of its own when it needs one, whether
// workers are spinning, asleep or none exist yet.
#include "backend/pkg/sync/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace tessary::sync {
namespace {

using namespace std::chrono_literals;

TEST(TaskPool, TasksThatWaitForEachOtherAllRun) {
  // Each round submits tasks that all block until the last one has started:
  // any task left queued behind a blocked one would hang the round.
  TaskPool pool(50ms);
  for (int round = 0; round < 50; ++round) {
    const int n = 1 + round % 8;
    std::latch all_started(n);
    std::atomic<int> done{0};
    for (int i = 0; i < n; ++i)
      pool.Submit([&] {
        all_started.arrive_and_wait();
        done.fetch_add(1);
      });
    auto until = std::chrono::steady_clock::now() + 10s;
    while (done.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100us);
    ASSERT_EQ(done.load(), n) << "round " << round;
    // Alternate between reusing spinning workers and sleeping or exited ones.
    if (round % 3 == 0) std::this_thread::sleep_for(round % 2 ? 1ms : 80ms);
  }
}

TEST(TaskPool, ManySubmittersEveryTaskRunsOnce) {
  TaskPool pool;
  std::atomic<int> runs{0};
  {
    std::vector<std::jthread> submitters;
    for (int t = 0; t < 8; ++t)
      submitters.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) pool.Submit([&] { runs.fetch_add(1); });
      });
  }
  auto until = std::chrono::steady_clock::now() + 10s;
  while (runs.load() < 16000 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(runs.load(), 16000);
}

}  // namespace
}  // namespace tessary::sync
