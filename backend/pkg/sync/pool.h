// TaskPool: runs short tasks on reusable threads. A thread that finds no
// work for a while exits, so an idle program keeps no workers around; the
// callers bound how many tasks run at once (request slots, for one).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "backend/pkg/sync/spin.h"

namespace tessary::sync {

class TaskPool {
 public:
  explicit TaskPool(std::chrono::milliseconds idle = std::chrono::seconds(10)) : idle_(idle) {}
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

  void Submit(std::function<void()> task) {
    std::lock_guard g(mu_);
    queue_.push_back(std::move(task));
    queued_.fetch_add(1, std::memory_order_release);
    // Every queued task needs a thread of its own: a spinning one takes it
    // unasked, a sleeping one is woken, else a new one starts.
    const size_t waiting = queue_.size();
    if (waiting <= static_cast<size_t>(spinning_)) return;
    if (waiting <= static_cast<size_t>(spinning_ + idle_threads_)) {
      cv_.notify_one();
      return;
    }
    ++threads_;
    std::thread([this] { Work(); }).detach();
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
        bool woke = cv_.wait_for(lk, idle_, [&] { return !queue_.empty() || stopping_; });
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

  const std::chrono::milliseconds idle_;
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
