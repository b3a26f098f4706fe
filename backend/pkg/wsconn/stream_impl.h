// The network-thread side of WebSocket: the Beast stream wrapper shared by
// the plain and TLS dialers and acceptors. Internal to wsconn.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/sync/spin.h"
#include "backend/pkg/wsconn/io.h"
#include "backend/pkg/wsconn/websocket.h"

namespace tessary::wsconn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace detail {

// A one-shot result handed from the network thread to a blocked caller.
template <class T>
class Waiter {
 public:
  void Set(T v) {
    std::lock_guard g(mu_);
    value_.emplace(std::move(v));
    set_.store(true, std::memory_order_release);
    cv_.notify_one();
  }
  T Wait() {
    sync::SpinFor([&] { return set_.load(std::memory_order_acquire); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  std::atomic<bool> set_{false};
};

inline Error TimeoutErr(std::string_view op) {
  return Error::WithPayload(StrCat(op, ": i/o timeout"), TimeoutError{});
}

}  // namespace detail

class WebSocket::Impl {
 public:
  virtual ~Impl() = default;
  virtual void SetReadLimit(uint64_t bytes) = 0;
  virtual void SetReadDeadline(Clock::time_point t) = 0;
  virtual void SetWriteDeadline(Clock::time_point t) = 0;
  virtual void SetPongHandler(std::function<void()> fn) = 0;
  virtual void SetMessageFilter(std::function<bool(Message&)> fn) = 0;
  virtual Result<Message> ReadMessage() = 0;
  virtual Status WriteMessage(MessageType type, std::span<const std::string_view> pieces,
                              std::optional<Clock::time_point> deadline) = 0;
  virtual Status WritePing(std::string_view payload, Clock::duration wait) = 0;
  virtual Status WriteClose(int code, std::string_view reason, Clock::duration wait) = 0;
  virtual void Close() = 0;
  virtual std::string Subprotocol() const = 0;
};

namespace detail {

// A dynamic buffer over a std::string that grows without zero-filling: Beast
// reads a message's payload straight into it, so the string can be handed
// to the caller as the message without a copy. Beast asks for the rest of
// the last frame in one piece, so a large message costs one allocation.
class StringBuffer {
 public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;

  explicit StringBuffer(std::string& s) : s_(s) {}

  size_t size() const { return size_; }
  size_t max_size() const { return s_.max_size(); }
  size_t capacity() const { return s_.capacity(); }
  const_buffers_type data() const { return {s_.data(), size_}; }
  mutable_buffers_type data() { return {s_.data(), size_}; }
  mutable_buffers_type prepare(size_t n) {
    if (n > max_size() - size_) throw std::length_error("websocket read buffer");
    // Every byte of the prepared area is written by the read before it is
    // committed, so nothing is filled in; bytes never committed are cut off.
    s_.resize_and_overwrite(size_ + n, [](char*, size_t m) { return m; });
    return {s_.data() + size_, n};
  }
  void commit(size_t n) {
    size_ += std::min(n, s_.size() - size_);
    s_.resize(size_);
  }
  void consume(size_t n) {
    n = std::min(n, size_);
    s_.erase(0, n);
    size_ -= n;
  }

 private:
  std::string& s_;
  size_t size_ = 0;
};

// Every member is touched only on the network thread, except subprotocol_,
// which is fixed before the object is shared.
template <class Next>
class StreamImpl final : public WebSocket::Impl, public std::enable_shared_from_this<StreamImpl<Next>> {
 public:
  using Stream = websocket::stream<Next>;

  StreamImpl(Stream ws, std::string subprotocol)
      : ws_(std::move(ws)),
        read_timer_(ws_.get_executor()),
        write_timer_(ws_.get_executor()),
        ctrl_timer_(ws_.get_executor()),
        subprotocol_(std::move(subprotocol)) {
    ws_.auto_fragment(false);
    // Masked (client) writes go through this buffer: large enough that a
    // big message leaves in few system calls.
    ws_.write_buffer_bytes(512 * 1024);
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                   false});
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && pong_) pong_();
    });
  }

  void SetReadLimit(uint64_t bytes) override {
    io().Call([&] { ws_.read_message_max(bytes); });
  }

  void SetReadDeadline(Clock::time_point t) override {
    io().Call([&] {
      read_deadline_ = t;
      if (reading_) ArmRead();
    });
  }

  void SetWriteDeadline(Clock::time_point t) override {
    io().Call([&] { write_deadline_ = t; });
  }

  void SetPongHandler(std::function<void()> fn) override {
    io().Call([&] { pong_ = std::move(fn); });
  }

  void SetMessageFilter(std::function<bool(Message&)> fn) override {
    io().Call([&] { filter_ = std::move(fn); });
  }

  Result<Message> ReadMessage() override {
    Waiter<Result<Message>> w;
    auto self = this->shared_from_this();
    asio::post(io().Io(), [this, self, &w] { StartRead(w); });
    return w.Wait();
  }

  Status WriteMessage(MessageType type, std::span<const std::string_view> pieces,
                      std::optional<Clock::time_point> deadline) override {
    Waiter<Status> w;
    auto self = this->shared_from_this();
    // A message's pieces go out as one buffer sequence: no copy joins them.
    std::vector<asio::const_buffer> data;
    data.reserve(pieces.size());
    for (std::string_view p : pieces)
      if (!p.empty()) data.emplace_back(p.data(), p.size());
    asio::post(io().Io(), [this, self, &w, type, &data, deadline] {
      if (deadline) write_deadline_ = *deadline;
      if (closed_) return w.Set(Fail(ErrClosed()));
      if (write_deadline_ <= Clock::now()) return w.Set(Fail(TimeoutErr("write")));
      writing_ = true;
      write_timed_out_ = false;
      if (write_deadline_ != Clock::time_point::max()) {
        write_timer_.expires_at(write_deadline_);
        write_timer_.async_wait([this, self](error_code ec) {
          if (ec || !writing_) return;
          write_timed_out_ = true;
          ShutSocket();
        });
      }
      ws_.binary(type == MessageType::kBinary);
      ws_.async_write(data, [this, self, &w](error_code ec, size_t) {
        writing_ = false;
        write_timer_.cancel();
        Status st;
        if (ec) st = Fail(write_timed_out_ ? TimeoutErr("write") : OpError("write", ec));
        PumpControls();
        w.Set(std::move(st));
      });
    });
    return w.Wait();
  }

  Status WritePing(std::string_view payload, Clock::duration wait) override {
    Waiter<Status> w;
    auto self = this->shared_from_this();
    std::string data(payload.substr(0, 125));
    asio::post(io().Io(), [this, self, &w, data = std::move(data), wait] {
      QueueControl([this, self, &w, data, wait] {
        ping_data_ = websocket::ping_data(data.data(), data.size());
        StartControlTimer(wait);
        ws_.async_ping(ping_data_, [this, self, &w](error_code ec) {
          FinishControl();
          if (ec) return w.Set(Fail(ctrl_timed_out_ ? TimeoutErr("ping") : OpError("ping", ec)));
          w.Set({});
        });
      }, [&w] { w.Set(Fail(ErrClosed())); });
    });
    return w.Wait();
  }

  Status WriteClose(int code, std::string_view reason, Clock::duration wait) override {
    Waiter<Status> w;
    auto self = this->shared_from_this();
    std::string why(reason);
    asio::post(io().Io(), [this, self, &w, code, why = std::move(why), wait] {
      QueueControl([this, self, &w, code, why, wait] {
        StartControlTimer(wait);
        // 1005 means "no status": its close frame has an empty payload.
        websocket::close_reason cr;
        if (code != 1005) {
          cr.code = static_cast<websocket::close_code>(code);
          cr.reason = why;
        }
        ws_.async_close(cr, [this, self, &w](error_code ec) {
          FinishControl();
          if (ec && !ctrl_timed_out_) return w.Set(Fail(OpError("close", ec)));
          w.Set({});
        });
      }, [&w] { w.Set(Fail(ErrClosed())); });
    });
    return w.Wait();
  }

  void Close() override {
    auto self = this->shared_from_this();
    io().Call([&] {
      closed_ = true;
      filter_ = nullptr;  // whoever set it may be gone once Close returns
      ShutSocket();
      read_timer_.cancel();
      write_timer_.cancel();
      ctrl_timer_.cancel();
      auto pending = std::move(controls_);
      controls_.clear();
      for (auto& c : pending) c.refuse();
    });
  }

  std::string Subprotocol() const override { return subprotocol_; }

 private:
  struct Control {
    std::function<void()> start;
    std::function<void()> refuse;
  };

  static IoThread& io() { return IoThread::Default(); }

  // Reads the next message for `w`, on the network thread; messages the
  // filter takes are followed by the next read at once.
  void StartRead(Waiter<Result<Message>>& w) {
    if (closed_) return w.Set(Fail(ErrClosed()));
    if (read_deadline_ <= Clock::now()) return w.Set(Fail(TimeoutErr("read")));
    reading_ = true;
    read_timed_out_ = false;
    ArmRead();
    rdata_.clear();
    rbuf_.emplace(rdata_);
    ws_.async_read(*rbuf_, [this, self = this->shared_from_this(), &w](error_code ec, size_t) {
      reading_ = false;
      read_timer_.cancel();
      rbuf_.reset();
      if (ec) return w.Set(Fail(ReadError(ec)));
      Message m;
      m.type = ws_.got_binary() ? MessageType::kBinary : MessageType::kText;
      m.data = std::move(rdata_);
      if (filter_ && filter_(m)) return StartRead(w);
      w.Set(std::move(m));
    });
  }

  void ShutSocket() {
    error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
  }

  void ArmRead() {
    ++read_gen_;
    if (read_deadline_ == Clock::time_point::max()) {
      read_timer_.cancel();
      return;
    }
    read_timer_.expires_at(read_deadline_);
    auto self = this->shared_from_this();
    read_timer_.async_wait([this, self, gen = read_gen_](error_code ec) {
      if (ec || !reading_ || gen != read_gen_) return;
      read_timed_out_ = true;
      ShutSocket();
    });
  }

  // Control frames wait for a data write in progress, so their own
  // deadlines start only when they can be written.
  void QueueControl(std::function<void()> start, std::function<void()> refuse) {
    if (closed_) return refuse();
    controls_.push_back({std::move(start), std::move(refuse)});
    PumpControls();
  }

  void PumpControls() {
    if (writing_ || ctrl_busy_ || controls_.empty()) return;
    auto c = std::move(controls_.front());
    controls_.pop_front();
    ctrl_busy_ = true;
    ctrl_timed_out_ = false;
    c.start();
  }

  void StartControlTimer(Clock::duration wait) {
    ctrl_timer_.expires_after(wait);
    auto self = this->shared_from_this();
    ctrl_timer_.async_wait([this, self](error_code ec) {
      if (ec || !ctrl_busy_) return;
      ctrl_timed_out_ = true;
      ShutSocket();
    });
  }

  void FinishControl() {
    ctrl_busy_ = false;
    ctrl_timer_.cancel();
    PumpControls();
  }

  Error OpError(std::string_view op, error_code ec) {
    if (closed_) return ErrClosed();
    return Error::New(StrCat("websocket ", op, ": ", ec.message()));
  }

  Error ReadError(error_code ec) {
    if (read_timed_out_) return TimeoutErr("read");
    if (ec == websocket::error::closed) {
      const auto& r = ws_.reason();
      CloseError ce{static_cast<int>(r.code), std::string(r.reason.data(), r.reason.size())};
      std::string text = StrCat("websocket: close ", ce.code);
      if (!ce.reason.empty()) text += ": " + ce.reason;
      return Error::WithPayload(std::move(text), ce);
    }
    if (ec == websocket::error::message_too_big) return Error::New("websocket: read limit exceeded");
    return OpError("read", ec);
  }

  Stream ws_;
  asio::steady_timer read_timer_, write_timer_, ctrl_timer_;
  // The message being read; it leaves with the message.
  std::string rdata_;
  std::optional<StringBuffer> rbuf_;
  websocket::ping_data ping_data_;
  Clock::time_point read_deadline_ = Clock::time_point::max();
  Clock::time_point write_deadline_ = Clock::time_point::max();
  uint64_t read_gen_ = 0;
  bool reading_ = false, writing_ = false, closed_ = false, ctrl_busy_ = false;
  bool read_timed_out_ = false, write_timed_out_ = false, ctrl_timed_out_ = false;
  std::deque<Control> controls_;
  std::function<void()> pong_;
  std::function<bool(Message&)> filter_;
  const std::string subprotocol_;
};

