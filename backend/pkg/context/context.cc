// Context tree, cancellation propagation and the deadline timer thread.
#include "backend/pkg/context/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tessary {

const Error& Canceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

namespace {

// One thread runs every context deadline; entries are removed when their
// context ends early, so long deadlines of short requests cost nothing.
class DeadlineTimers {
 public:
  static DeadlineTimers& Get() {
    static DeadlineTimers* t = new DeadlineTimers();  // never destroyed: safe at exit
    return *t;
  }

  uint64_t Schedule(Context::Clock::time_point at, std::function<void()> fn) {
    std::lock_guard g(mu_);
    uint64_t id = ++next_;
    auto it = queue_.emplace(at, id);
    entries_.emplace(id, Entry{std::move(fn), it});
    // The thread never sleeps longer than kMaxSleep, so a deadline beyond its
    // next wake-up (a request's 900 s, say) needs no wake-up call.
    if (at < wake_at_) cv_.notify_one();
    return id;
  }

  size_t Pending() {
    std::lock_guard g(mu_);
    return entries_.size();
  }

  void Cancel(uint64_t id) {
    std::lock_guard g(mu_);
    auto e = entries_.find(id);
    if (e == entries_.end()) return;
    queue_.erase(e->second.pos);
    entries_.erase(e);
  }

 private:
  using Queue = std::multimap<Context::Clock::time_point, uint64_t>;
  struct Entry {
    std::function<void()> fn;
    Queue::iterator pos;
  };

  DeadlineTimers() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      auto now = Context::Clock::now();
      if (queue_.empty() || queue_.begin()->first > now) {
        // A copy: the first entry may be cancelled (and freed) while we wait.
        wake_at_ = now + kMaxSleep;
        if (!queue_.empty()) wake_at_ = std::min(wake_at_, queue_.begin()->first);
        cv_.wait_until(lk, wake_at_);
        wake_at_ = Context::Clock::time_point::min();
        continue;
      }
      auto first = queue_.begin();
      uint64_t id = first->second;
      queue_.erase(first);
      auto e = entries_.find(id);
      auto fn = std::move(e->second.fn);
      entries_.erase(e);
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  static constexpr std::chrono::seconds kMaxSleep{1};
  std::mutex mu_;
  std::condition_variable cv_;
  // When the sleeping thread wakes by itself; min() while it is awake.
  Context::Clock::time_point wake_at_ = Context::Clock::time_point::min();
  Queue queue_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_ = 0;
};

}  // namespace

namespace context_detail {

struct Node : std::enable_shared_from_this<Node> {
  std::shared_ptr<Node> parent;
  // Nearest node (this or an ancestor) that can be cancelled; null when the
  // context can never end.
  Node* canceller = nullptr;

  const void* key = nullptr;
  std::shared_ptr<const void> value;

  std::optional<Context::Clock::time_point> deadline;

  std::atomic<bool> done{false};
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err, cause;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 0;
  uint64_t running_id = 0;
  std::thread::id running_thread;
  std::condition_variable callback_done;

  // Links to the parent's cancellation and to the deadline timer, undone
  // when this node ends first.
  AfterFuncHandle parent_link;
  // Set after the node is linked, while a parent's cancel may already run.
  std::atomic<uint64_t> timer_id{0};

  // A context dropped before its deadline takes its timer entry along, so
  // abandoned long deadlines do not pile up in the timer thread.
  ~Node() {
    if (uint64_t t = timer_id.load()) DeadlineTimers::Get().Cancel(t);
  }

  void Cancel(const Error& e, std::optional<Error> c) {
    {
      std::lock_guard g(mu);
      if (done.load(std::memory_order_relaxed)) return;
      err = e;
      cause = c ? std::move(c) : e;
      done.store(true, std::memory_order_release);
      cv.notify_all();
    }
    if (uint64_t t = timer_id.exchange(0)) DeadlineTimers::Get().Cancel(t);
    // Callbacks leave the map one at a time, so that a Stop() always finds
    // its callback either still registered (and removes it) or running (and
    // waits), never taken but not yet started. No new ones arrive: done is set.
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard g(mu);
        auto it = callbacks.begin();
        if (it == callbacks.end()) break;
        running_id = it->first;
        running_thread = std::this_thread::get_id();
        fn = std::move(it->second);
        callbacks.erase(it);
      }
      fn();
      fn = nullptr;  // its captures go before Stop() may return
      {
        std::lock_guard g(mu);
        running_id = 0;
        callback_done.notify_all();
      }
    }
    // Done with the parent: drop the registration so a long-lived parent does
    // not collect one callback per finished child.
    AfterFuncHandle link;
    {
      std::lock_guard g(mu);
      link = std::move(parent_link);
    }
    link.Stop();
  }
};

size_t RegisteredCallbacks(const Context& ctx) {
  Node* c = ctx.node_->canceller;
  if (c == nullptr) return 0;
  std::lock_guard g(c->mu);
  return c->callbacks.size();
}

size_t PendingDeadlines() { return DeadlineTimers::Get().Pending(); }

}  // namespace context_detail

using context_detail::Node;

AfterFuncHandle::AfterFuncHandle(AfterFuncHandle&& o) noexcept : node_(std::move(o.node_)), id_(o.id_) { o.id_ = 0; }

