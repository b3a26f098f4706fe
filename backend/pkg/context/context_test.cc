// Tests of Context: cancellation trees, causes, deadlines, values and AfterFunc.
#include "backend/pkg/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace tessary {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

const Error& Boom() {
  static const Error e = Error::New("boom");
  return e;
}

// Spins (with short sleeps) until `pred` holds or `limit` passes.
template <class Pred>
bool Eventually(Pred pred, Clock::duration limit = 5s) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

TEST(ContextTest, CancelReachesEveryDescendant) {
  auto [root, cancel_root] = Context::WithCancel(Context::Background());
  static const char key = 0;
  Context valued = Context::WithValue(root, &key, std::make_shared<int>(1));
  auto [child, cancel_child] = Context::WithCancel(valued);
  auto [timed, cancel_timed] = Context::WithTimeout(child, 1h);
  auto [grand, cancel_grand] = Context::WithCancel(timed);
  auto [other, cancel_other] = Context::WithCancel(Context::Background());

  // Cancelling a child leaves its parent alone.
  cancel_grand();
  EXPECT_TRUE(grand.Done());
  EXPECT_FALSE(timed.Done());

  auto [late, cancel_late] = Context::WithCancel(timed);
  cancel_root(Boom());
  for (const Context& c : {root, valued, child, timed, late}) {
    EXPECT_TRUE(c.Done());
    EXPECT_TRUE(c.Err()->Is(Canceled()));
    EXPECT_TRUE(c.Cause()->Is(Boom())) << c.Cause()->Text();
  }
  // The grandchild was cancelled first, with its own (empty) cause.
  EXPECT_TRUE(grand.Cause()->Is(Canceled()));
  EXPECT_FALSE(other.Done());
  EXPECT_EQ(other.Err(), std::nullopt);
  EXPECT_EQ(other.Cause(), std::nullopt);

  // A child made of a cancelled parent starts cancelled, with its cause.
  auto [after, cancel_after] = Context::WithCancel(child);
  EXPECT_TRUE(after.Done());
  EXPECT_TRUE(after.Cause()->Is(Boom()));
}

TEST(ContextTest, FirstCauseWins) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Error second = Error::New("second");
  cancel(Boom());
  cancel(second);
  cancel();
  EXPECT_TRUE(ctx.Cause()->Is(Boom()));
  EXPECT_TRUE(ctx.Err()->Is(Canceled()));

  // Under a race every observer agrees on the one cause that won.
  for (int round = 0; round < 50; ++round) {
    auto [c, cf] = Context::WithCancel(Context::Background());
    std::vector<Error> causes;
    for (int i = 0; i < 4; ++i) causes.push_back(Error::New("cause " + std::to_string(i)));
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { cf(causes[i]); });
    threads.clear();
    int matches = 0;
    for (const auto& e : causes) matches += c.Cause()->Is(e);
    EXPECT_EQ(matches, 1);
  }
}

TEST(ContextTest, ErrAndCause) {
  auto [plain, cancel_plain] = Context::WithCancel(Context::Background());
  EXPECT_EQ(plain.Err(), std::nullopt);
  cancel_plain();
  EXPECT_EQ(plain.Err()->Text(), "context canceled");
  EXPECT_TRUE(plain.Cause()->Is(Canceled()));

  auto [timed, cancel_timed] = Context::WithTimeout(Context::Background(), 1ms);
  timed.Wait();
  cancel_timed(Boom());  // too late: the deadline already decided
  EXPECT_EQ(timed.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(timed.Cause()->Is(DeadlineExceeded()));

  // Err stays the generic error; a cause is only a cause.
  auto [caused, cancel_caused] = Context::WithCancel(Context::Background());
  cancel_caused(Error::Wrap(DeadlineExceeded(), "fake"));
  EXPECT_TRUE(caused.Err()->Is(Canceled()));
  EXPECT_FALSE(caused.Err()->Is(DeadlineExceeded()));
}

TEST(ContextTest, Deadlines) {
  auto start = Clock::now();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_GE(*ctx.Deadline(), start + 20ms);
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.WaitFor(1ms));
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_GE(Clock::now(), start + 20ms);
  EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));

  // A deadline already past is done at once.
  auto [past, cancel_past] = Context::WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(past.Err()->Is(DeadlineExceeded()));

  // No deadline: none reported, and WaitUntil times out.
  auto [open, cancel_open] = Context::WithCancel(Context::Background());
  EXPECT_EQ(open.Deadline(), std::nullopt);
  EXPECT_EQ(Context::Background().Deadline(), std::nullopt);
  EXPECT_FALSE(open.WaitUntil(Clock::now() + 2ms));
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
}

