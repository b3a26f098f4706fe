// The test proxy: plain POSIX sockets, one thread a client connection.
// After the request head it only pumps bytes both ways until a side closes.
#include "backend/cmd/tessary-devcloud/proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "backend/pkg/errors/strcat.h"

namespace tessary::devcloud {
namespace {

constexpr size_t kMaxHead = 64 * 1024;

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int Dial(const std::string& hostport) {
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = hostport.substr(0, colon), port = hostport.substr(colon + 1);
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
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!WriteAll(fds[1 - i].fd, buf, static_cast<size_t>(n))) return;
    }
  }
}

}  // namespace

struct Proxy::Impl {
  int listen_fd = -1;
  uint16_t port = 0;
  std::jthread accepting;
  mutable std::mutex mu;
  bool stopping = false;
  std::vector<std::string> lines;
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
        Serve(*raw);
        raw->done.store(true);
      });
      conns.push_back(std::move(c));
    }
  }

  void Serve(Conn& c) {
    std::string head;
    char buf[4096];
    size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      if (head.size() > kMaxHead) return;
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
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
    if (method == "CONNECT") {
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
    int up = Dial(hostport);
    if (up < 0) {
      static constexpr std::string_view kBad = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      WriteAll(c.fd, kBad.data(), kBad.size());
      return;
    }
    {
      std::lock_guard g(mu);
      c.upstream.store(up);
      if (stopping) ::shutdown(up, SHUT_RDWR);
    }
    bool ok = true;
    if (method == "CONNECT") {
      static constexpr std::string_view kOk = "HTTP/1.1 200 Connection established\r\n\r\n";
      ok = WriteAll(c.fd, kOk.data(), kOk.size()) && WriteAll(up, rest.data(), rest.size());
    } else {
      ok = WriteAll(up, forward.data(), forward.size());
    }
    if (ok) Pump(c.fd, up);
    std::lock_guard g(mu);
    c.upstream.store(-1);
    ::close(up);
  }
};

Proxy::Proxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Proxy>> Proxy::Start() {
  auto impl = std::make_unique<Impl>();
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
  return std::unique_ptr<Proxy>(new Proxy(std::move(impl)));
}

Proxy::~Proxy() { Stop(); }

std::string Proxy::URL() const { return StrCat("http://127.0.0.1:", impl_->port); }

std::vector<std::string> Proxy::Requests() const {
  std::lock_guard g(impl_->mu);
  return impl_->lines;
}

void Proxy::Stop() {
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

}  // namespace tessary::devcloud