AfterFuncHandle& AfterFuncHandle::operator=(AfterFuncHandle&& o) noexcept {
  if (this != &o) {
    Stop();
    node_ = std::move(o.node_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

AfterFuncHandle::~AfterFuncHandle() { Stop(); }

void AfterFuncHandle::Release() {
  node_.reset();
  id_ = 0;
}

bool AfterFuncHandle::Stop() {
  auto n = node_.lock();
  uint64_t id = id_;
  node_.reset();
  id_ = 0;
  if (!n || id == 0) return false;
  std::function<void()> removed;  // destroyed after the lock is released
  std::unique_lock lk(n->mu);
  if (auto it = n->callbacks.find(id); it != n->callbacks.end()) {
    removed = std::move(it->second);
    n->callbacks.erase(it);
    return true;
  }
  if (n->running_thread != std::this_thread::get_id())
    n->callback_done.wait(lk, [&] { return n->running_id != id; });
  return false;
}

Context::Context() : node_(Background().node_) {}

Context Context::Background() {
  static const Context bg(std::make_shared<Node>());
  return bg;
}

namespace {

std::pair<Context, CancelFunc> MakeCancelable(const Context& parent, std::shared_ptr<Node> parent_node,
                                              std::optional<Context::Clock::time_point> deadline,
                                              auto make_context, auto make_cancel) {
  auto n = std::make_shared<Node>();
  n->parent = parent_node;
  n->canceller = n.get();
  n->deadline = deadline;
  if (parent_node->canceller) {
    auto pd = parent.Deadline();
    if (pd && (!n->deadline || *pd < *n->deadline)) n->deadline = pd;
    std::weak_ptr<Node> weak = n;
    Node* pc = parent_node->canceller;
    auto link = parent.AfterFunc([weak, pc] {
      if (auto c = weak.lock()) c->Cancel(*pc->err, pc->cause);
    });
    std::lock_guard g(n->mu);
    if (!n->done) n->parent_link = std::move(link);
  }
  if (deadline && !n->done) {
    if (*deadline <= Context::Clock::now()) {
      n->Cancel(DeadlineExceeded(), std::nullopt);
    } else {
      std::weak_ptr<Node> weak = n;
      n->timer_id = DeadlineTimers::Get().Schedule(*deadline, [weak] {
        if (auto c = weak.lock()) c->Cancel(DeadlineExceeded(), std::nullopt);
      });
      // A parent's cancel that ran meanwhile found no timer to remove.
      if (n->done.load()) {
        if (uint64_t t = n->timer_id.exchange(0)) DeadlineTimers::Get().Cancel(t);
      }
    }
  }
  return {make_context(n), make_cancel(n)};
}

}  // namespace

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  std::optional<Clock::time_point> d;
  if (deadline != Clock::time_point::max()) d = deadline;
  return MakeCancelable(
      parent, parent.node_, d, [](std::shared_ptr<Node> n) { return Context(std::move(n)); },
      [](std::shared_ptr<Node> n) { return CancelFunc(std::move(n)); });
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto n = std::make_shared<Node>();
  n->parent = parent.node_;
  n->canceller = parent.node_->canceller;
  n->key = key;
  n->value = std::move(value);
  return Context(std::move(n));
}

Context Context::WithoutCancel(const Context& parent) {
  auto n = std::make_shared<Node>();
  n->parent = parent.node_;
  n->canceller = nullptr;
  return Context(std::move(n));
}

bool Context::Done() const {
  const Node* c = node_->canceller;
  return c != nullptr && c->done.load(std::memory_order_acquire);
}

std::optional<Error> Context::Err() const {
  Node* c = node_->canceller;
  if (c == nullptr || !c->done.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard g(c->mu);
  return c->err;
}

std::optional<Error> Context::Cause() const {
  Node* c = node_->canceller;
  if (c == nullptr || !c->done.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard g(c->mu);
  return c->cause;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  const Node* c = node_->canceller;
  if (c == nullptr) return std::nullopt;
  return c->deadline;
}

std::shared_ptr<const void> Context::RawValue(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get())
    if (n->key == key) return n->value;
  return nullptr;
}

void Context::Wait() const {
  Node* c = node_->canceller;
  if (c == nullptr) {
    // Never ends: block for good, as a wait on such a context would.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
  }
  std::unique_lock lk(c->mu);
  c->cv.wait(lk, [&] { return c->done.load(); });
}

bool Context::WaitUntil(Clock::time_point t) const {
  Node* c = node_->canceller;
  if (c == nullptr) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lk(c->mu);
  return c->cv.wait_until(lk, t, [&] { return c->done.load(); });
}

AfterFuncHandle Context::AfterFunc(std::function<void()> fn) const {
  Node* c = node_->canceller;
  if (c == nullptr) return {};
  {
    std::lock_guard g(c->mu);
    if (!c->done.load()) {
      uint64_t id = ++c->next_id;
      c->callbacks.emplace(id, std::move(fn));
      // Held weakly by the canceller itself: a handle taken through a
      // short-lived derived context must still be able to unregister.
      return AfterFuncHandle(c->weak_from_this(), id);
    }
  }
  fn();
  return {};
}

void CancelFunc::operator()(std::optional<Error> cause) const {
  if (node_) node_->Cancel(Canceled(), std::move(cause));
}

}  // namespace tessary
