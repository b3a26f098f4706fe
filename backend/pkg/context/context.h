// Context: cancellation with a cause, a deadline and request-scoped values.
//
// A Context is a cheap handle onto a node of a tree. Cancelling a node
// cancels its whole subtree; a deadline cancels it with DeadlineExceeded().
// Values (the logger, for one) are looked up through the ancestors.
// WithoutCancel() keeps the values but is never cancelled. Every blocking
// wait in the backend takes a Context and returns when it is done.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "backend/pkg/errors/errors.h"

namespace tessary {

class Context;

namespace context_detail {
struct Node;
// How many callbacks wait on the context's canceller; for tests.
size_t RegisteredCallbacks(const Context& ctx);
// How many deadlines the timer thread still holds; for tests.
size_t PendingDeadlines();
}  // namespace context_detail

// The error of a context cancelled without a cause: "context canceled".
const Error& Canceled();
// The error of a context whose deadline passed: "context deadline exceeded".
const Error& DeadlineExceeded();

// Keeps a callback registered with Context::AfterFunc; destroying it (or
// Stop) unregisters the callback, waiting for it if it is running right now
// on another thread.
class AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  AfterFuncHandle(AfterFuncHandle&&) noexcept;
  AfterFuncHandle& operator=(AfterFuncHandle&&) noexcept;
  ~AfterFuncHandle();
  // True when the callback was removed before it ran.
  bool Stop();
  // Keeps the callback registered for the context's lifetime.
  void Release();

 private:
  friend class Context;
  AfterFuncHandle(std::weak_ptr<context_detail::Node> n, uint64_t id) : node_(std::move(n)), id_(id) {}
  std::weak_ptr<context_detail::Node> node_;
  uint64_t id_ = 0;
};

class CancelFunc;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no values. A default Context is the root.
  static Context Background();
  Context();

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
  static Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);
  // Same values as the parent, but never cancelled and without a deadline.
  static Context WithoutCancel(const Context& parent);

  bool Done() const;
  // Canceled() or DeadlineExceeded() once done, else nothing.
  std::optional<Error> Err() const;
  // The cause given to the cancel function (Err() when none was given).
  std::optional<Error> Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  // The value stored under `key` by this context or an ancestor.
  template <class T>
  std::shared_ptr<const T> Value(const void* key) const {
    return std::static_pointer_cast<const T>(RawValue(key));
  }

  // Blocks until the context is done; WaitFor/WaitUntil return true when it is.
  void Wait() const;
  bool WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }
  bool WaitUntil(Clock::time_point t) const;

  // Runs `fn` once when the context is done: on the cancelling thread, or at
  // once on this one when it already is. A context that can never be
  // cancelled never runs it.
  [[nodiscard]] AfterFuncHandle AfterFunc(std::function<void()> fn) const;

 private:
  friend class CancelFunc;
  friend size_t context_detail::RegisteredCallbacks(const Context& ctx);
  explicit Context(std::shared_ptr<context_detail::Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const void> RawValue(const void* key) const;
  std::shared_ptr<context_detail::Node> node_;
};

// Cancels its context (and every descendant) with an optional cause. Safe to
// call many times and from any thread; the first cause wins.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()(std::optional<Error> cause = std::nullopt) const;

 private:
  friend class Context;
  explicit CancelFunc(std::shared_ptr<context_detail::Node> n) : node_(std::move(n)) {}
  std::shared_ptr<context_detail::Node> node_;
};

}  // namespace tessary
