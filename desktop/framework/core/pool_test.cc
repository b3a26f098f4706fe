// Worker pools, one-shot channels and blocking steps, on real threads.
#include "desktop/framework/core/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>

#include "desktop/framework/core/invoke.h"

namespace tessary::desktop::framework {
namespace {

TEST(PoolTest, RunsAtMostItsThreadsAndQueuesTheRest) {
  WorkerPool pool(WorkerPoolOptions{.max_threads = 2});
  std::latch started(2);
  std::latch release(1);
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(pool.Submit([&] {
      started.count_down();
      release.wait();
    }));
  started.wait();
  std::atomic<int> ran = 0;
  std::latch done(4);
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(pool.Submit([&] {
      ++ran;
      done.count_down();
    }));
  EXPECT_EQ(pool.Threads(), 2u);
  EXPECT_EQ(ran, 0);
  release.count_down();
  done.wait();
  EXPECT_EQ(ran, 4);
  EXPECT_LE(pool.Threads(), 2u);
}

TEST(PoolTest, OneThreadTakesTheQueueInOrder) {
  WorkerPool pool(WorkerPoolOptions{.max_threads = 1});
  std::vector<int> order;  // only the pool's one thread writes it
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Submit([&order, i] { order.push_back(i); }));
  auto [tx, rx] = MakeOneShot<std::vector<int>>();
  ASSERT_TRUE(pool.Submit([&order, tx = std::move(tx)]() mutable { tx.Send(order); }));
  EXPECT_EQ(rx.Wait(), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(PoolTest, ShutdownDropsQueuedWorkWhoseCallsRejectAndWaitsForRunningWork) {
  WorkerPool pool(WorkerPoolOptions{.max_threads = 1});
  std::latch started(1);
  std::latch release(1);
  std::atomic<bool> finished = false;
  ASSERT_TRUE(pool.Submit([&] {
    started.count_down();
    release.wait();
    finished = true;
  }));
  started.wait();
  // The queued task owns a call; dropping it rejects the call, and only then
  // does the running task end, so Shutdown must have dropped it first.
  std::optional<Outcome> outcome;
  ASSERT_TRUE(pool.Submit([r = Resolver([&](Outcome o) {
                             outcome = std::move(o);
                             release.count_down();
                           })]() mutable { r.Resolve(Answer::Null()); }));
  pool.Shutdown();
  EXPECT_TRUE(finished);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().text(), kDroppedCallText);
  EXPECT_FALSE(pool.Submit([] {}));
}

TEST(PoolTest, BlockingStepsAnswerTheirValueOrAnError) {
  WorkerPool pool(WorkerPoolOptions{.max_threads = 2});
  auto value = RunBlocking(pool, [] { return 42; });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);
  std::atomic<int> ran = 0;
  EXPECT_TRUE(RunBlocking(pool, [&] { ++ran; }));
  EXPECT_EQ(ran, 1);
  auto thrown = RunBlocking(pool, []() -> int { throw std::runtime_error("disk on fire"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().Text(), "the blocking task failed: disk on fire");
  pool.Shutdown();
  auto refused = RunBlocking(pool, [] { return 1; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), kPoolRefused);
}

TEST(PoolTest, OneShotCarriesOneValueOrTheSendersEnd) {
  auto [tx, rx] = MakeOneShot<std::string>();
  std::thread sender([tx = std::move(tx)]() mutable {
    tx.Send("first");
    tx.Send("second");
  });
  EXPECT_EQ(rx.Wait(), "first");
  sender.join();

  auto [gone_tx, gone_rx] = MakeOneShot<int>();
  std::thread dropper([t = std::move(gone_tx)]() mutable { auto dropped = std::move(t); });
  EXPECT_EQ(gone_rx.Wait(), std::nullopt);
  dropper.join();
}

}  // namespace
}  // namespace tessary::desktop::framework
