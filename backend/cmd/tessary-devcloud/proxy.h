// A small forward proxy on a loopback port, for tests that must show which
// route a connection took: it tunnels CONNECT requests and forwards
// absolute-form HTTP requests, and records the request line of each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/pkg/errors/errors.h"

namespace tessary::devcloud {

class Proxy {
 public:
  static Result<std::unique_ptr<Proxy>> Start();
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // "http://127.0.0.1:port".
  std::string URL() const;
  // The request line of every request it was asked to carry, in order
  // ("CONNECT 127.0.0.1:1234 HTTP/1.1", "POST http://... HTTP/1.1").
  std::vector<std::string> Requests() const;
  void Stop();

 private:
  struct Impl;
  explicit Proxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::devcloud
