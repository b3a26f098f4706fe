// A small blocking HTTP/1.1 server on a loopback address, with routing on
// method and exact path: the transport of the local cloud. Each connection
// is served on a thread of its own; Stop wakes every blocked read and joins
// every thread, so a server can be started and stopped inside a test.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "backend/pkg/errors/errors.h"

namespace tessary::devcloud {

// Largest request body a route is given; larger requests get 413.
inline constexpr size_t kMaxRequestBody = 1 << 20;

struct HttpRequest {
  std::string method;
  std::string path;   // the target without its query
  std::string query;  // after "?", may be empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (ASCII case ignored); "" when absent.
  std::string Header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  static HttpResponse Json(int status, std::string body);
  static HttpResponse Empty(int status);
};

using Handler = std::function<HttpResponse(const HttpRequest&)>;

// A GET on an upgrade path: the parsed request and its connection, handed
// over whole. The server no longer reads, writes or shuts the socket down;
// it belongs to the upgrade handler (and its socket to the server's
// io_context, which never runs: move the descriptor elsewhere to use it
// asynchronously).
struct UpgradeRequest {
  HttpRequest request;
  boost::asio::ip::tcp::socket socket;
};
// Runs on the connection's thread, which ends when it returns: a handler
// that keeps the connection serves it on a thread of its own, and stops it
// itself (Server::stop does not reach a handed-over connection).
using UpgradeHandler = std::function<void(UpgradeRequest&&)>;

class Server {
 public:
  // Listens on `address` (a numeric IP) and `port` (0: any free port).
  static Result<std::unique_ptr<Server>> Start(const std::string& address, uint16_t port);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:port".
  std::string Origin() const;
  uint16_t port() const { return port_; }

  // Adds or replaces the route for `method` and exact `path`. Routes may be
  // added while the server runs.
  void Route(std::string method, std::string path, Handler handler);

  // Adds or replaces the upgrade handler of exact `path` (GET only; other
  // methods on it go through the routes as usual).
  void Upgrade(std::string path, UpgradeHandler handler);

  // Sleeps up to `d`; returns false early when the server is stopping. For
  // handlers that answer slowly.
  bool Sleep(std::chrono::milliseconds d);

  // Stops accepting, wakes and ends every connection, joins all threads.
  void Stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl, std::string address, uint16_t port);
  std::unique_ptr<Impl> impl_;
  std::string address_;
  uint16_t port_;
};

}  // namespace tessary::devcloud
