// The program's network thread: one io_context that every connection and
// server of the process runs on. Code on other threads hands work to it and
// waits for the result (see websocket.h for the blocking facade).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace tessary::wsconn {

class IoThread {
 public:
  // The process-wide network thread, started on first use and never stopped
  // (so it is safe to use from any thread until the process exits).
  static IoThread& Default();

  boost::asio::io_context& Io() { return io_; }
  bool InThread() const { return std::this_thread::get_id() == id_.load(); }

  // Runs `fn` on the network thread and waits for its result; runs it inline
  // when called on that thread.
  template <class F>
  auto Call(F&& fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (InThread()) return fn();
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // The notify happens under the lock, so this frame outlives it.
    auto finish = [&] {
      std::lock_guard g(mu);
      done = true;
      cv.notify_one();
    };
    auto wait = [&] {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return done; });
    };
    if constexpr (std::is_void_v<R>) {
      boost::asio::post(io_, [&] {
        fn();
        finish();
      });
      wait();
    } else {
      std::optional<R> out;
      boost::asio::post(io_, [&] {
        out.emplace(fn());
        finish();
      });
      wait();
      return std::move(*out);
    }
  }

 private:
  IoThread();
  boost::asio::io_context io_{1};
  std::atomic<std::thread::id> id_{};
};

}  // namespace tessary::wsconn
