// Tests of the context-aware synchronisation primitives, across threads.
#include "backend/pkg/sync/sync.h"
#include "backend/pkg/sync/spin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tessary::sync {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

Context Cancelled() {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  return ctx;
}

TEST(WakeTest, NotificationsCoalesce) {
  Wake w;
  EXPECT_FALSE(w.TryTake());
  w.Notify();
  w.Notify();
  w.Notify();
  EXPECT_TRUE(w.TryTake());
  EXPECT_FALSE(w.TryTake());

  w.Notify();
  w.Notify();
  EXPECT_TRUE(w.Wait(Context::Background()));
  EXPECT_FALSE(w.Wait(Cancelled()));  // the one flag was taken
  // A pending flag is taken even from a finished context.
  w.Notify();
  EXPECT_TRUE(w.Wait(Cancelled()));
}

TEST(WakeTest, WaitEndsOnNotifyOrContext) {
  Wake w;
  std::atomic<bool> woke = false;
  std::jthread waiter([&] {
    EXPECT_TRUE(w.Wait(Context::Background()));
    woke = true;
  });
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(woke);
  w.Notify();
  waiter.join();
  EXPECT_TRUE(woke);

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5ms);
  EXPECT_FALSE(w.Wait(ctx));
  EXPECT_TRUE(ctx.Done());
}

TEST(WakeTest, ManyWaitersReturnFalseOnlyWhenTheContextEnded) {
  // Several consumers share one wake: a consumer that loses the flag to
  // another keeps waiting rather than reporting its context as ended.
  constexpr int kConsumers = 4, kNotifies = 20000;
  Wake w;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> taken = 0, early_exits = 0;
  std::vector<std::jthread> consumers;
  for (int i = 0; i < kConsumers; ++i) {
    consumers.emplace_back([&] {
      while (w.Wait(ctx)) ++taken;
      if (!ctx.Done()) ++early_exits;
    });
  }
  for (int i = 0; i < kNotifies; ++i) {
    w.Notify();
    if (i % 64 == 0) std::this_thread::yield();
  }
  cancel();
  consumers.clear();
  EXPECT_EQ(early_exits, 0);
  EXPECT_LE(taken, kNotifies);
}

TEST(OnceSignalTest, FiresForEveryWaiter) {
  OnceSignal s;
  EXPECT_FALSE(s.Fired());
  EXPECT_FALSE(s.Wait(Cancelled()));
  std::atomic<int> woke = 0;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 5; ++i) waiters.emplace_back([&] { woke += s.Wait(Context::Background()); });
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(woke, 0);
  s.Fire();
  waiters.clear();
  EXPECT_EQ(woke, 5);
  EXPECT_TRUE(s.Fired());
  // Stays fired: later waits return at once, even on a finished context.
  EXPECT_TRUE(s.Wait(Cancelled()));
  s.Fire();
  EXPECT_TRUE(s.Fired());
}

TEST(BroadcastTest, EveryWaiterSeesAChange) {
  Broadcast b;
  uint64_t g0 = b.Generation();
  EXPECT_FALSE(b.WaitChange(Cancelled(), g0));
  std::atomic<int> woke = 0;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 5; ++i) waiters.emplace_back([&] { woke += b.WaitChange(Context::Background(), g0); });
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(woke, 0);
  b.Notify();
  waiters.clear();
  EXPECT_EQ(woke, 5);
  EXPECT_EQ(b.Generation(), g0 + 1);
  // A change missed while not waiting is still seen.
  b.Notify();
  EXPECT_TRUE(b.WaitChange(Cancelled(), g0 + 1));

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5ms);
  EXPECT_FALSE(b.WaitChange(ctx, b.Generation()));
}

TEST(TokenSemaphoreTest, TokensAndCancel) {
  TokenSemaphore s(2);
  EXPECT_TRUE(s.TryAcquire());
  EXPECT_TRUE(s.Acquire(Context::Background()));
  EXPECT_FALSE(s.TryAcquire());
  EXPECT_EQ(s.Available(), 0);

  // A waiter cut short by its context takes no token.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> result = -1;
  std::jthread waiter([&, c = ctx] { result = s.Acquire(c); });
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(result, -1);
  cancel();
  waiter.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(s.Available(), 0);

  // A release hands the token to a blocked waiter.
  std::jthread blocked([&] { result = s.Acquire(Context::Background()); });
  std::this_thread::sleep_for(5ms);
  s.Release();
  blocked.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(s.Available(), 0);
  s.Release();
  s.Release();
  EXPECT_EQ(s.Available(), 2);
}

TEST(TokenSemaphoreTest, NeverMoreHoldersThanTokens) {
  constexpr int kTokens = 3, kThreads = 12, kRounds = 300;
  TokenSemaphore s(kTokens);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
  std::atomic<int> holders = 0, most = 0, acquired = 0;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (!s.Acquire(ctx)) return;
        int now = ++holders;
        int prev = most.load();
        while (now > prev && !most.compare_exchange_weak(prev, now)) {
        }
        std::this_thread::yield();
        --holders;
        ++acquired;
        s.Release();
      }
    });
  }
  threads.clear();
  EXPECT_EQ(acquired, kThreads * kRounds);
  EXPECT_LE(most, kTokens);
  EXPECT_EQ(s.Available(), kTokens);
}

TEST(WaitGroupTest, WaitsForEveryDone) {
  WaitGroup wg;
  wg.Wait();  // nothing to wait for
  constexpr int kTasks = 8;
  std::atomic<int> finished = 0;
  wg.Add(kTasks);
  std::vector<std::jthread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(i));
      ++finished;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished, kTasks);
}

TEST(SpinTest, LoadIsReadAndSpinnersLeave) {
  // The reading thread itself is runnable; the first question looks at
  // the machine's load.
  EXPECT_GE(detail::RunnableThreads(), 1);
  MachineBusy();
  EXPECT_NE(detail::State().checked_ns.load(), 0);
  // Many waiters at once, spinning or not: each sees its flag, and none is
  // counted as spinning afterwards.
  std::atomic<bool> go{false};
  std::atomic<int> saw{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < kMaxSpinners + 4; ++i) {
    waiters.emplace_back([&] {
      while (!SpinFor([&] { return go.load(); }, std::chrono::microseconds(50))) std::this_thread::yield();
      saw.fetch_add(1);
    });
  }
  go.store(true);
  waiters.clear();
  EXPECT_EQ(saw.load(), kMaxSpinners + 4);
  EXPECT_EQ(detail::State().spinners.load(), 0);
}

}  // namespace
}  // namespace tessary::sync
