#include "desktop/updates/testing/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <fstream>

#include "backend/pkg/errors/strcat.h"
#include "backend/testsupport/testca.h"

namespace tessary::desktop::updates::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpsServer::Tls {
  asio::ssl::context context{asio::ssl::context::tls_server};
};

namespace {

// A listening socket on 127.0.0.1 at a port the system picks.
Result<std::pair<int, uint16_t>> Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SystemError{"socket", "", errno}.ToError());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(SystemError{"listen", "127.0.0.1", err}.ToError());
  }
  return std::pair(fd, ntohs(a.sin_port));
}

TestRequest FromBeast(const http::request<http::string_body>& req) {
  TestRequest r;
  r.method = std::string(req.method_string());
  std::string_view target = req.target();
  size_t q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = req.body();
  return r;
}

http::response<http::string_body> ToBeast(const TestResponse& resp, bool keep_alive) {
  http::response<http::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(resp.status));
  bool typed = false;
  for (const auto& [name, value] : resp.headers) {
    res.insert(name, value);
    typed = typed || beast::iequals(name, "Content-Type");
  }
  if (!typed) res.set(http::field::content_type, "application/json");
  res.body() = resp.body;
  if (resp.status >= 200 && resp.status != 204 && resp.status != 304) res.content_length(resp.body.size());
  res.keep_alive(keep_alive);
  return res;
}

}  // namespace

std::vector<std::string> TestRequest::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, name)) out.push_back(v);
  return out;
}

Result<std::unique_ptr<HttpsServer>> HttpsServer::Start(const std::string& dir) {
  auto certs = testsupport::MakeTestCertificates({"localhost"}, {"127.0.0.1"});
  if (!certs) return Fail(certs.error());
  std::unique_ptr<HttpsServer> s(new HttpsServer());
  s->ca_file_ = dir + "/ca.pem";
  std::ofstream(s->ca_file_, std::ios::binary | std::ios::trunc) << certs->ca_pem;
  s->tls_ = std::make_unique<Tls>();
  boost::system::error_code ec;
  s->tls_->context.use_certificate_chain(asio::buffer(certs->cert_pem), ec);
  if (!ec) s->tls_->context.use_private_key(asio::buffer(certs->key_pem), asio::ssl::context::pem, ec);
  if (ec) return Fail(StrCat("test server certificate: ", ec.message()));
  auto tls = Listen();
  if (!tls) return Fail(tls.error());
  std::tie(s->tls_listener_, s->tls_port_) = *tls;
  auto plain = Listen();
  if (!plain) return Fail(plain.error());
  std::tie(s->plain_listener_, s->plain_port_) = *plain;
  HttpsServer* self = s.get();
  s->acceptors_[0] = std::thread([self] { self->Accept(self->tls_listener_, true); });
  s->acceptors_[1] = std::thread([self] { self->Accept(self->plain_listener_, false); });
  return s;
}

HttpsServer::~HttpsServer() { Stop(); }

std::string HttpsServer::Url(std::string_view path) const { return StrCat("https://127.0.0.1:", tls_port_, path); }
std::string HttpsServer::PlainUrl(std::string_view path) const {
  return StrCat("http://127.0.0.1:", plain_port_, path);
}

void HttpsServer::Route(std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[std::move(path)] = Route_{std::move(handler), nullptr};
}

void HttpsServer::Answer(std::string path, int status, std::string body, Headers headers) {
  Route(std::move(path), [r = TestResponse{status, std::move(body), std::move(headers)}](const TestRequest&) { return r; });
}

void HttpsServer::Raw(std::string path, RawHandler handler) {
  std::lock_guard lock(mu_);
  routes_[std::move(path)] = Route_{nullptr, std::move(handler)};
}

bool HttpsServer::Hold(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, limit, [this] { return stopping_; });
}

std::vector<TestRequest> HttpsServer::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

size_t HttpsServer::Count(std::string_view path) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& s : seen_) n += s.path == path;
  return n;
}

void HttpsServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Wakes the blocked accepts and reads; the descriptors are closed by
    // their own threads.
    for (int fd : {tls_listener_, plain_listener_})
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  for (auto& t : acceptors_)
    if (t.joinable()) t.join();
  for (int fd : {tls_listener_, plain_listener_})
    if (fd >= 0) ::close(fd);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void HttpsServer::Accept(int listener, bool tls) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    open_.insert(fd);
    threads_.emplace_back([this, fd, tls] { Serve(fd, tls); });
  }
}

HttpsServer::Route_ HttpsServer::Find(const TestRequest& request) {
  std::lock_guard lock(mu_);
  seen_.push_back(request);
  auto it = routes_.find(request.path);
  return it == routes_.end() ? Route_{} : it->second;
}

namespace {

// Serves the requests of one connection until it closes, fails, or a raw
// route has answered.
template <class Stream, class FindRoute>
void ServeRequests(Stream& stream, const FindRoute& find) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(stream, buffer, req, ec);
    if (ec) return;
    TestRequest request = FromBeast(req);
    auto [handler, raw] = find(request);
    if (raw) {
      raw(request, [&](std::string_view data) { asio::write(stream, asio::buffer(data.data(), data.size()), ec); });
      return;
    }
    TestResponse resp = handler ? handler(request) : TestResponse{404, "not found", {{"Content-Type", "text/plain"}}};
    http::write(stream, ToBeast(resp, req.keep_alive()), ec);
    if (ec || !req.keep_alive()) return;
  }
}

}  // namespace

void HttpsServer::Serve(int fd, bool tls) {
  asio::io_context io;  // never run: the connection's I/O is blocking
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) ::close(fd);
  auto find = [this](const TestRequest& r) {
    Route_ route = Find(r);
    return std::pair(route.handler, route.raw);
  };
  if (!ec) {
    if (tls) {
      asio::ssl::stream<tcp::socket&> stream(socket, tls_->context);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) {
        ServeRequests(stream, find);
        // Sends close_notify once, without waiting for the peer's.
        (void)SSL_shutdown(stream.native_handle());
      }
    } else {
      ServeRequests(socket, find);
    }
  }
  {
    std::lock_guard lock(mu_);
    open_.erase(fd);
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

}  // namespace tessary::desktop::updates::testing