TEST(ContextTest, CancellingTheNextDeadlineKeepsTheTimerSound) {
  // The timer thread sleeps until the earliest deadline; cancelling that
  // context removes the entry under it while it sleeps.
  for (int i = 0; i < 50; ++i) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h);
    std::this_thread::sleep_for(100us);
    cancel();
  }
  auto [soon, cancel_soon] = Context::WithTimeout(Context::Background(), 2ms);
  EXPECT_TRUE(soon.WaitFor(5s));
  EXPECT_TRUE(soon.Err()->Is(DeadlineExceeded()));
}

TEST(ContextTest, ChildDeadlineIsCappedByTheParent) {
  auto [parent, cancel_parent] = Context::WithTimeout(Context::Background(), 30ms);
  auto [later, cancel_later] = Context::WithTimeout(parent, 1h);
  auto [plain, cancel_plain] = Context::WithCancel(parent);
  static const char key = 0;
  auto [under_value, cancel_uv] = Context::WithTimeout(Context::WithValue(parent, &key, nullptr), 1h);
  auto [sooner, cancel_sooner] = Context::WithTimeout(parent, 2ms);
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  EXPECT_EQ(plain.Deadline(), parent.Deadline());
  EXPECT_EQ(under_value.Deadline(), parent.Deadline());
  EXPECT_LT(*sooner.Deadline(), *parent.Deadline());

  EXPECT_TRUE(sooner.WaitFor(5s));
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(later.WaitFor(5s));
  EXPECT_GE(Clock::now(), *parent.Deadline());
  for (const Context& c : {parent, later, plain, under_value}) EXPECT_TRUE(c.Err()->Is(DeadlineExceeded()));
}

TEST(ContextTest, Values) {
  static const char a = 0, b = 0, missing = 0;
  Context ca = Context::WithValue(Context::Background(), &a, std::make_shared<std::string>("a1"));
  auto [cancelable, cancel] = Context::WithCancel(ca);
  Context cb = Context::WithValue(cancelable, &b, std::make_shared<int>(7));
  Context shadow = Context::WithValue(cb, &a, std::make_shared<std::string>("a2"));

  EXPECT_EQ(*cb.Value<std::string>(&a), "a1");
  EXPECT_EQ(*cb.Value<int>(&b), 7);
  EXPECT_EQ(*shadow.Value<std::string>(&a), "a2");
  EXPECT_EQ(*shadow.Value<int>(&b), 7);
  EXPECT_EQ(*ca.Value<std::string>(&a), "a1");  // the shadow is below, not above
  EXPECT_EQ(shadow.Value<int>(&missing), nullptr);
  EXPECT_EQ(ca.Value<int>(&b), nullptr);
  cancel();
  EXPECT_EQ(*shadow.Value<int>(&b), 7);  // values outlive cancellation
  EXPECT_TRUE(shadow.Done());
}

TEST(ContextTest, WithoutCancel) {
  static const char key = 0;
  auto [parent, cancel] = Context::WithTimeout(Context::WithValue(Context::Background(), &key, std::make_shared<int>(3)), 5ms);
  Context detached = Context::WithoutCancel(parent);
  EXPECT_EQ(detached.Deadline(), std::nullopt);
  bool ran = false;
  auto h = detached.AfterFunc([&] { ran = true; });
  parent.Wait();
  cancel(Boom());
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(detached.Err(), std::nullopt);
  EXPECT_EQ(detached.Cause(), std::nullopt);
  EXPECT_FALSE(detached.WaitFor(2ms));
  EXPECT_FALSE(ran);
  EXPECT_EQ(*detached.Value<int>(&key), 3);

  // Its own children can still be cancelled, and keep the values.
  auto [child, cancel_child] = Context::WithTimeout(detached, 1ms);
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(child.Err()->Is(DeadlineExceeded()));
  EXPECT_EQ(*child.Value<int>(&key), 3);
}

