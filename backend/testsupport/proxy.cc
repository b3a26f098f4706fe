// The test proxies: plain POSIX sockets, one thread a client connection.
// After the request head (or the SOCKS5 handshake) they only pump bytes both
// ways until a side closes.
#include "backend/testsupport/proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <span>

#include "backend/pkg/errors/strcat.h"
#include "backend/platform/io.h"

namespace tessary::testsupport {
namespace {

constexpr size_t kMaxHead = 64 * 1024;

bool SendAll(int fd, std::string_view bytes) { return platform::SendAll(fd, bytes).has_value(); }

// Exactly `n` bytes, or false at the end of the input or on an error.
bool ReceiveExactly(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    auto got = platform::ReadSome(fd, std::span(p, n));
    if (!got || *got == 0) return false;
    p += *got;
    n -= *got;
  }
  return true;
}

int Dial(std::string host, const std::string& port) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

// Copies bytes both ways until either side ends.
void Pump(int a, int b) {
  char buf[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      auto n = platform::ReadSome(fds[i].fd, buf);
      if (!n || *n == 0) return;
      if (!SendAll(fds[1 - i].fd, std::string_view(buf, *n))) return;
    }
  }
}

// "host:port" split at its last colon.
std::pair<std::string, std::string> SplitHostPort(const std::string& hostport) {
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return {hostport, ""};
  return {hostport.substr(0, colon), hostport.substr(colon + 1)};
}

}  // namespace

struct TestProxy::Impl {
  Kind kind = Kind::kHttp;
  int listen_fd = -1;
  uint16_t port = 0;
  std::atomic<int> tunnels{0};
  std::jthread accepting;
  mutable std::mutex mu;
  bool stopping = false;
  std::vector<std::string> lines;
  std::vector<std::string> targets;
  struct Conn {
    int fd = -1;
    std::atomic<int> upstream{-1};
    std::atomic<bool> done{false};
    std::jthread thread;
    ~Conn() {
      if (thread.joinable()) thread.join();
      if (fd >= 0) ::close(fd);
    }
  };
  std::list<std::unique_ptr<Conn>> conns;

