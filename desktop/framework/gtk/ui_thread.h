// The UI thread of the GTK backend: the thread that made it (the program's
// main thread), whose GLib main context runs the loop. Only it touches GTK
// or WebKit; other threads hand it work.
//
// Post queues work from any thread; the work runs in order on the loop.
// Call runs a function there and waits for its result: at once when the
// caller is the UI thread, nullopt when the work cannot run (the loop has
// stopped, or stops before the work's turn comes, so no caller waits on a
// loop that will never run it). Stop, on the UI thread, drops what is queued
// and refuses what comes after: work dropped so is destroyed without running,
// on the UI thread for queued work and on the posting thread afterwards.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>

#include "desktop/framework/core/pool.h"

namespace tessary::desktop::framework::gtk {

class UiThread : public std::enable_shared_from_this<UiThread> {
 public:
  using Work = std::move_only_function<void()>;

  // On the thread that runs the loop.
  static std::shared_ptr<UiThread> Create();

  bool IsCurrent() const { return std::this_thread::get_id() == id_; }
  // Stops the program with a message when the caller is not the UI thread:
  // GTK and WebKit are touched from it alone.
  void Assert(std::string_view what) const;

  void Post(Work work);

  template <class F>
  auto Call(F f) -> std::optional<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    if (IsCurrent()) return f();
    auto [tx, rx] = MakeOneShot<T>();
    Post([f = std::move(f), tx = std::move(tx)]() mutable { tx.Send(f()); });
    return rx.Wait();
  }

  void Stop();
  bool Stopped() const;

 private:
  UiThread() : id_(std::this_thread::get_id()) {}
  static int Drain(void* self);

  const std::thread::id id_;
  mutable std::mutex mu_;  // guards the three below
  std::deque<Work> queue_;
  bool scheduled_ = false;
  bool stopped_ = false;
};

}  // namespace tessary::desktop::framework::gtk
