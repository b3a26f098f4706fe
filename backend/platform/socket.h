// Loopback TCP for the node's own servers: a listener on 127.0.0.1, reads
// with a deadline, the orderly close that lets a client read the whole
// answer, and one watch over many connections whose peers may hang up
// while their requests run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "backend/pkg/errors/errors.h"
#include "backend/platform/root.h"

namespace tessary::platform {

struct Listener {
  Fd fd;
  uint16_t port = 0;
};
// Listens on 127.0.0.1 at a port the system picks.
Result<Listener> ListenLoopback(int backlog);

// The next connection of a listener (close-on-exec, Nagle off). Errors keep
// their errno: EAGAIN, EMFILE and the like are for the caller to weigh.
Result<Fd> Accept(const Fd& listener);

// Waits until the socket has data (or its end) and reads once: the count,
// 0 at the end. With a deadline the wait fails with ETIMEDOUT once it has
// passed.
Result<size_t> ReceiveSome(int fd, std::span<char> buf,
                           std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Ends this side of the connection, then reads and drops what the peer
// still sends until it closes or `wait` has passed, so that a client reads
// the whole answer rather than a reset.
void ShutdownAndDrain(int fd, std::chrono::milliseconds wait);

// One thread watching many sockets for their peer going away: a close, a
// reset or an error calls the socket's `gone` once, on the watch's thread;
// input that arrives meanwhile is read and dropped. Safe from any thread.
class HangupWatch {
 public:
  static Result<std::unique_ptr<HangupWatch>> Start();
  ~HangupWatch();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // Watches `fd` until Remove; `gone` must not block.
  Status Add(int fd, std::function<void()> gone);
  // Once it returns, `gone` of `fd` is neither running nor called again.
  void Remove(int fd);

 private:
  struct Entry {
    std::function<void()> gone;
    uint32_t generation = 0;  // tells a stale event of a reused descriptor
    bool firing = false;
  };
  HangupWatch(Fd epoll, Fd wake);
  void Loop();
  // Reads and drops what is there; true when the peer has gone.
  static bool DrainGone(int fd);

  const Fd epoll_;
  const Fd wake_;
  std::mutex mu_;  // guards entries_
  std::condition_variable settled_;
  std::map<int, Entry> entries_;
  uint32_t next_generation_ = 0;
  std::thread thread_;
};

}  // namespace tessary::platform
