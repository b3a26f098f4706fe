// Task and blocking pools, and one-shot channels.
//
// A WorkerPool runs tasks on up to `max_threads` threads; a task that finds
// every thread busy waits its turn in order. Threads start when work comes
// and end after `idle` without any. The App has two: the task pool, for page
// commands that run as tasks, and the blocking pool, for steps that block on
// the system (opening files, thumbnails, log reading), so a slow step never
// holds a command's worker. A pool never throws: a thread that cannot be
// started leaves the task queued for a running thread, and only when none
// runs is the task refused. Shutdown destroys the queued tasks (a call they
// own is then rejected by its dropped resolver) and waits for the running
// ones; it must not be called from a task of the same pool.
//
// A one-shot channel carries one value from one thread to another: Send
// once; Wait blocks until the value comes, or answers nullopt once the sender
// is gone without sending.
//
// RunBlocking runs a function on a pool and waits for its result; a task that
// could not run, did not finish or threw gives an error instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "backend/pkg/errors/errors.h"

namespace tessary::desktop::framework {

// The failure of a blocking step that did not run to its end.
inline constexpr std::string_view kBlockingTaskLost = "the blocking task did not run to its end";
// The failure of a task the pool refused.
inline constexpr std::string_view kPoolRefused = "no worker thread is available";

struct WorkerPoolOptions {
  size_t max_threads = 16;
  std::chrono::milliseconds idle = std::chrono::seconds(10);
};

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  explicit WorkerPool(WorkerPoolOptions options = {});
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`. Fails, destroying the task, after Shutdown or when no
  // thread runs and none can be started.
  Status Submit(Task task);
  void Shutdown();

  // Threads alive now (running or idle).
  size_t Threads() const;

 private:
  struct Worker {
    std::thread thread = {};
    bool done = false;
  };
  void Work(Worker* self);
  // Moves the threads of ended workers out, to be joined without the lock.
  std::list<Worker> TakeEnded();

  const WorkerPoolOptions options_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable work_cv_;
  std::condition_variable ended_cv_;
  std::deque<Task> queue_;
  std::list<Worker> workers_;
  size_t live_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// ---- one-shot channels ---------------------------------------------------------

namespace oneshot_detail {
template <class T>
struct Slot {
  std::mutex mu = {};  // guards value and closed
  std::condition_variable cv = {};
  std::optional<T> value = {};
  bool closed = false;
};
}  // namespace oneshot_detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<oneshot_detail::Slot<T>> s) : slot_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    Close();
    slot_ = std::move(other.slot_);
    return *this;
  }
  ~OneShotSender() { Close(); }

  // Delivers `value`; later sends are ignored.
  void Send(T value) {
    if (!slot_) return;
    {
      std::lock_guard g(slot_->mu);
      slot_->value = std::move(value);
      slot_->closed = true;
    }
    slot_->cv.notify_all();
    slot_.reset();
  }

 private:
  void Close() {
    if (!slot_) return;
    {
      std::lock_guard g(slot_->mu);
      slot_->closed = true;
    }
    slot_->cv.notify_all();
    slot_.reset();
  }
  std::shared_ptr<oneshot_detail::Slot<T>> slot_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<oneshot_detail::Slot<T>> s) : slot_(std::move(s)) {}

  // The value, once sent; nullopt when the sender went away without one.
  std::optional<T> Wait() {
    std::unique_lock lk(slot_->mu);
    slot_->cv.wait(lk, [&] { return slot_->closed; });
    return std::exchange(slot_->value, std::nullopt);
  }
  // As Wait, giving up at `deadline`; `timed_out` tells the two nullopts apart.
  template <class Clock, class Duration>
  std::optional<T> WaitUntil(std::chrono::time_point<Clock, Duration> deadline, bool* timed_out = nullptr) {
    std::unique_lock lk(slot_->mu);
    bool closed = slot_->cv.wait_until(lk, deadline, [&] { return slot_->closed; });
    if (timed_out) *timed_out = !closed;
    return std::exchange(slot_->value, std::nullopt);
  }

 private:
  std::shared_ptr<oneshot_detail::Slot<T>> slot_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> MakeOneShot() {
  auto slot = std::make_shared<oneshot_detail::Slot<T>>();
  return {OneShotSender<T>(slot), OneShotReceiver<T>(slot)};
}

// ---- blocking steps ------------------------------------------------------------

namespace pool_detail {
template <class T>
struct ResultOf {
  using type = Result<T>;
};
template <>
struct ResultOf<void> {
  using type = Status;
};
std::string DescribeException(std::exception_ptr e);
}  // namespace pool_detail

// Runs `f` on `pool` and waits for it. `f` returns a value (the result is
// Result<value>, or Status for void); an exception thrown by `f` becomes an
// error with its text.
template <class F>
typename pool_detail::ResultOf<std::invoke_result_t<F&>>::type RunBlocking(WorkerPool& pool, F f) {
  using T = std::invoke_result_t<F&>;
  using R = typename pool_detail::ResultOf<T>::type;
  auto [tx, rx] = MakeOneShot<R>();
  auto task = [f = std::move(f), tx = std::move(tx)]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        f();
        tx.Send(R());
      } else {
        tx.Send(R(f()));
      }
    } catch (...) {
      tx.Send(std::unexpected(Error::New(pool_detail::DescribeException(std::current_exception()))));
    }
  };
  if (auto s = pool.Submit(std::move(task)); !s) return std::unexpected(s.error());
  auto r = rx.Wait();
  if (!r) return std::unexpected(Error::New(std::string(kBlockingTaskLost)));
  return std::move(*r);
}

}  // namespace tessary::desktop::framework
