// The WebSocket facade: Beast stream operations on the network thread, with
// deadlines, queued control frames and blocking completion for callers.
#include "backend/pkg/wsconn/websocket.h"

#include <unistd.h>

#include "backend/pkg/wsconn/stream_impl.h"

namespace tessary::wsconn {

using namespace detail;

const Error& ErrClosed() {
  static const Error e = Error::New("use of closed network connection");
  return e;
}


WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() {
  if (impl_) impl_->Close();
}
void WebSocket::SetReadLimit(uint64_t bytes) { impl_->SetReadLimit(bytes); }
void WebSocket::SetReadDeadline(Clock::time_point t) { impl_->SetReadDeadline(t); }
void WebSocket::SetWriteDeadline(Clock::time_point t) { impl_->SetWriteDeadline(t); }
void WebSocket::SetPongHandler(std::function<void()> fn) { impl_->SetPongHandler(std::move(fn)); }
void WebSocket::SetMessageFilter(std::function<bool(Message&)> fn) { impl_->SetMessageFilter(std::move(fn)); }
Result<Message> WebSocket::ReadMessage() { return impl_->ReadMessage(); }
Status WebSocket::WriteMessage(MessageType type, std::string_view data) {
  return impl_->WriteMessage(type, std::span(&data, 1), std::nullopt);
}
Status WebSocket::WriteMessage(MessageType type, std::string_view data, Clock::time_point deadline) {
  return impl_->WriteMessage(type, std::span(&data, 1), deadline);
}
Status WebSocket::WriteMessage(MessageType type, std::span<const std::string_view> pieces,
                               Clock::time_point deadline) {
  return impl_->WriteMessage(type, pieces, deadline);
}
Status WebSocket::WritePing(std::string_view payload, Clock::duration wait) { return impl_->WritePing(payload, wait); }
Status WebSocket::WriteClose(int code, std::string_view reason, Clock::duration wait) {
  return impl_->WriteClose(code, reason, wait);
}
void WebSocket::Close() { impl_->Close(); }
std::string WebSocket::Subprotocol() const { return impl_->Subprotocol(); }

Result<std::unique_ptr<WebSocket>> DialPlain(const DialOptions& opts) {
  auto& io = IoThread::Default().Io();
  auto ws = std::make_unique<PlainStream>(io);
  tcp::resolver resolver(io);
  auto deadline = Clock::now() + opts.timeout;
  tcp::resolver::results_type endpoints;
  error_code ec = RunWithTimeout(ws->next_layer(), opts.timeout, [&](auto done) {
    resolver.async_resolve(opts.host, opts.port, [&, done](error_code e, tcp::resolver::results_type r) {
      endpoints = std::move(r);
      done(e);
    });
  });
  if (ec) return Fail(StrCat("dial ", opts.host, ":", opts.port, ": ", ec.message()));
  ec = RunWithTimeout(ws->next_layer(), deadline - Clock::now(), [&](auto done) {
    asio::async_connect(ws->next_layer(), endpoints, [done](error_code e, const tcp::endpoint&) { done(e); });
  });
  if (ec) return Fail(StrCat("dial ", opts.host, ":", opts.port, ": ", ec.message()));
  ws->next_layer().set_option(tcp::no_delay(true));

  std::string protocols;
  for (const auto& p : opts.subprotocols) protocols += (protocols.empty() ? "" : ", ") + p;
  ws->set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    for (const auto& [k, v] : opts.headers) req.set(k, v);
    if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
  }));
  websocket::response_type res;
  std::string host = opts.host + ":" + opts.port;
  ec = RunWithTimeout(ws->next_layer(), deadline - Clock::now(), [&](auto done) {
    ws->async_handshake(res, host, opts.target, [done](error_code e) { done(e); });
  });
  if (ec) {
    HandshakeResponse hr;
    hr.status = static_cast<int>(res.result_int());
    hr.body = res.body();
    for (const auto& f : res) hr.headers[std::string(f.name_string())] = std::string(f.value());
    std::string text = hr.status != 0 && hr.status != 101 ? StrCat("websocket: bad handshake (", hr.status, ")")
                                                          : StrCat("websocket handshake: ", ec.message());
    return Fail(Error::WithPayload(std::move(text), std::move(hr)));
  }
  std::string sub(res[http::field::sec_websocket_protocol]);
  auto impl = std::make_shared<StreamImpl<tcp::socket>>(std::move(*ws), sub);
  return std::make_unique<WebSocket>(std::move(impl));
}

