// Peer: one multiplexed request/response endpoint over one cloud-link
// WebSocket connection.
//
// Frames are decoded as they arrive, in order: each request runs a handler
// on the task pool with bounded concurrency (32 slots, a 900 s deadline
// each), replies go to their waiting calls, cancels reach their handlers.
// Plain requests and replies are taken on the network thread; the read loop
// (Run) takes the rest, and every answer that must wait for the socket, so
// nothing more is read while it waits. Every request gets exactly
// one reply. A request keeps its slot until its reply has been handed to
// the socket, so a peer that reads slowly holds at most 32 replies here;
// the request after them, or one for which no thread can be had, is
// answered "busy" at once. A heartbeat pings every 20 s; only pongs move the read
// deadline, so a peer that stops answering ends the connection. Call sends
// the node's own requests (at most 32 in flight).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <google/protobuf/message.h>

#include "backend/internal/protocol/worksyncwire/frame.h"
#include "backend/internal/protocol/worksyncwire/handler.h"
#include "backend/pkg/context/context.h"
#include "backend/pkg/errors/errors.h"
#include "backend/pkg/sync/sync.h"
#include "backend/pkg/wsconn/conn.h"

namespace tessary::worksyncwire {

using Clock = std::chrono::steady_clock;

// Every duration and limit of the peer; tests shrink them.
struct PeerOptions {
  size_t read_limit = kMaxFrame;
  Clock::duration pong_wait = std::chrono::seconds(60);
  Clock::duration ping_period = std::chrono::seconds(20);
  Clock::duration ping_wait = std::chrono::seconds(10);
  Clock::duration write_wait = std::chrono::seconds(30);
  Clock::duration handler_timeout = std::chrono::seconds(900);
  Clock::duration cancel_grace = std::chrono::seconds(60);
  int request_slots = 32;
  int outstanding = 32;
  // Called by the read loop before each read, with the size of the message
  // read last (0 before the first); the read waits until it returns. For a
  // test end that reads slowly or not at all; none in the node.
  std::function<void(const Context&, size_t last_message_bytes)> before_read;
};

inline constexpr std::string_view kCodeBusy = "busy";
inline constexpr std::string_view kCodeWorkspaceError = "workspace_error";
inline constexpr std::string_view kBusyMessage = "too many workspace requests";

const Error& ErrBinaryOnly();       // "workspace requires binary messages"
const Error& ErrInvalidRequest();   // "invalid workspace request"

// An error from an error reply: text "code: message", carrying a
// RemoteError, and matching the domain error of a known wire code
// ("version_conflict", "file_quota_exceeded", "not_found").
Error NewRemoteError(std::string code, std::string message);

// The wire error for a failure: the known code of a domain error in its
// chain, else "workspace_error", with the full text; a RemoteError in the
// chain gives its own code and message instead.
tessary::worksync::v1::Error WireError(const Error& err);

class Peer {
 public:
  Peer(const Context& parent, std::unique_ptr<wsconn::WebSocket> conn, Handler handler, PeerOptions opts = {});
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Serves the connection until it fails and returns the first error; returns
  // only after every handler it started finished and the connection is
  // released. Called once.
  Status Run();

  // Sends one request and waits for its reply; `reply` (may be null) is
  // filled from the reply's payload.
  Status Call(const Context& ctx, std::string_view method, const google::protobuf::Message& request,
              google::protobuf::Message* reply);
  // The same, giving the reply as it arrived: a large payload stays in the
  // message it came in (DecodedFrame::payload()).
  Result<DecodedFrame> CallInPlace(const Context& ctx, std::string_view method,
                                   const google::protobuf::Message& request);

  // Ends the peer with `cause` (plain cancellation when none); safe to call
  // many times and from any thread. The first cause wins.
  void Close(std::optional<Error> cause = std::nullopt);

  const Context& context() const { return ctx_; }

  // Replies that found no waiting call (a second one, or one after the call
  // gave up); for tests.
  uint64_t StrayReplies() const { return stray_replies_.load(); }

 private:
  struct ReplySlot;
  struct Handling {
    uint64_t token;
    CancelFunc cancel;
  };

  // Encodes `env`, lets it go, and writes the frame once the write slot is
  // free: a waiting reply holds its frame only.
  Status Send(const Context& ctx, Envelope env);
  // Writes an encoded frame; the buffer goes back to the pool.
  Status SendFrame(const Context& ctx, std::unique_ptr<FrameBuffer> buf);
  // On the network thread: hands a plain reply to its call, or a plain
  // request to the task pool; false leaves the message to Run as it was.
  bool TakeMessage(wsconn::Message& m);
  // Answers request `id` with "busy"; false when the connection failed.
  Status SendBusy(uint64_t id);
  // Hands a request holding a slot to the task pool; false (the slot, the
  // handling entry and `req` given back) when no thread could be had.
  bool StartDispatch(DecodedFrame& req);
  void Dispatch(DecodedFrame req, Context hctx, CancelFunc hcancel, uint64_t token);
  // Drops the handling entry of request `id` made with `token`.
  void ForgetHandling(uint64_t id, uint64_t token);
  Reply Handle(const Context& hctx, const std::string& method, std::string_view payload);
  void Heartbeat();
  Error PeerCause() const;

  const PeerOptions opts_;
  wsconn::Conn conn_;
  Context ctx_;
  CancelFunc cancel_;
  Handler handler_;
  std::atomic<uint64_t> next_request_id_{0};
  std::atomic<uint64_t> stray_replies_{0};
  sync::TokenSemaphore write_slot_{1};

  std::mutex mu_;  // guards pending_ and handling_ only
  std::unordered_map<uint64_t, std::shared_ptr<ReplySlot>> pending_;
  std::unordered_multimap<uint64_t, Handling> handling_;
  uint64_t next_token_ = 0;

  sync::TokenSemaphore request_slots_;
  sync::TokenSemaphore outstanding_;
  sync::WaitGroup dispatches_;
};

}  // namespace tessary::worksyncwire