TEST(AfterFuncTest, RunsAtOnceWhenAlreadyDone) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  std::thread::id ran_on;
  auto h = ctx.AfterFunc([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(h.Stop());
}

TEST(AfterFuncTest, RunsOnceOnTheCancellingThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> runs = 0;
  std::thread::id ran_on;
  auto h = ctx.AfterFunc([&] {
    ++runs;
    ran_on = std::this_thread::get_id();
  });
  EXPECT_EQ(runs, 0);
  std::thread::id canceller;
  std::thread([&] {
    canceller = std::this_thread::get_id();
    cancel();
    cancel();
  }).join();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, canceller);
  EXPECT_FALSE(h.Stop());

  // Through a derived context, on its deadline.
  auto [t2, stop2] = Context::WithTimeout(Context::Background(), 1ms);
  std::atomic<int> timer_runs = 0;
  auto h2 = Context::WithoutCancel(t2).AfterFunc([&] { ++timer_runs; });  // never runs
  static const char key = 0;
  auto h3 = Context::WithValue(t2, &key, nullptr).AfterFunc([&] { ++timer_runs; });
  EXPECT_TRUE(Eventually([&] { return timer_runs == 1; }));
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(timer_runs, 1);
}

TEST(AfterFuncTest, StopBeforeItRuns) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool a = false, b = false, c = false;
  auto ha = ctx.AfterFunc([&] { a = true; });
  auto hb = ctx.AfterFunc([&] { b = true; });
  {
    auto hc = ctx.AfterFunc([&] { c = true; });  // destroying the handle stops it
  }
  hb.Release();  // keeps it registered without a handle
  EXPECT_TRUE(ha.Stop());
  EXPECT_FALSE(ha.Stop());  // a second Stop has nothing left
  EXPECT_EQ(context_detail::RegisteredCallbacks(ctx), 1u);
  cancel();
  EXPECT_FALSE(a);
  EXPECT_TRUE(b);
  EXPECT_FALSE(c);
}

TEST(AfterFuncTest, HandleFromAShortLivedDerivedContextStillStops) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  static const char key = 0;
  bool ran = false;
  AfterFuncHandle h = Context::WithValue(ctx, &key, nullptr).AfterFunc([&] { ran = true; });
  EXPECT_TRUE(h.Stop());
  cancel();
  EXPECT_FALSE(ran);
  EXPECT_EQ(context_detail::RegisteredCallbacks(ctx), 0u);
}

