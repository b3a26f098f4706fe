// Test support: a scripted HTTP/1.1 server on 127.0.0.1 (Boost.Beast),
// speaking TLS on one port with a certificate of the shared test CA
// (trusted only through the CA file it writes) and plain HTTP on another,
// both serving the same routes. Routes answer whole responses; raw routes
// write every byte of the answer themselves (stalls, odd headers, bodies a
// server should not send) and the connection closes after them. Every
// request is recorded. Each connection is served on a thread of its own;
// Stop ends them all, stalled ones included.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "backend/pkg/errors/errors.h"

namespace tessary::desktop::updates::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct TestRequest {
  std::string method, path, query;
  Headers headers;
  std::string body;
  // Every value of the header, in order (ASCII case ignored).
  std::vector<std::string> all(std::string_view name) const;
};

struct TestResponse {
  int status = 200;
  std::string body;
  // Content-Type is application/json unless one is given here.
  Headers headers;
  static TestResponse Empty(int status) { return TestResponse{status, {}, {}}; }
};

class HttpsServer {
 public:
  using Handler = std::function<TestResponse(const TestRequest&)>;
  using Send = std::function<void(std::string_view)>;
  using RawHandler = std::function<void(const TestRequest&, const Send& send)>;

  // Makes the certificates, writes the CA to `dir`/ca.pem and listens.
  static Result<std::unique_ptr<HttpsServer>> Start(const std::string& dir);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::string Url(std::string_view path) const;       // https://127.0.0.1:port/path
  std::string PlainUrl(std::string_view path) const;  // http://127.0.0.1:port/path
  const std::string& CaFile() const { return ca_file_; }

  // Routes on the exact path (any method), added or replaced at any time;
  // an unknown path answers 404.
  void Route(std::string path, Handler handler);
  void Answer(std::string path, int status, std::string body, Headers headers = {});
  void Raw(std::string path, RawHandler handler);

  // Blocks a handler up to `limit`, or until Stop (then false).
  bool Hold(std::chrono::milliseconds limit);

  std::vector<TestRequest> Seen() const;
  size_t Count(std::string_view path) const;
  // Stops listening, ends every connection, joins every thread.
  void Stop();

 private:
  struct Route_ {
    Handler handler;
    RawHandler raw;
  };
  struct Tls;
  HttpsServer() = default;
  void Accept(int listener, bool tls);
  void Serve(int fd, bool tls);
  // The route of a request, recorded; empty when none.
  Route_ Find(const TestRequest& request);

  std::unique_ptr<Tls> tls_;
  std::string ca_file_;
  int tls_listener_ = -1, plain_listener_ = -1;
  uint16_t tls_port_ = 0, plain_port_ = 0;
  std::thread acceptors_[2];

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Route_, std::less<>> routes_;
  std::vector<TestRequest> seen_;
  std::set<int> open_;
  std::vector<std::thread> threads_;
};

}  // namespace tessary::desktop::updates::testing
