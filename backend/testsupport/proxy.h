// Small real proxies on 127.0.0.1 for tests that must show which route a
// connection took. TestProxy speaks HTTP (CONNECT tunnels, and absolute-form
// requests forwarded with the proxy's own headers dropped) or SOCKS5 (no
// authentication, CONNECT by address or name) and records what it was
// asked; TlsFront ends TLS and relays the bytes in the clear. One thread a
// connection; Stop (or the destructor) closes every connection and joins.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/pkg/errors/errors.h"

namespace tessary::testsupport {

class TestProxy {
 public:
  enum class Kind { kHttp, kSocks5 };
  static Result<std::unique_ptr<TestProxy>> Start(Kind kind = Kind::kHttp);
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  uint16_t Port() const;
  // "http://127.0.0.1:{port}" or "socks5://127.0.0.1:{port}".
  std::string URL() const;
  // Tunnels opened (CONNECT or SOCKS5) so far.
  int Tunnels() const;
  // The request line of every HTTP request, in order ("CONNECT 127.0.0.1:1234
  // HTTP/1.1", "POST http://... HTTP/1.1").
  std::vector<std::string> Requests() const;
  // The "host:port" of every tunnel asked for, in order.
  std::vector<std::string> Targets() const;
  void Stop();

 private:
  struct Impl;
  explicit TestProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Ends the TLS of each connection (with the given PEM certificate and key)
// and relays its bytes to 127.0.0.1:`target` in the clear: an https
// endpoint in front of a plain one.
class TlsFront {
 public:
  TlsFront(const std::string& cert_pem, const std::string& key_pem, uint16_t target);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  uint16_t Port() const { return port_; }
  // Connections accepted so far (whether or not their TLS succeeded).
  int Connections() const { return connections_.load(); }

 private:
  void AcceptLoop();
  void Relay(int fd);

  uint16_t target_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

}  // namespace tessary::testsupport
