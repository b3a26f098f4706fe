// The gate's sockets: the loopback listener, the accept thread, one thread
// a connection, the watch on a peer that goes away while its handler runs,
// and the close when the node's context ends.
#include "backend/cmd/tessary-node/gate/gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "backend/internal/gate/protocol.h"
#include "backend/pkg/errors/strcat.h"

namespace tessary::node {

namespace {

// The shared constants (the class `gate` hides the namespace of that name).
namespace gp = ::tessary::gate;

using Clock = Context::Clock;

constexpr int kBacklog = 128;

Error SysError(std::string_view op) { return SystemError{std::string(op), "", errno}.ToError(); }

void Poke(int fd) {
  uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Milliseconds left until `deadline` for poll(2), rounded up; 0 when past.
int RemainingMs(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

}  // namespace

Result<std::string> NewGateSecret() {
  unsigned char bytes[gp::kSecretLength];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("getrandom"));
    }
    got += static_cast<size_t>(n);
  }
  std::string secret(gp::kSecretLength, '\0');
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = gp::kSecretAlphabet[bytes[i] & 31];
  return secret;
}

struct LoopbackGate::Impl {
  struct Conn {
    int fd = -1;
    bool admitted = false;  // under mu
    bool done = false;      // under mu; after it the fd may be closed
    std::thread thread;
  };

  class Stream;

  GateOptions opts;
  GateRoutes routes;
  std::string address;
  uint16_t port = 0;
  Context ctx;
  CancelFunc cancel;
  int listen_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> refused{0};

  mutable std::mutex mu;
  bool stopping = false;              // under mu
  std::list<std::unique_ptr<Conn>> conns;  // under mu
  size_t unadmitted = 0;              // under mu

  std::thread acceptor;
  AfterFuncHandle on_done;

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Closes the listener and every connection; safe to call many times.
  void Stop() {
    closed.store(true);
    {
      std::lock_guard lk(mu);
      if (stopping) return;
      stopping = true;
      for (auto& c : conns) {
        if (!c->done) ::shutdown(c->fd, SHUT_RDWR);
      }
    }
    Poke(wake_fd);
  }

  void Admit(Conn& c) {
    std::lock_guard lk(mu);
    if (c.admitted) return;
    c.admitted = true;
    --unadmitted;
  }

  // Joins the threads of finished connections.
  void Reap() {
    std::list<std::unique_ptr<Conn>> finished;
    {
      std::lock_guard lk(mu);
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->done) {
          finished.push_back(std::move(*it));
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : finished) {
      if (c->thread.joinable()) c->thread.join();
    }
  }

  void AcceptLoop();
  void Take(int fd);
  void Serve(Conn& c, Clock::time_point accepted);
  void Linger(int fd);
};

// A connection's socket as the exchange reads and writes it.
class LoopbackGate::Impl::Stream : public GateStream {
 public:
  Stream(Impl& g, Conn& c) : g_(g), c_(c) {}

  Result<size_t> Read(char* buf, size_t n, std::optional<Clock::time_point> deadline) override {
    for (;;) {
      pollfd p{c_.fd, POLLIN, 0};
      int timeout = deadline ? RemainingMs(*deadline) : -1;
      if (deadline && timeout == 0) return Fail("the request did not arrive in time");
      int r = ::poll(&p, 1, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("poll"));
      }
      if (r == 0) continue;  // the deadline is checked again above
      ssize_t got = ::recv(c_.fd, buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(SysError("recv"));
    }
  }

  Status Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::send(c_.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        Error e = SysError("send");
        CancelCurrent();
        return Fail(e);
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  void Admitted() override { g_.Admit(c_); }

  void Watching(const Context& ctx, const std::function<void(const Context&)>& fn) override {
    auto [rctx, cancel] = Context::WithCancel(ctx);
    int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
      fn(rctx);
      return;
    }
    {
      std::lock_guard lk(mu_);
      current_ = cancel;
    }
    std::thread watcher;
    try {
      watcher = std::thread([fd = c_.fd, wake, cancel] { Watch(fd, wake, cancel); });
    } catch (const std::system_error&) {
    }
    fn(rctx);
    Poke(wake);
    if (watcher.joinable()) watcher.join();
    ::close(wake);
    std::lock_guard lk(mu_);
    current_ = CancelFunc();
  }

