// Small real proxies on 127.0.0.1 for tests: an HTTP CONNECT proxy and a
// SOCKS5 proxy, each counting the tunnels it opened and the targets asked
// for, and a TLS front that ends TLS and relays the bytes in the clear.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessary::wsconn::testing {

class TestProxy {
 public:
  enum class Kind { kHttpConnect, kSocks5 };
  explicit TestProxy(Kind kind);
  ~TestProxy();

  uint16_t Port() const { return port_; }
  int Tunnels() const { return tunnels_.load(); }
  // The targets asked for ("host:port"), in order.
  std::vector<std::string> Targets();

 private:
  void Serve();
  void Handle(int fd);

  const Kind kind_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> tunnels_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> targets_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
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

  uint16_t port() const { return port_; }
  // Connections accepted so far (whether or not their TLS succeeded).
  int connections() const { return connections_.load(); }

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

}  // namespace tessary::wsconn::testing