using PlainStream = websocket::stream<tcp::socket>;

// Runs `start(done)` on the network thread with a timer that shuts the
// socket after `timeout`; returns the error code `done` was given.
template <class Socket, class Start>
error_code RunWithTimeout(Socket& sock, Clock::duration timeout, Start start) {
  Waiter<error_code> w;
  auto timer = std::make_shared<asio::steady_timer>(IoThread::Default().Io());
  auto timed_out = std::make_shared<bool>(false);
  asio::post(IoThread::Default().Io(), [&, timer, timed_out] {
    timer->expires_after(timeout);
    timer->async_wait([&sock, timed_out](error_code ec) {
      if (ec) return;
      *timed_out = true;
      error_code ignored;
      beast::get_lowest_layer(sock).close(ignored);
    });
    start([&w, timer, timed_out](error_code ec) {
      timer->cancel();
      if (*timed_out) ec = asio::error::timed_out;
      w.Set(ec);
    });
  });
  return w.Wait();
}

// Answers an upgrade request already read from an established stream
// (plain or TLS, its own handshake done): asks `check`, then refuses or
// upgrades.
template <class Next>
Result<std::unique_ptr<WebSocket>> AcceptRequest(std::unique_ptr<websocket::stream<Next>> ws,
                                                 const http::request<http::string_body>& req, AcceptCheck check,
                                                 Clock::time_point deadline) {
  AcceptDecision d;
  if (!websocket::is_upgrade(req)) {
    d.accept = false;
    d.status = 400;
    d.body = "websocket upgrade required";
  } else if (check) {
    d = check(req);
  }
  if (!d.accept) {
    http::response<http::string_body> res{static_cast<http::status>(d.status), req.version()};
    res.set(http::field::content_type, d.content_type);
    res.keep_alive(false);
    res.body() = d.body;
    res.prepare_payload();
    RunWithTimeout(ws->next_layer(), deadline - Clock::now(), [&](auto done) {
      http::async_write(ws->next_layer(), res, [done](error_code e, size_t) { done(e); });
    });
    IoThread::Default().Call([&] {
      error_code ignored;
      beast::get_lowest_layer(*ws).shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(*ws).close(ignored);
    });
    return Fail(StrCat("websocket accept: refused with ", d.status));
  }
  std::string sub = d.subprotocol;
  ws->set_option(websocket::stream_base::decorator([sub](websocket::response_type& res) {
    if (!sub.empty()) res.set(http::field::sec_websocket_protocol, sub);
  }));
  error_code ec = RunWithTimeout(ws->next_layer(), deadline - Clock::now(), [&](auto done) {
    ws->async_accept(req, [done](error_code e) { done(e); });
  });
  if (ec) return Fail(StrCat("websocket accept: ", ec.message()));
  auto impl = std::make_shared<StreamImpl<Next>>(std::move(*ws), sub);
  return std::make_unique<WebSocket>(std::move(impl));
}

// Serves the upgrade on an established stream: reads the request, then
// answers it as AcceptRequest does.
template <class Next>
Result<std::unique_ptr<WebSocket>> AcceptStream(std::unique_ptr<websocket::stream<Next>> ws, AcceptCheck check,
                                                Clock::time_point deadline) {
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  error_code ec = RunWithTimeout(ws->next_layer(), deadline - Clock::now(), [&](auto done) {
    http::async_read(ws->next_layer(), buf, req, [done](error_code e, size_t) { done(e); });
  });
  if (ec) return Fail(StrCat("websocket accept: ", ec.message()));
  return AcceptRequest(std::move(ws), req, std::move(check), deadline);
}

}  // namespace detail

}  // namespace tessary::wsconn
