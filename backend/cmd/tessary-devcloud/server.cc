// The local cloud's HTTP transport: blocking Beast reads and writes, one
// thread a connection. Sockets are shut down (not closed) to wake blocked
// calls, so a descriptor is never reused while its thread still runs.
#include "backend/cmd/tessary-devcloud/server.h"

#include <sys/socket.h>

#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "backend/pkg/errors/strcat.h"

namespace tessary::devcloud {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

HttpResponse HttpResponse::Json(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::Empty(int status) {
  HttpResponse r;
  r.status = status;
  r.content_type.clear();
  return r;
}

struct Server::Impl {
  asio::io_context io;  // never run: only blocking calls are made
  tcp::acceptor acceptor{io};
  std::jthread accepting;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::map<std::string, UpgradeHandler> upgrades;

  struct Conn {
    explicit Conn(tcp::socket s) : sock(std::move(s)) {}
    tcp::socket sock;
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  std::list<std::unique_ptr<Conn>> conns;

  void AcceptLoop() {
    for (;;) {
      tcp::socket s(io);
      beast::error_code ec;
      acceptor.accept(s, ec);
      std::list<std::unique_ptr<Conn>> finished;
      std::lock_guard g(mu);
      if (stopping) return;
      // Reaps connections that ended, so a long run keeps no dead threads.
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->done.load()) {
          finished.splice(finished.end(), conns, it++);
        } else {
          ++it;
        }
      }
      if (ec) continue;
      auto c = std::make_unique<Conn>(std::move(s));
      Conn* raw = c.get();
      c->thread = std::jthread([this, raw] {
        Serve(raw->sock);
        raw->done.store(true);
      });
      conns.push_back(std::move(c));
      // `finished` joins here, outside nothing the threads need.
    }
  }

  HttpResponse Dispatch(const HttpRequest& req) {
    Handler h;
    bool path_known = false;
    {
      std::lock_guard g(mu);
      auto it = routes.find({req.method, req.path});
      if (it != routes.end()) {
        h = it->second;
      } else {
        for (const auto& [key, _] : routes)
          if (key.second == req.path) path_known = true;
      }
    }
    if (!h) {
      return path_known ? HttpResponse::Json(405, R"({"code":"method_not_allowed"})")
                       : HttpResponse::Json(404, R"({"code":"not_found"})");
    }
    try {
      return h(req);
    } catch (const std::exception&) {
      return HttpResponse::Json(500, R"({"code":"internal"})");
    }
  }

  void Serve(tcp::socket& sock) {
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxRequestBody);
      parser.header_limit(64 * 1024);
      beast::error_code ec;
      http::read(sock, buf, parser, ec);
      if (ec == http::error::body_limit) {
        http::response<http::string_body> res{http::status::payload_too_large, 11};
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"code":"too_large"})";
        res.keep_alive(false);
        res.prepare_payload();
        http::write(sock, res, ec);
        return;
      }
      if (ec) return;
      auto& msg = parser.get();
      HttpRequest req;
      req.method = std::string(msg.method_string());
      std::string_view target = msg.target();
      auto q = target.find('?');
      req.path = std::string(target.substr(0, q));
      if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
      for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = std::move(msg.body());

      if (req.method == "GET") {
        UpgradeHandler up;
        std::optional<tcp::socket> taken;
        {
          // Under the lock, so stop() never sees the socket half moved.
          std::lock_guard g(mu);
          if (auto it = upgrades.find(req.path); it != upgrades.end() && !stopping) {
            up = it->second;
            taken.emplace(std::move(sock));
          }
        }
        if (up) {
          up(UpgradeRequest{std::move(req), std::move(*taken)});
          return;
        }
      }

      HttpResponse out = Dispatch(req);
      http::response<http::string_body> res{static_cast<http::status>(out.status), msg.version()};
      if (!out.content_type.empty()) res.set(http::field::content_type, out.content_type);
      for (const auto& [k, v] : out.headers) res.set(k, v);
      res.body() = std::move(out.body);
      res.keep_alive(msg.keep_alive());
      res.prepare_payload();
      http::write(sock, res, ec);
      if (ec || !res.keep_alive()) {
        sock.shutdown(tcp::socket::shutdown_send, ec);
        return;
      }
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl, std::string address, uint16_t port)
    : impl_(std::move(impl)), address_(std::move(address)), port_(port) {}

Result<std::unique_ptr<Server>> Server::Start(const std::string& address, uint16_t port) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return Fail(StrCat("listen ", address, ":", port, ": ", ec.message()));
  tcp::endpoint ep(ip, port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(StrCat("listen ", address, ":", port, ": ", ec.message()));
  uint16_t bound = impl->acceptor.local_endpoint().port();
  Impl* raw = impl.get();
  impl->accepting = std::jthread([raw] { raw->AcceptLoop(); });
  std::string host = ip.is_v6() ? StrCat("[", address, "]") : address;
  return std::unique_ptr<Server>(new Server(std::move(impl), host, bound));
}

Server::~Server() { Stop(); }

std::string Server::Origin() const { return StrCat("http://", address_, ":", port_); }

void Server::Route(std::string method, std::string path, Handler handler) {
  std::lock_guard g(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void Server::Upgrade(std::string path, UpgradeHandler handler) {
  std::lock_guard g(impl_->mu);
  impl_->upgrades[std::move(path)] = std::move(handler);
}

bool Server::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lk(impl_->mu);
  return !impl_->cv.wait_for(lk, d, [&] { return impl_->stopping; });
}

void Server::Stop() {
  std::list<std::unique_ptr<Impl::Conn>> conns;
  {
    std::lock_guard g(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (auto& c : impl_->conns) ::shutdown(c->sock.native_handle(), SHUT_RDWR);
    conns.swap(impl_->conns);
  }
  impl_->cv.notify_all();
  if (impl_->accepting.joinable()) impl_->accepting.join();
  conns.clear();  // joins each connection's thread, then closes its socket
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

}  // namespace tessary::devcloud
