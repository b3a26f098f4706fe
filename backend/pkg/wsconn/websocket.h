// WebSocket: a blocking, thread-safe facade over one Beast WebSocket stream.
//
// The stream itself lives on the network thread (io.h); every method hands
// its work there and waits. Reads and data writes honour deadlines set with
// SetReadDeadline / SetWriteDeadline (a passed deadline breaks the
// connection, as a timed-out socket would). One read and one data write may
// run at once, from different threads; control frames (ping, close) may be
// written while a data write is in progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "backend/pkg/errors/errors.h"

namespace tessary::wsconn {

using Clock = std::chrono::steady_clock;

enum class MessageType { kText, kBinary };

struct Message {
  MessageType type = MessageType::kBinary;
  std::string data;
};

// Payload of the read error that a close frame from the other side causes.
struct CloseError {
  int code = 0;
  std::string reason;
};

// Payload of an error caused by a passed deadline.
struct TimeoutError {};

// The standard error after the connection was closed locally:
// "use of closed network connection".
const Error& ErrClosed();

class WebSocket {
 public:
  class Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  void SetReadLimit(uint64_t bytes);
  // Clock::time_point::max() removes the deadline.
  void SetReadDeadline(Clock::time_point t);
  void SetWriteDeadline(Clock::time_point t);
  // Called on the network thread whenever a pong arrives.
  void SetPongHandler(std::function<void()> fn);
  // Called on the network thread with each message as it arrives, so that
  // the message can be acted on without a hand-off; one it takes (returns
  // true) never reaches ReadMessage. It must not block. Close clears it.
  void SetMessageFilter(std::function<bool(Message&)> fn);

  Result<Message> ReadMessage();
  Status WriteMessage(MessageType type, std::string_view data);
  // Sets the write deadline and writes, in one hand-over to the network thread.
  Status WriteMessage(MessageType type, std::string_view data, Clock::time_point deadline);
  // The same for one message whose data lies in pieces, written in order.
  Status WriteMessage(MessageType type, std::span<const std::string_view> pieces, Clock::time_point deadline);
  // Writes a ping; `wait` counts from the moment the ping can go out, so a
  // ping queued behind a long data write is not failed for that write's time.
  Status WritePing(std::string_view payload, Clock::duration wait);
  // Writes a close frame (code and reason) and waits at most `wait` for it.
  Status WriteClose(int code, std::string_view reason, Clock::duration wait);
  // Closes the socket at once, without a close frame; blocked calls fail.
  void Close();

  // The subprotocol agreed in the handshake.
  std::string Subprotocol() const;

 private:
  std::shared_ptr<Impl> impl_;
};

struct DialOptions {
  std::string host;
  std::string port;
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> subprotocols;
  Clock::duration timeout = std::chrono::seconds(30);
};

// The HTTP answer to a refused upgrade, kept on the dial error.
struct HandshakeResponse {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

// Dials a plain ws:// endpoint (loopback tests, the local cloud).
Result<std::unique_ptr<WebSocket>> DialPlain(const DialOptions& opts);

// Server side: reads the upgrade request from `socket`, lets `check` accept
// it (return the subprotocol to agree, or an HTTP status and body to refuse),
// and completes the handshake.
struct AcceptDecision {
  bool accept = true;
  std::string subprotocol;
  int status = 403;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
};
using AcceptCheck = std::function<AcceptDecision(const boost::beast::http::request<boost::beast::http::string_body>&)>;
Result<std::unique_ptr<WebSocket>> AcceptPlain(boost::asio::ip::tcp::socket socket, AcceptCheck check,
                                               Clock::duration timeout = std::chrono::seconds(30));

// Server side, for a server that already read the upgrade request itself
// (an HTTP server with an upgrade route): `socket` may belong to any
// io_context, its descriptor moves to the network thread's. The request is
// judged and the handshake completed as AcceptPlain does.
Result<std::unique_ptr<WebSocket>> AcceptPlain(boost::asio::ip::tcp::socket socket,
                                               boost::beast::http::request<boost::beast::http::string_body> request,
                                               AcceptCheck check, Clock::duration timeout = std::chrono::seconds(30));

// A loopback listener that hands each accepted socket to `on_socket` on its
// own thread (tests and the local cloud).
class Listener {
 public:
  using OnSocket = std::function<void(boost::asio::ip::tcp::socket)>;
  static Result<std::unique_ptr<Listener>> Open(std::string address, uint16_t port, OnSocket on_socket);
  ~Listener();
  uint16_t Port() const { return port_; }
  void Stop();

 private:
  struct State;
  explicit Listener(std::shared_ptr<State> s, uint16_t port) : state_(std::move(s)), port_(port) {}
  std::shared_ptr<State> state_;
  uint16_t port_;
};

}  // namespace tessary::wsconn