Result<std::unique_ptr<WebSocket>> AcceptPlain(tcp::socket socket, AcceptCheck check, Clock::duration timeout) {
  socket.set_option(tcp::no_delay(true));
  return AcceptStream(std::make_unique<PlainStream>(std::move(socket)), std::move(check), Clock::now() + timeout);
}

namespace {

// Moves a socket of another io_context onto the network thread's.
Result<tcp::socket> OntoNetworkThread(tcp::socket socket) {
  auto& io = IoThread::Default().Io();
  error_code ec;
  auto local = socket.local_endpoint(ec);
  if (ec) return Fail(StrCat("websocket accept: ", ec.message()));
  auto fd = socket.release(ec);
  if (ec) return Fail(StrCat("websocket accept: ", ec.message()));
  tcp::socket moved(io);
  moved.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(StrCat("websocket accept: ", ec.message()));
  }
  return moved;
}

}  // namespace

Result<std::unique_ptr<WebSocket>> AcceptPlain(tcp::socket socket, http::request<http::string_body> req,
                                               AcceptCheck check, Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  auto moved = OntoNetworkThread(std::move(socket));
  if (!moved) return Fail(moved.error());
  moved->set_option(tcp::no_delay(true));
  return AcceptRequest(std::make_unique<PlainStream>(std::move(*moved)), req, std::move(check), deadline);
}

struct Listener::State {
  explicit State(asio::io_context& io) : acceptor(io) {}
  tcp::acceptor acceptor;
  OnSocket on_socket;
  std::mutex mu;
  std::vector<std::jthread> threads;
  bool stopped = false;

  void AcceptNext(std::shared_ptr<State> self) {
    acceptor.async_accept([self](error_code ec, tcp::socket s) {
      if (ec) return;  // closed or failed: the listener is done
      {
        std::lock_guard g(self->mu);
        if (self->stopped) return;
        self->threads.emplace_back([self, s = std::move(s)]() mutable { self->on_socket(std::move(s)); });
      }
      self->AcceptNext(self);
    });
  }
};

Result<std::unique_ptr<Listener>> Listener::Open(std::string address, uint16_t port, OnSocket on_socket) {
  auto& io = IoThread::Default();
  auto st = std::make_shared<State>(io.Io());
  st->on_socket = std::move(on_socket);
  error_code ec;
  uint16_t bound = 0;
  io.Call([&] {
    tcp::endpoint ep(asio::ip::make_address(address, ec), port);
    if (ec) return;
    st->acceptor.open(ep.protocol(), ec);
    if (ec) return;
    st->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    st->acceptor.bind(ep, ec);
    if (ec) return;
    st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return;
    bound = st->acceptor.local_endpoint().port();
    st->AcceptNext(st);
  });
  if (ec) return Fail(StrCat("listen ", address, ":", port, ": ", ec.message()));
  return std::unique_ptr<Listener>(new Listener(st, bound));
}

void Listener::Stop() {
  IoThread::Default().Call([&] {
    error_code ignored;
    state_->acceptor.close(ignored);
  });
  std::vector<std::jthread> threads;
  {
    std::lock_guard g(state_->mu);
    state_->stopped = true;
    threads.swap(state_->threads);
  }
  threads.clear();  // joins
}

Listener::~Listener() { Stop(); }

}  // namespace tessary::wsconn
