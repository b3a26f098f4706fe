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

Error sysError(std::string_view op) { return SystemError{std::string(op), "", errno}.ToError(); }

void poke(int fd) {
  uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Milliseconds left until `deadline` for poll(2), rounded up; 0 when past.
int remainingMs(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

}  // namespace

Result<std::string> newGateSecret() {
  unsigned char bytes[gp::kSecretLength];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("getrandom"));
    }
    got += static_cast<size_t>(n);
  }
  std::string secret(gp::kSecretLength, '\0');
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = gp::kSecretAlphabet[bytes[i] & 31];
  return secret;
}

struct gate::Impl {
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
  int listenFd = -1;
  int wakeFd = -1;
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> refused{0};

  mutable std::mutex mu;
  bool stopping = false;              // under mu
  std::list<std::unique_ptr<Conn>> conns;  // under mu
  size_t unadmitted = 0;              // under mu

  std::thread acceptor;
  AfterFuncHandle onDone;

  ~Impl() {
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // Closes the listener and every connection; safe to call many times.
  void stop() {
    closed.store(true);
    {
      std::lock_guard lk(mu);
      if (stopping) return;
      stopping = true;
      for (auto& c : conns) {
        if (!c->done) ::shutdown(c->fd, SHUT_RDWR);
      }
    }
    poke(wakeFd);
  }

  void admit(Conn& c) {
    std::lock_guard lk(mu);
    if (c.admitted) return;
    c.admitted = true;
    --unadmitted;
  }

  // Joins the threads of finished connections.
  void reap() {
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

  void acceptLoop();
  void take(int fd);
  void serve(Conn& c, Clock::time_point accepted);
  void linger(int fd);
};

// A connection's socket as the exchange reads and writes it.
class gate::Impl::Stream : public GateStream {
 public:
  Stream(Impl& g, Conn& c) : g_(g), c_(c) {}

  Result<size_t> read(char* buf, size_t n, std::optional<Clock::time_point> deadline) override {
    for (;;) {
      pollfd p{c_.fd, POLLIN, 0};
      int timeout = deadline ? remainingMs(*deadline) : -1;
      if (deadline && timeout == 0) return Fail("the request did not arrive in time");
      int r = ::poll(&p, 1, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(sysError("poll"));
      }
      if (r == 0) continue;  // the deadline is checked again above
      ssize_t got = ::recv(c_.fd, buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(sysError("recv"));
    }
  }

  Status write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::send(c_.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        Error e = sysError("send");
        cancelCurrent();
        return Fail(e);
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  void admitted() override { g_.admit(c_); }

  void watching(const Context& ctx, const std::function<void(const Context&)>& fn) override {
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
      watcher = std::thread([fd = c_.fd, wake, cancel] { watch(fd, wake, cancel); });
    } catch (const std::system_error&) {
    }
    fn(rctx);
    poke(wake);
    if (watcher.joinable()) watcher.join();
    ::close(wake);
    std::lock_guard lk(mu_);
    current_ = CancelFunc();
  }

 private:
  // Waits for the peer to close (or break) its side, discarding what it
  // sends meanwhile, until `wake` is poked.
  static void watch(int fd, int wake, const CancelFunc& cancel) {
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

  void cancelCurrent() {
    std::lock_guard lk(mu_);
    current_();
  }

  Impl& g_;
  Conn& c_;
  std::mutex mu_;
  CancelFunc current_;
};

void gate::Impl::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents != 0) {
      uint64_t v;
      (void)::read(wakeFd, &v, sizeof v);
      reap();
      std::lock_guard lk(mu);
      if (stopping) break;
    }
    if ((p[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors for now: wait a little instead of spinning.
        pollfd w{wakeFd, POLLIN, 0};
        (void)::poll(&w, 1, 100);
      }
      continue;
    }
    take(fd);
  }
  ::close(listenFd);
  listenFd = -1;
}

void gate::Impl::take(int fd) {
  const auto accepted = Clock::now();
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::lock_guard lk(mu);
  if (stopping || unadmitted >= opts.maxUnadmitted) {
    refused.fetch_add(1);
    ::close(fd);
    return;
  }
  auto c = std::make_unique<Conn>();
  c->fd = fd;
  Conn* raw = c.get();
  try {
    raw->thread = std::thread([this, raw, accepted] { serve(*raw, accepted); });
  } catch (const std::system_error&) {
    refused.fetch_add(1);
    ::close(fd);
    return;
  }
  ++unadmitted;
  conns.push_back(std::move(c));
}

void gate::Impl::linger(int fd) {
  if (::shutdown(fd, SHUT_WR) != 0) return;
  const auto until = Clock::now() + opts.linger;
  char scratch[4096];
  for (;;) {
    int timeout = remainingMs(until);
    if (timeout == 0) return;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

void gate::Impl::serve(Conn& c, Clock::time_point accepted) {
  try {
    Stream stream(*this, c);
    serveGateExchange(ctx, stream, routes, opts, accepted + opts.headTimeout);
  } catch (const std::exception&) {
    // Out of memory or threads: this connection closes, the gate goes on.
  }
  if (!ctx.Done()) linger(c.fd);
  {
    std::lock_guard lk(mu);
    c.done = true;
    if (!c.admitted) --unadmitted;
  }
  ::close(c.fd);
  poke(wakeFd);
}

gate::gate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

gate::~gate() {
  impl_->cancel();
  impl_->stop();
  impl_->onDone.Stop();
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

std::string gate::url() { return impl_->closed.load() ? std::string() : impl_->address; }

uint16_t gate::port() const { return impl_->port; }

size_t gate::openConnections() const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  for (const auto& c : impl_->conns) n += c->done ? 0 : 1;
  return n;
}

uint64_t gate::refusedConnections() const { return impl_->refused.load(); }

Result<std::unique_ptr<gate>> openGate(const Context& ctx, CloudRunFunc run, RuntimeManager& runtime,
                                       GateOptions opts) {
  auto impl = std::make_unique<gate::Impl>();
  impl->opts = opts;
  impl->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listenFd < 0) return Fail(sysError("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  // Loopback only, whatever the machine's other addresses.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fail(sysError("bind"));
  if (::listen(impl->listenFd, kBacklog) != 0) return Fail(sysError("listen"));
  socklen_t len = sizeof addr;
  if (::getsockname(impl->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return Fail(sysError("getsockname"));
  impl->port = ntohs(addr.sin_port);
  impl->wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->wakeFd < 0) return Fail(sysError("eventfd"));

  auto secret = newGateSecret();
  if (!secret) return Fail(secret.error());
  impl->address = StrCat("http://", gp::kListenHost, ":", impl->port, "/", *secret);
  impl->routes = GateRoutes{std::move(*secret), std::move(run), &runtime};

  auto [gctx, cancel] = Context::WithCancel(ctx);
  impl->ctx = gctx;
  impl->cancel = cancel;
  gate::Impl* raw = impl.get();
  try {
    impl->acceptor = std::thread([raw] { raw->acceptLoop(); });
  } catch (const std::system_error& e) {
    return Fail(StrCat("gate: ", e.what()));
  }
  std::unique_ptr<gate> g(new gate(std::move(impl)));
  raw->onDone = raw->ctx.AfterFunc([raw] { raw->stop(); });
  return g;
}

}  // namespace tessary::node
