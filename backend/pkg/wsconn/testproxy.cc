// Test proxies with blocking sockets: one thread per connection, relaying
// both ways with poll until either side closes.
#include "backend/pkg/wsconn/testproxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstring>

namespace tessary::wsconn::testing {

namespace {

bool ReadFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int ConnectTo(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    if (fd >= 0) close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

void Relay(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[65536];
  for (;;) {
    if (poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0 || !WriteFull(fds[1 - i].fd, buf, static_cast<size_t>(n))) return;
      }
    }
  }
}

}  // namespace

TestProxy::TestProxy(Kind kind) : kind_(kind) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listen_fd_, 64);
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Serve(); });
}

TestProxy::~TestProxy() {
  stop_ = true;
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  close(listen_fd_);
  {
    std::lock_guard g(mu_);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : open_fds_) close(fd);
}

std::vector<std::string> TestProxy::Targets() {
  std::lock_guard g(mu_);
  return targets_;
}

void TestProxy::Serve() {
  while (!stop_) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard g(mu_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Handle(fd); });
  }
}

void TestProxy::Handle(int fd) {
  std::string host, port;
  if (kind_ == Kind::kHttpConnect) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && read(fd, &c, 1) == 1) head += c;
    if (head.rfind("CONNECT ", 0) != 0) {
      WriteFull(fd, "HTTP/1.1 405 Method Not Allowed\r\n\r\n", 36);
      return;
    }
    std::string target = head.substr(8, head.find(' ', 8) - 8);
    auto colon = target.rfind(':');
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  } else {
    unsigned char greet[2];
    if (!ReadFull(fd, greet, 2)) return;
    std::string methods(greet[1], '\0');
    if (!ReadFull(fd, methods.data(), methods.size())) return;
    WriteFull(fd, "\x05\x00", 2);
    unsigned char req[4];
    if (!ReadFull(fd, req, 4)) return;
    if (req[3] == 1) {
      unsigned char a[4];
      if (!ReadFull(fd, a, 4)) return;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, a, text, sizeof text);
      host = text;
    } else if (req[3] == 3) {
      unsigned char n;
      if (!ReadFull(fd, &n, 1)) return;
      host.resize(n);
      if (!ReadFull(fd, host.data(), n)) return;
    } else {
      return;
    }
    unsigned char p[2];
    if (!ReadFull(fd, p, 2)) return;
    port = std::to_string(p[0] << 8 | p[1]);
  }
  {
    std::lock_guard g(mu_);
    targets_.push_back(host + ":" + port);
  }
  int up = ConnectTo(host, port);
  if (up < 0) {
    if (kind_ == Kind::kHttpConnect)
      WriteFull(fd, "HTTP/1.1 502 Bad Gateway\r\n\r\n", 28);
    else
      WriteFull(fd, "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    return;
  }
  if (kind_ == Kind::kHttpConnect)
    WriteFull(fd, "HTTP/1.1 200 Connection established\r\n\r\n", 39);
  else
    WriteFull(fd, "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10);
  ++tunnels_;
  Relay(fd, up);
  close(up);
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
          ssize_t n = ::read(up, buf, sizeof buf);
          if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
          continue;
        }
      }
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0 || !WriteFull(up, buf, static_cast<size_t>(n))) break;
    }
  }
  SSL_free(ssl);
  ::shutdown(up, SHUT_RDWR);
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace tessary::wsconn::testing
