// TaskPool: every task gets a thread of its own when it needs one, whether
// workers are spinning, asleep or none exist yet, and past the thread limit
// a task is refused rather than queued.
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
  TaskPool pool({.idle = 50ms});
  for (int round = 0; round < 50; ++round) {
    const int n = 1 + round % 8;
    std::latch all_started(n);
    std::atomic<int> done{0};
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(pool.Submit([&] {
        all_started.arrive_and_wait();
        done.fetch_add(1);
      }));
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
        for (int i = 0; i < 2000; ++i) {
          while (!pool.Submit([&] { runs.fetch_add(1); })) std::this_thread::yield();
        }
      });
  }
  auto until = std::chrono::steady_clock::now() + 10s;
  while (runs.load() < 16000 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(runs.load(), 16000);
}

TEST(TaskPool, PastTheThreadLimitATaskIsRefusedNotQueued) {
  TaskPool pool({.idle = 10s, .max_threads = 3});
  std::latch release(1);
  std::atomic<int> started{0}, ended{0};
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(pool.Submit([&] {
      started.fetch_add(1);
      release.wait();
      ended.fetch_add(1);
    }));
  bool ran = false;
  std::function<void()> extra = [&] { ran = true; };
  EXPECT_FALSE(pool.Submit(extra));
  EXPECT_EQ(pool.Threads(), 3);
  ASSERT_TRUE(extra) << "a refused task is handed back";
  extra();
  EXPECT_TRUE(ran);

  // Once the workers are free again they take new tasks.
  release.count_down();
  auto until = std::chrono::steady_clock::now() + 10s;
  while (ended.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(ended.load(), 3);
  std::atomic<int> later{0};
  for (int i = 0; i < 3; ++i) {
    while (!pool.Submit([&] { later.fetch_add(1); })) std::this_thread::yield();
  }
  until = std::chrono::steady_clock::now() + 10s;
  while (later.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(later.load(), 3);
  EXPECT_LE(pool.Threads(), 3);
}

}  // namespace
}  // namespace tessary::sync