  void AcceptLoop() {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      std::list<std::unique_ptr<Conn>> finished;
      std::lock_guard g(mu);
      if (stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->done.load()) {
          finished.splice(finished.end(), conns, it++);
        } else {
          ++it;
        }
      }
      if (fd < 0) continue;
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      Conn* raw = c.get();
      c->thread = std::jthread([this, raw] {
        if (kind == Kind::kHttp) {
          ServeHttp(*raw);
        } else {
          ServeSocks5(*raw);
        }
        raw->done.store(true);
      });
      conns.push_back(std::move(c));
    }
  }

  // Dials the target for `c`; -1 when it cannot be reached.
  int Connect(Conn& c, const std::string& host, const std::string& port, bool tunnel) {
    if (tunnel) {
      std::lock_guard g(mu);
      targets.push_back(StrCat(host, ":", port));
    }
    int up = Dial(host, port);
    if (up < 0) return -1;
    std::lock_guard g(mu);
    c.upstream.store(up);
    if (stopping) ::shutdown(up, SHUT_RDWR);
    return up;
  }

  void Release(Conn& c, int up) {
    std::lock_guard g(mu);
    c.upstream.store(-1);
    ::close(up);
  }

  void ServeHttp(Conn& c) {
    std::string head;
    char buf[4096];
    size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      if (head.size() > kMaxHead) return;
      auto n = platform::ReadSome(c.fd, buf);
      if (!n || *n == 0) return;
      head.append(buf, *n);
    }
    std::string rest = head.substr(end + 4);
    head.resize(end + 2);
    std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard g(mu);
      lines.push_back(line);
    }
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1) return;
    std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                version = line.substr(sp2 + 1);
    std::string hostport, forward;
    const bool tunnel = method == "CONNECT";
    if (tunnel) {
      hostport = target;
    } else {
      constexpr std::string_view kHttp = "http://";
      if (target.compare(0, kHttp.size(), kHttp) != 0) return;
      auto slash = target.find('/', kHttp.size());
      hostport = target.substr(kHttp.size(), slash == std::string::npos ? std::string::npos : slash - kHttp.size());
      if (hostport.find(':') == std::string::npos) hostport += ":80";
      std::string path = slash == std::string::npos ? "/" : target.substr(slash);
      forward = StrCat(method, " ", path, " ", version, "\r\n");
      // Headers as they came, without the ones meant for the proxy.
      size_t pos = head.find("\r\n") + 2;
      while (pos < head.size()) {
        size_t eol = head.find("\r\n", pos);
        std::string h = head.substr(pos, eol - pos);
        pos = eol + 2;
        if (strncasecmp(h.c_str(), "proxy-", 6) == 0) continue;
        forward += h + "\r\n";
      }
      forward += "\r\n";
      forward += rest;
    }
    auto [host, port] = SplitHostPort(hostport);
    int up = Connect(c, host, port, tunnel);
    if (up < 0) {
      SendAll(c.fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    bool ok = true;
    if (tunnel) {
      ok = SendAll(c.fd, "HTTP/1.1 200 Connection established\r\n\r\n") && SendAll(up, rest);
      if (ok) ++tunnels;
    } else {
      ok = SendAll(up, forward);
    }
    if (ok) Pump(c.fd, up);
    Release(c, up);
  }

  void ServeSocks5(Conn& c) {
    unsigned char greet[2];
    if (!ReceiveExactly(c.fd, greet, 2)) return;
    std::string methods(greet[1], '\0');
    if (!ReceiveExactly(c.fd, methods.data(), methods.size())) return;
    if (!SendAll(c.fd, std::string_view("\x05\x00", 2))) return;
    unsigned char req[4];
    if (!ReceiveExactly(c.fd, req, 4)) return;
    std::string host;
    if (req[3] == 1) {
      unsigned char a[4];
      if (!ReceiveExactly(c.fd, a, 4)) return;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, a, text, sizeof text);
      host = text;
    } else if (req[3] == 3) {
      unsigned char n;
      if (!ReceiveExactly(c.fd, &n, 1)) return;
      host.resize(n);
      if (!ReceiveExactly(c.fd, host.data(), n)) return;
    } else {
      return;
    }
    unsigned char p[2];
    if (!ReceiveExactly(c.fd, p, 2)) return;
    int up = Connect(c, host, std::to_string(p[0] << 8 | p[1]), true);
    if (up < 0) {
      SendAll(c.fd, std::string_view("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
      return;
    }
    if (SendAll(c.fd, std::string_view("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10))) {
      ++tunnels;
      Pump(c.fd, up);
    }
    Release(c, up);
  }
};

TestProxy::TestProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<TestProxy>> TestProxy::Start(Kind kind) {
  auto impl = std::make_unique<Impl>();
  impl->kind = kind;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SystemError{"socket", "", errno}.ToError());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(SystemError{"listen", "127.0.0.1", e}.ToError());
  }
  impl->listen_fd = fd;
  impl->port = ntohs(addr.sin_port);
  Impl* raw = impl.get();
  impl->accepting = std::jthread([raw] { raw->AcceptLoop(); });
  return std::unique_ptr<TestProxy>(new TestProxy(std::move(impl)));
}

TestProxy::~TestProxy() { Stop(); }

uint16_t TestProxy::Port() const { return impl_->port; }

std::string TestProxy::URL() const {
  return StrCat(impl_->kind == Kind::kHttp ? "http" : "socks5", "://127.0.0.1:", impl_->port);
}

int TestProxy::Tunnels() const { return impl_->tunnels.load(); }

std::vector<std::string> TestProxy::Requests() const {
  std::lock_guard g(impl_->mu);
  return impl_->lines;
}

std::vector<std::string> TestProxy::Targets() const {
  std::lock_guard g(impl_->mu);
  return impl_->targets;
}

void TestProxy::Stop() {
  std::list<std::unique_ptr<Impl::Conn>> conns;
  {
    std::lock_guard g(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    ::shutdown(impl_->listen_fd, SHUT_RDWR);
    for (auto& c : impl_->conns) {
      ::shutdown(c->fd, SHUT_RDWR);
      int up = c->upstream.load();
      if (up >= 0) ::shutdown(up, SHUT_RDWR);
    }
    conns.swap(impl_->conns);
  }
  if (impl_->accepting.joinable()) impl_->accepting.join();
  conns.clear();
  ::close(impl_->listen_fd);
}

TlsFront::TlsFront(const std::string& cert_pem, const std::string& key_pem, uint16_t target) : target_(target) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cb);
  BIO_free(kb);
  ctx_ = ctx;
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_, 16);
  socklen_t len = sizeof a;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TlsFront::~TlsFront() {
  stop_ = true;
  ::shutdown(listen_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard g(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : relays_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listen_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TlsFront::AcceptLoop() {
  while (!stop_) {
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ++connections_;
    std::lock_guard g(mu_);
    fds_.push_back(fd);
    relays_.emplace_back([this, fd] { Relay(fd); });
  }
}

void TlsFront::Relay(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  {
    std::lock_guard g(mu_);
    fds_.push_back(up);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(target_);
  if (SSL_accept(ssl) == 1 && ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char buf[16384];
    for (;;) {
      if (SSL_pending(ssl) == 0) {
        pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
        if (::poll(p, 2, -1) <= 0) break;
        if (p[1].revents != 0) {
          auto n = platform::ReadSome(up, buf);
          if (!n || *n == 0 || SSL_write(ssl, buf, static_cast<int>(*n)) <= 0) break;
          continue;
        }
      }
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0 || !platform::SendAll(up, std::string_view(buf, static_cast<size_t>(n)))) break;
    }
  }
  SSL_free(ssl);
  ::shutdown(up, SHUT_RDWR);
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace tessary::testsupport