TEST(AfterFuncTest, StopWaitsForARunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> started = false, release = false, finished = false;
  auto h = ctx.AfterFunc([&] {
    started = true;
    while (!release) std::this_thread::sleep_for(100us);
    finished = true;
  });
  std::jthread canceller([&] { cancel(); });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  std::atomic<bool> stopped = false;
  std::jthread stopper([&] {
    EXPECT_FALSE(h.Stop());
    EXPECT_TRUE(finished);
    stopped = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(stopped);  // still inside the callback
  release = true;
  stopper.join();
  EXPECT_TRUE(stopped);
}

TEST(AfterFuncTest, StopOfACallbackQueuedBehindARunningOne) {
  // While one callback runs, the others of the same context wait their
  // turn; stopping one of those must either remove it or wait for it, never
  // return while it is still to run (its captures may be gone by then).
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::atomic<bool> first_started = false, release = false;
    auto first = ctx.AfterFunc([&] {
      first_started = true;
      while (!release) std::this_thread::sleep_for(50us);
    });
    std::atomic<int> second_runs = 0;
    auto second = ctx.AfterFunc([&] { ++second_runs; });
    std::jthread canceller([&] { cancel(); });
    ASSERT_TRUE(Eventually([&] { return first_started.load(); }));
    std::jthread releaser([&] {
      std::this_thread::sleep_for(1ms);
      release = true;
    });
    bool removed = second.Stop();
    int runs_at_stop = second_runs;
    canceller.join();
    EXPECT_EQ(second_runs, runs_at_stop) << "the callback ran after Stop returned";
    EXPECT_EQ(runs_at_stop, removed ? 0 : 1);
  }
}

TEST(AfterFuncTest, StopFromInsideItsOwnCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  AfterFuncHandle h;
  bool stop_result = true;
  h = ctx.AfterFunc([&] { stop_result = h.Stop(); });
  cancel();  // would deadlock if Stop waited for itself
  EXPECT_FALSE(stop_result);
}

TEST(ContextTest, FinishedChildrenLeaveNoRegistrationsOnTheParent) {
  constexpr int kChildren = 100000;
  const size_t deadlines_before = context_detail::PendingDeadlines();
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  for (int i = 0; i < kChildren; ++i) {
    auto [child, cancel] = Context::WithCancel(parent);
    cancel();
  }
  EXPECT_EQ(context_detail::RegisteredCallbacks(parent), 0u);

  // Children dropped without a cancel, and grandchildren through values.
  static const char key = 0;
  for (int i = 0; i < kChildren / 10; ++i) {
    auto [child, cancel] = Context::WithTimeout(Context::WithValue(parent, &key, nullptr), 1h);
    auto [grand, cancel_grand] = Context::WithCancel(child);
    EXPECT_EQ(context_detail::RegisteredCallbacks(child), 1u);
  }
  EXPECT_EQ(context_detail::RegisteredCallbacks(parent), 0u);
  // Nor do their hour-long deadlines linger in the timer thread.
  EXPECT_LE(context_detail::PendingDeadlines(), deadlines_before);

  // Children ended by their own deadline.
  std::vector<std::pair<Context, CancelFunc>> timed;
  for (int i = 0; i < 100; ++i) timed.push_back(Context::WithTimeout(parent, 1ms));
  for (auto& [c, cancel] : timed) c.Wait();
  // The timer thread unlinks each one just after marking it done.
  EXPECT_TRUE(Eventually([&] { return context_detail::RegisteredCallbacks(parent) == 0; }));

  // Live children stay registered until the parent ends.
  std::vector<std::pair<Context, CancelFunc>> live;
  for (int i = 0; i < 10; ++i) live.push_back(Context::WithCancel(parent));
  EXPECT_EQ(context_detail::RegisteredCallbacks(parent), 10u);
  cancel_parent();
  EXPECT_EQ(context_detail::RegisteredCallbacks(parent), 0u);
  for (auto& [c, cancel] : live) EXPECT_TRUE(c.Done());
}

TEST(ContextStressTest, CancelRacesAfterFuncAndChildCreation) {
  constexpr int kRounds = 200, kThreads = 6;
  for (int round = 0; round < kRounds; ++round) {
    auto [root, cancel_root] = Context::WithCancel(Context::Background());
    std::atomic<int> kept = 0, ran = 0, too_late = 0;
    std::atomic<bool> go = false;
    std::vector<std::vector<std::pair<Context, CancelFunc>>> children(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(round * kThreads + t);
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
          switch (rng() % 4) {
            case 0: {  // a child, maybe cancelled at once
              auto pair = Context::WithCancel(root);
              if (rng() % 2) pair.second();
              children[t].push_back(std::move(pair));
              break;
            }
            case 1: {  // a callback that is stopped or kept
              auto flag = std::make_shared<std::atomic<int>>(0);
              auto h = root.AfterFunc([flag, &ran] {
                flag->fetch_add(1);
                ++ran;
              });
              if (rng() % 2) {
                bool removed = h.Stop();
                // Removed: never runs. Not removed: it already ran, exactly once.
                if (!removed) ++too_late;
                EXPECT_EQ(flag->load(), removed ? 0 : 1);
              } else {
                h.Release();
                ++kept;
              }
              break;
            }
            case 2: {  // a grandchild with a deadline
              if (!children[t].empty()) {
                auto [g, cg] = Context::WithTimeout(children[t].back().first, std::chrono::microseconds(rng() % 200));
                if (rng() % 2) cg();
              }
              break;
            }
            default:
              if (t == 0 && i == 100) cancel_root(Boom());
              break;
          }
        }
      });
    }
    go = true;
    threads.clear();
    cancel_root();
    // Every kept callback ran exactly once, and so did those whose Stop came
    // too late; the others never did.
    EXPECT_EQ(ran.load(), kept.load() + too_late.load());
    EXPECT_EQ(context_detail::RegisteredCallbacks(root), 0u);
    for (auto& list : children)
      for (auto& [c, cancel] : list) {
        ASSERT_TRUE(c.Done());
        ASSERT_TRUE(c.Err()->Is(Canceled()));
      }
  }
}

}  // namespace
}  // namespace tessary
