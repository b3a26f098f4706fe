// The worker pool's threads: started on demand up to the limit, ended when
// idle, joined by whoever reaps them.
#include "desktop/framework/core/pool.h"

#include <system_error>

namespace tessary::desktop::framework {

namespace pool_detail {
std::string DescribeException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return std::string("the blocking task failed: ") + x.what();
  } catch (...) {
    return "the blocking task failed";
  }
}
}  // namespace pool_detail

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_(options) {}

WorkerPool::~WorkerPool() { Shutdown(); }

size_t WorkerPool::Threads() const {
  std::lock_guard g(mu_);
  return live_;
}

std::list<WorkerPool::Worker> WorkerPool::TakeEnded() {
  std::list<Worker> ended;
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->done) ended.splice(ended.end(), workers_, it);
    it = next;
  }
  return ended;
}

Status WorkerPool::Submit(Task task) {
  std::list<Worker> ended;
  Status result;
  {
    std::lock_guard g(mu_);
    ended = TakeEnded();
    if (stopping_) {
      result = Fail(std::string(kPoolRefused));
    } else {
      queue_.push_back(std::move(task));
      if (queue_.size() <= idle_) {
        work_cv_.notify_one();
      } else if (live_ < options_.max_threads) {
        auto& w = workers_.emplace_back();
        try {
          w.thread = std::thread([this, self = &w] { Work(self); });
          ++live_;
        } catch (const std::system_error&) {
          workers_.pop_back();
        }
      }
      if (live_ == 0) {
        task = std::move(queue_.back());
        queue_.pop_back();
        result = Fail(std::string(kPoolRefused));
      }
    }
  }
  for (auto& w : ended) w.thread.join();
  // A refused task is destroyed here, outside the lock.
  task = nullptr;
  return result;
}

void WorkerPool::Work(Worker* self) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      task();
      task = nullptr;
      lk.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = work_cv_.wait_for(lk, options_.idle, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woke) break;
  }
  self->done = true;
  --live_;
  ended_cv_.notify_all();
}

void WorkerPool::Shutdown() {
  std::deque<Task> dropped;
  std::list<Worker> all;
  {
    std::unique_lock lk(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    work_cv_.notify_all();
    lk.unlock();
    dropped.clear();
    lk.lock();
    ended_cv_.wait(lk, [&] { return live_ == 0; });
    all.swap(workers_);
  }
  for (auto& w : all)
    if (w.thread.joinable()) w.thread.join();
}

}  // namespace tessary::desktop::framework