 private:
  // Waits for the peer to close (or break) its side, discarding what it
  // sends meanwhile, until `wake` is poked.
  static void Watch(int fd, int wake, const CancelFunc& cancel) {
    char scratch[4096];
    for (;;) {
      pollfd p[2] = {{fd, POLLIN | POLLRDHUP, 0}, {wake, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      if ((p[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
        cancel();
        return;
      }
      if ((p[0].revents & POLLIN) != 0) {
        ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
          cancel();
          return;
        }
      }
    }
  }

  void CancelCurrent() {
    std::lock_guard lk(mu_);
    current_();
  }

  Impl& g_;
  Conn& c_;
  std::mutex mu_;
  CancelFunc current_;
};

void LoopbackGate::Impl::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents != 0) {
      uint64_t v;
      (void)::read(wake_fd, &v, sizeof v);
      Reap();
      std::lock_guard lk(mu);
      if (stopping) break;
    }
    if ((p[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors for now: wait a little instead of spinning.
        pollfd w{wake_fd, POLLIN, 0};
        (void)::poll(&w, 1, 100);
      }
      continue;
    }
    Take(fd);
  }
  ::close(listen_fd);
  listen_fd = -1;
}

void LoopbackGate::Impl::Take(int fd) {
  const auto accepted = Clock::now();
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::lock_guard lk(mu);
  if (stopping || unadmitted >= opts.max_unadmitted) {
    refused.fetch_add(1);
    ::close(fd);
    return;
  }
  auto c = std::make_unique<Conn>();
  c->fd = fd;
  Conn* raw = c.get();
  try {
    raw->thread = std::thread([this, raw, accepted] { Serve(*raw, accepted); });
  } catch (const std::system_error&) {
    refused.fetch_add(1);
    ::close(fd);
    return;
  }
  ++unadmitted;
  conns.push_back(std::move(c));
}

void LoopbackGate::Impl::Linger(int fd) {
  if (::shutdown(fd, SHUT_WR) != 0) return;
  const auto until = Clock::now() + opts.linger;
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

void LoopbackGate::Impl::Serve(Conn& c, Clock::time_point accepted) {
  try {
    Stream stream(*this, c);
    ServeGateExchange(ctx, stream, routes, opts, accepted + opts.head_timeout);
  } catch (const std::exception&) {
    // Out of memory or threads: this connection closes, the gate goes on.
  }
  if (!ctx.Done()) Linger(c.fd);
  {
    std::lock_guard lk(mu);
    c.done = true;
    if (!c.admitted) --unadmitted;
  }
  ::close(c.fd);
  Poke(wake_fd);
}

LoopbackGate::LoopbackGate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackGate::~LoopbackGate() {
  impl_->cancel();
  impl_->Stop();
  impl_->on_done.Stop();
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::list<std::unique_ptr<Impl::Conn>> left;
  {
    std::lock_guard lk(impl_->mu);
    left.swap(impl_->conns);
  }
  for (auto& c : left) {
    if (c->thread.joinable()) c->thread.join();
  }
}

std::string LoopbackGate::URL() { return impl_->closed.load() ? std::string() : impl_->address; }

uint16_t LoopbackGate::Port() const { return impl_->port; }

size_t LoopbackGate::OpenConnections() const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  for (const auto& c : impl_->conns) n += c->done ? 0 : 1;
  return n;
}

uint64_t LoopbackGate::RefusedConnections() const { return impl_->refused.load(); }

Result<std::unique_ptr<LoopbackGate>> OpenGate(const Context& ctx, CloudRunFunc run, RuntimeManager& runtime,
                                       GateOptions opts) {
  auto impl = std::make_unique<LoopbackGate::Impl>();
  impl->opts = opts;
  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return Fail(SysError("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  // Loopback only, whatever the machine's other addresses.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fail(SysError("bind"));
  if (::listen(impl->listen_fd, kBacklog) != 0) return Fail(SysError("listen"));
  socklen_t len = sizeof addr;
  if (::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return Fail(SysError("getsockname"));
  impl->port = ntohs(addr.sin_port);
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->wake_fd < 0) return Fail(SysError("eventfd"));

  auto secret = NewGateSecret();
  if (!secret) return Fail(secret.error());
  impl->address = StrCat("http://", gp::kListenHost, ":", impl->port, "/", *secret);
  impl->routes = GateRoutes{std::move(*secret), std::move(run), &runtime};

  auto [gctx, cancel] = Context::WithCancel(ctx);
  impl->ctx = gctx;
  impl->cancel = cancel;
  LoopbackGate::Impl* raw = impl.get();
  try {
    impl->acceptor = std::thread([raw] { raw->AcceptLoop(); });
  } catch (const std::system_error& e) {
    return Fail(StrCat("gate: ", e.what()));
  }
  std::unique_ptr<LoopbackGate> g(new LoopbackGate(std::move(impl)));
  raw->on_done = raw->ctx.AfterFunc([raw] { raw->Stop(); });
  return g;
}

}  // namespace tessary::node
