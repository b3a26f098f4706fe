// The gate's sockets: the loopback listener, the accept thread, the
// workers that serve the connections (kept between them, so a request
// starts no thread), the one watch on peers that go away while their
// handler runs, and the close when the node's context ends.
#include "backend/cmd/tessary-node/gate/gate.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <span>
#include <vector>
#include <cerrno>
#include <exception>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "backend/internal/gate/protocol.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/platform/io.h"
#include "backend/platform/socket.h"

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
    platform::Fd fd;
    Clock::time_point accepted;
    bool admitted = false;  // under mu
    bool evicted = false;   // under mu: shut down before its head, no longer counted
    bool done = false;      // under mu; after it the fd may be closed
  };

  class Stream;

  GateOptions opts;
  GateRoutes routes;
  std::string address;
  uint16_t port = 0;
  Context ctx;
  CancelFunc cancel;
  platform::Fd listen_fd;
  platform::Fd wake_fd;
  std::unique_ptr<platform::HangupWatch> watch;  // null: requests run unwatched
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> refused{0};

  mutable std::mutex mu;
  std::condition_variable work;             // a connection waits, or stopping
  bool stopping = false;                   // under mu
  std::list<std::unique_ptr<Conn>> conns;  // under mu
  std::deque<std::pair<Conn*, Clock::time_point>> waiting;  // under mu: accepted, not yet served
  size_t unadmitted = 0;                   // under mu
  size_t idle = 0;                         // under mu: workers waiting for a connection
  std::vector<std::thread> workers;        // under mu; joined at the end

  std::thread acceptor;
  AfterFuncHandle on_done;

  // Closes the listener and every connection; safe to call many times.
  void Stop() {
    closed.store(true);
    {
      std::lock_guard lk(mu);
      if (stopping) return;
      stopping = true;
      for (auto& c : conns) {
        if (!c->done) ::shutdown(c->fd.get(), SHUT_RDWR);
      }
    }
    work.notify_all();
    Poke(wake_fd.get());
  }

  void Admit(Conn& c) {
    std::lock_guard lk(mu);
    if (c.admitted || c.evicted) return;
    c.admitted = true;
    --unadmitted;
  }

  // Under mu: ends a connection that has not shown the secret; its worker
  // sees the end of the stream and finishes it.
  void Evict(Conn& c) {
    c.evicted = true;
    --unadmitted;
    refused.fetch_add(1);
    ::shutdown(c.fd.get(), SHUT_RDWR);
  }

  // Under mu: once crowded, evicts every connection without the secret
  // whose short head time has passed. Gives how long until the next one's
  // does (-1: none to watch).
  int SweepCrowded() {
    if (unadmitted < opts.crowded_unadmitted) return -1;
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto& c : conns) {
      if (c->admitted || c->evicted || c->done) continue;
      const auto until = c->accepted + opts.crowded_head_timeout;
      if (until <= now) {
        Evict(*c);
      } else {
        next = std::min(next, until);
      }
    }
    if (next == Clock::time_point::max() || unadmitted < opts.crowded_unadmitted) return -1;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 1, 60'000));
  }

  // Drops the records of finished connections.
  void Reap() {
    std::lock_guard lk(mu);
    conns.remove_if([](const std::unique_ptr<Conn>& c) { return c->done; });
  }

  void AcceptLoop();
  void Take(platform::Fd fd);
  // A worker: serves waiting connections one after another until the gate
  // stops. Workers are kept, so a request starts no thread.
  void Work();
  void Serve(Conn& c, Clock::time_point accepted);
};

// A connection's socket as the exchange reads and writes it.
class LoopbackGate::Impl::Stream : public GateStream {
 public:
  Stream(Impl& g, Conn& c) : g_(g), c_(c) {}

  Result<size_t> Read(char* buf, size_t n, std::optional<Clock::time_point> deadline) override {
    auto got = platform::ReceiveSome(c_.fd.get(), std::span(buf, n), deadline);
    if (!got) {
      const auto* e = got.error().As<SystemError>();
      if (e != nullptr && e->code == ETIMEDOUT) return Fail("the request did not arrive in time");
    }
    return got;
  }

  Status Write(std::string_view bytes) override {
    if (auto sent = platform::SendAll(c_.fd.get(), bytes); !sent) {
      CancelCurrent();
      return sent;
    }
    return {};
  }

