// Loopback TCP on Linux: poll for deadlines, epoll for the hang-up watch.
#include "backend/platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tessary::platform {

namespace {

using Clock = std::chrono::steady_clock;

Error Sys(std::string_view op, int code = errno) { return PathError(op, "", code); }

// Milliseconds left until `deadline` for poll(2), rounded up; 0 when past.
int RemainingMs(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

// The epoll key of the wake descriptor; sockets use {generation, fd}.
constexpr uint64_t kWakeKey = ~uint64_t{0};

void Poke(int fd) {
  uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<Listener> ListenLoopback(int backlog) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Sys("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  // Loopback only, whatever the machine's other addresses.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fail(Sys("bind"));
  if (::listen(fd.get(), backlog) != 0) return Fail(Sys("listen"));
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return Fail(Sys("getsockname"));
  return Listener{std::move(fd), ntohs(addr.sin_port)};
}

Result<Fd> Accept(const Fd& listener) {
  int fd;
  do fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Sys("accept"));
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Fd(fd);
}

Result<size_t> ReceiveSome(int fd, std::span<char> buf, std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int timeout = deadline ? RemainingMs(*deadline) : -1;
    if (deadline && timeout == 0) return Fail(Sys("recv", ETIMEDOUT));
    int r = ::poll(&p, 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Sys("poll"));
    }
    if (r == 0) continue;  // the deadline is checked again above
    ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR || errno == EAGAIN) continue;
    return Fail(Sys("recv"));
  }
}

void ShutdownAndDrain(int fd, std::chrono::milliseconds wait) {
  if (::shutdown(fd, SHUT_WR) != 0) return;
  const auto until = Clock::now() + wait;
  char scratch[4096];
  for (;;) {
    int timeout = RemainingMs(until);
    if (timeout == 0) return;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

Result<std::unique_ptr<HangupWatch>> HangupWatch::Start() {
  Fd ep(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep) return Fail(Sys("epoll_create1"));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(Sys("eventfd"));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) return Fail(Sys("epoll_ctl"));
  std::unique_ptr<HangupWatch> w(new HangupWatch(std::move(ep), std::move(wake)));
  try {
    w->thread_ = std::thread([p = w.get()] { p->Loop(); });
  } catch (const std::system_error& e) {
    return Fail(Sys("thread", e.code().value()));
  }
  return w;
}

HangupWatch::HangupWatch(Fd epoll, Fd wake) : epoll_(std::move(epoll)), wake_(std::move(wake)) {}

HangupWatch::~HangupWatch() {
  Poke(wake_.get());
  if (thread_.joinable()) thread_.join();
}

Status HangupWatch::Add(int fd, std::function<void()> gone) {
  std::lock_guard g(mu_);
  const uint32_t generation = ++next_generation_;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.u64 = uint64_t{generation} << 32 | static_cast<uint32_t>(fd);
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return Fail(Sys("epoll_ctl"));
  entries_[fd] = Entry{std::move(gone), generation, false};
  return {};
}

void HangupWatch::Remove(int fd) {
  std::unique_lock lk(mu_);
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  settled_.wait(lk, [&] {
    auto it = entries_.find(fd);
    return it == entries_.end() || !it->second.firing;
  });
  entries_.erase(fd);
}

bool HangupWatch::DrainGone(int fd) {
  char scratch[4096];
  for (;;) {
    ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN;
  }
}

void HangupWatch::Loop() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epoll_.get(), events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == kWakeKey) return;
      const int fd = static_cast<int>(static_cast<uint32_t>(key));
      const auto generation = static_cast<uint32_t>(key >> 32);
      std::function<void()> gone;
      {
        // Drained and fired under the lock that Remove takes, so neither
        // touches a descriptor its owner has removed (and perhaps reused).
        std::lock_guard g(mu_);
        auto it = entries_.find(fd);
        if (it == entries_.end() || it->second.generation != generation || it->second.firing || !it->second.gone)
          continue;
        const bool hung_up = (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        if (!hung_up && !DrainGone(fd)) continue;
        // Once: the socket leaves the set before its callback runs.
        (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
        it->second.firing = true;
        gone = std::move(it->second.gone);
      }
      gone();
      {
        std::lock_guard g(mu_);
        if (auto it = entries_.find(fd); it != entries_.end()) it->second.firing = false;
      }
      settled_.notify_all();
    }
  }
}

}  // namespace tessary::platform
