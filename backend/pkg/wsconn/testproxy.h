// Small real proxies on 127.0.0.1 for tests: an HTTP CONNECT proxy and a
// SOCKS5 proxy, each counting the tunnels it opened and the targets asked for.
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

}  // namespace tessary::wsconn::testing