  void Admitted() override { g_.Admit(c_); }

  void Watching(const Context& ctx, const std::function<void(const Context&)>& fn) override {
    auto [rctx, cancel] = Context::WithCancel(ctx);
    {
      std::lock_guard lk(mu_);
      current_ = cancel;
    }
    const bool watched = g_.watch != nullptr && g_.watch->Add(c_.fd.get(), cancel);
    fn(rctx);
    if (watched) g_.watch->Remove(c_.fd.get());
    std::lock_guard lk(mu_);
    current_ = CancelFunc();
  }

 private:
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
    int wait_ms;
    {
      std::lock_guard lk(mu);
      wait_ms = SweepCrowded();
    }
    pollfd p[2] = {{listen_fd.get(), POLLIN, 0}, {wake_fd.get(), POLLIN, 0}};
    int r = ::poll(p, 2, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents != 0) {
      uint64_t v;
      (void)::read(wake_fd.get(), &v, sizeof v);
      Reap();
      std::lock_guard lk(mu);
      if (stopping) break;
    }
    if ((p[0].revents & POLLIN) == 0) continue;
    auto fd = platform::Accept(listen_fd);
    if (!fd) {
      const auto* e = fd.error().As<SystemError>();
      const int code = e != nullptr ? e->code : 0;
      if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
        // Out of descriptors for now: wait a little instead of spinning.
        pollfd w{wake_fd.get(), POLLIN, 0};
        (void)::poll(&w, 1, 100);
      }
      continue;
    }
    Take(std::move(*fd));
  }
  listen_fd.reset();
}

void LoopbackGate::Impl::Take(platform::Fd fd) {
  const auto accepted = Clock::now();
  std::unique_lock lk(mu);
  if (stopping) return;
  if (unadmitted >= opts.max_unadmitted) {
    // The newcomer may be the real call: the one that waited longest goes.
    auto oldest = std::find_if(conns.begin(), conns.end(), [](const std::unique_ptr<Conn>& c) {
      return !c->admitted && !c->evicted && !c->done;
    });
    if (oldest == conns.end()) {
      refused.fetch_add(1);
      return;
    }
    Evict(**oldest);
  }
  if (idle == 0) {
    try {
      workers.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      if (workers.empty()) {
        refused.fetch_add(1);
        return;
      }
      // The workers there are take it in turn.
    }
  }
  auto c = std::make_unique<Conn>();
  c->fd = std::move(fd);
  c->accepted = accepted;
  waiting.emplace_back(c.get(), accepted);
  ++unadmitted;
  conns.push_back(std::move(c));
  lk.unlock();
  work.notify_one();
}

void LoopbackGate::Impl::Work() {
  std::unique_lock lk(mu);
  for (;;) {
    ++idle;
    work.wait(lk, [&] { return stopping || !waiting.empty(); });
    --idle;
    if (waiting.empty()) return;  // stopping
    auto [c, accepted] = waiting.front();
    waiting.pop_front();
    lk.unlock();
    Serve(*c, accepted);
    lk.lock();
  }
}

void LoopbackGate::Impl::Serve(Conn& c, Clock::time_point accepted) {
  try {
    Stream stream(*this, c);
    ServeGateExchange(ctx, stream, routes, opts, accepted + opts.head_timeout);
  } catch (const std::exception&) {
    // Out of memory: this connection closes, the gate goes on.
  }
  if (!ctx.Done()) platform::ShutdownAndDrain(c.fd.get(), opts.linger);
  {
    std::lock_guard lk(mu);
    c.done = true;
    if (!c.admitted && !c.evicted) --unadmitted;
    c.fd.reset();
  }
  Poke(wake_fd.get());
}

LoopbackGate::LoopbackGate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackGate::~LoopbackGate() {
  impl_->cancel();
  impl_->Stop();
  impl_->on_done.Stop();
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(impl_->mu);
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.join();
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
  auto listener = platform::ListenLoopback(kBacklog);
  if (!listener) return Fail(listener.error());
  impl->listen_fd = std::move(listener->fd);
  impl->port = listener->port;
  impl->wake_fd.reset(::eventfd(0, EFD_CLOEXEC));
  if (!impl->wake_fd) return Fail(SysError("eventfd"));
  // Without the watch a request whose client went away runs to its end.
  if (auto watch = platform::HangupWatch::Start()) impl->watch = std::move(*watch);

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
