// TaskPool: runs short tasks on reusable threads, at most
// TaskPoolOptions::max_threads of them. A thread that finds no work for a
// while exits, so an idle program keeps no workers around. A task never
// waits behind another: it gets a thread at once or is refused, so the
// caller can answer "busy" instead of queueing work without bound (or
// ending the process when the system has no thread to give).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "backend/pkg/sync/spin.h"

namespace tessary::sync {

struct TaskPoolOptions {
  // A worker with nothing to do for this long exits.
  std::chrono::milliseconds idle{10'000};
  // Threads the pool runs at most; tasks beyond them are refused.
  int max_threads = 256;
};

class TaskPool {
 public:
  explicit TaskPool(TaskPoolOptions opts = {}) : opts_(opts) {}
  ~TaskPool() {
    std::unique_lock lk(mu_);
    stopping_ = true;
    cv_.notify_all();
    done_.wait(lk, [&] { return threads_ == 0; });
  }
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // The process-wide pool.
  static TaskPool& Default() {
    static TaskPool* p = new TaskPool();  // never destroyed: tasks may run until exit
    return *p;
  }

  // Starts `task` on a thread of its own: a spinning or sleeping worker, or
  // a new one. False, with nothing queued and `task` untouched, when every
  // thread is busy and no new one may or can start (the limit, or the
  // system refusing a thread or the memory). Thread-safe.
  [[nodiscard]] bool Submit(std::function<void()>& task) {
    std::lock_guard g(mu_);
    try {
      queue_.push_back(std::move(task));
    } catch (const std::bad_alloc&) {
      return false;
    }
    queued_.fetch_add(1, std::memory_order_release);
    // Every queued task needs a thread of its own: a spinning one takes it
    // unasked, a sleeping one is woken, else a new one starts.
    const size_t waiting = queue_.size();
    if (waiting <= static_cast<size_t>(spinning_)) return true;
    if (waiting <= static_cast<size_t>(spinning_ + idle_threads_)) {
      cv_.notify_one();
      return true;
    }
    if (threads_ < opts_.max_threads) {
      try {
        std::thread([this] { Work(); }).detach();
        ++threads_;
        return true;
      } catch (const std::system_error&) {
      } catch (const std::bad_alloc&) {
      }
    }
    task = std::move(queue_.back());
    queue_.pop_back();
    queued_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  [[nodiscard]] bool Submit(std::function<void()>&& task) { return Submit(task); }

  // Threads that exist now; for tests.
  int Threads() {
    std::lock_guard g(mu_);
    return threads_;
  }

 private:
  void Work() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        if (stopping_) break;
        ++spinning_;
        lk.unlock();
        SpinFor([&] { return queued_.load(std::memory_order_acquire) > 0; });
        lk.lock();
        --spinning_;
        if (!queue_.empty()) continue;
        ++idle_threads_;
        bool woke = cv_.wait_for(lk, opts_.idle, [&] { return !queue_.empty() || stopping_; });
        --idle_threads_;
        if (!woke) break;
        continue;
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      queued_.fetch_sub(1, std::memory_order_relaxed);
      lk.unlock();
      task();
      task = nullptr;
      lk.lock();
    }
    if (--threads_ == 0) done_.notify_all();
  }

  const TaskPoolOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_, done_;
  std::deque<std::function<void()>> queue_;
  std::atomic<size_t> queued_{0};  // queue_.size(), for spinning workers
  int threads_ = 0;
  int idle_threads_ = 0;  // asleep on cv_
  int spinning_ = 0;      // watching queued_ before they sleep
  bool stopping_ = false;
};

}  // namespace tessary::sync
