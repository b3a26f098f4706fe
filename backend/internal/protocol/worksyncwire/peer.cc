// The request/response peer: read loop, dispatch, calls, heartbeat.
#include "backend/internal/protocol/worksyncwire/peer.h"

#include <execinfo.h>

#include <condition_variable>
#include <new>
#include <system_error>
#include <thread>

#include "backend/internal/domain/errors.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/log/log.h"
#include "backend/pkg/sync/pool.h"
#include "backend/pkg/sync/spin.h"
#include "backend/proto/proto_check.h"

namespace tessary::worksyncwire {

namespace wire = tessary::worksync::v1;

const Error& ErrBinaryOnly() {
  static const Error e = Error::New("workspace requires binary messages");
  return e;
}

const Error& ErrInvalidRequest() {
  static const Error e = Error::New("invalid workspace request");
  return e;
}

namespace {

constexpr std::string_view kPanicMessage = "工作区请求处理器 panic";

struct KnownError {
  std::string_view code;
  const Error& (*error)();
};

// Searched in this order.
constexpr KnownError kKnownErrors[] = {
    {"version_conflict", &domain::Conflict},
    {"file_quota_exceeded", &domain::QuotaExceeded},
    {"not_found", &domain::NotFound},
};

std::string StackText() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  if (char** syms = backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) {
      out += syms[i];
      out += '\n';
    }
    free(syms);
  }
  return out;
}

}  // namespace

Error NewRemoteError(std::string code, std::string message) {
  std::vector<Error> also;
  for (const auto& k : kKnownErrors)
    if (k.code == code) also.push_back(k.error());
  return RemoteError{std::move(code), std::move(message)}.ToError(std::move(also));
}

wire::Error WireError(const Error& err) {
  wire::Error out;
  out.set_code(std::string(kCodeWorkspaceError));
  for (const auto& k : kKnownErrors) {
    if (err.Is(k.error())) {
      out.set_code(std::string(k.code));
      break;
    }
  }
  out.set_message(err.Text());
  if (const auto* remote = err.As<RemoteError>()) {
    out.set_code(remote->code);
    out.set_message(remote->message);
  }
  return out;
}

// The reply queue of one outstanding call (capacity one).
struct Peer::ReplySlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<DecodedFrame> reply;

  std::atomic<bool> arrived{false};

  // False for a second reply, which is dropped.
  bool Deliver(DecodedFrame env) {
    std::lock_guard g(mu);
    if (reply) return false;
    reply = std::move(env);
    arrived.store(true, std::memory_order_release);
    cv.notify_all();
    return true;
  }
};

Peer::Peer(const Context& parent, std::unique_ptr<wsconn::WebSocket> conn, Handler handler, PeerOptions opts)
    : opts_(opts),
      conn_(std::move(conn)),
      handler_(std::move(handler)),
      request_slots_(opts.request_slots),
      outstanding_(opts.outstanding) {
  std::tie(ctx_, cancel_) = Context::WithCancel(parent);
}

Peer::~Peer() { Close(); }

Error Peer::PeerCause() const {
  auto c = ctx_.Cause();
  return c ? *c : Canceled();
}

void Peer::Close(std::optional<Error> cause) {
  cancel_(std::move(cause));
  (void)conn_.Shutdown(0, "");
}

bool Peer::TakeMessage(wsconn::Message& m) {
  if (m.type != wsconn::MessageType::kBinary || m.data.empty() ||
      static_cast<unsigned char>(m.data[0]) != kEncodingPlain)
    return false;
  auto frame = DecodeFrameInPlace(std::move(m.data));
  if (!frame) return false;  // the message is left for the loop, which fails on it
  auto leave = [&] {
    if (frame->in_body) m.data = std::move(frame->body);  // the loop decodes it again
    return false;
  };
  const Envelope& env = frame->env;
  if (env.cancel()) return leave();
  if (env.response()) {
    std::shared_ptr<ReplySlot> slot;
    {
      std::lock_guard g(mu_);
      if (auto it = pending_.find(env.id()); it != pending_.end()) slot = it->second;
    }
    if (!slot || !slot->Deliver(std::move(*frame))) stray_replies_.fetch_add(1);
    return true;
  }
  // A request the loop would hand to the pool goes there from here; one
  // that is invalid or must be answered "busy" is left to the loop, which
  // can wait for the socket.
  if (opts_.before_read || env.id() == 0 || env.method().empty()) return leave();
  if (!request_slots_.TryAcquire()) return leave();
  if (!StartDispatch(*frame)) return leave();
  return true;
}

Status Peer::Run() {
  Status setup = conn_.Use([&](wsconn::WebSocket& ws) {
    ws.SetReadLimit(opts_.read_limit);
    auto wait = opts_.pong_wait;
    wsconn::WebSocket* raw = &ws;
    ws.SetPongHandler([raw, wait] { raw->SetReadDeadline(Clock::now() + wait); });
    ws.SetReadDeadline(Clock::now() + opts_.pong_wait);
    // Plain replies go to their callers and plain requests to the task pool
    // from the network thread, without a hand-off to this loop; compressed
    // messages are inflated here, and cancels and refusals made here.
    ws.SetMessageFilter([this](wsconn::Message& m) { return TakeMessage(m); });
    return Status{};
  });
  if (!setup) {
    Close(setup.error());
    conn_.Release();
    return setup;
  }

  std::jthread heartbeat;
  try {
    heartbeat = std::jthread([this] { Heartbeat(); });
  } catch (const std::system_error& e) {
    // No thread to be had: this connection ends, the process goes on.
    Error err = Error::New(StrCat("peer heartbeat: ", e.what()));
    Close(err);
    conn_.Release();
    return Fail(err);
  }

  Error loop_error = Canceled();
  size_t last_bytes = 0;
  for (;;) {
    if (opts_.before_read) opts_.before_read(ctx_, last_bytes);
    auto msg = conn_.ReadMessage();
    if (!msg) {
      loop_error = msg.error();
      break;
    }
    last_bytes = msg->data.size();
    if (msg->type != wsconn::MessageType::kBinary) {
      loop_error = ErrBinaryOnly();
      break;
    }
    auto frame = DecodeFrameInPlace(std::move(msg->data));
    if (!frame) {
      loop_error = frame.error();
      break;
    }
    const Envelope* env = &frame->env;
    const uint64_t id = env->id();
    if (env->cancel()) {
      std::lock_guard g(mu_);
      auto [b, e] = handling_.equal_range(id);
      for (auto it = b; it != e; ++it) it->second.cancel();
      continue;
    }
    if (env->response()) {
      std::shared_ptr<ReplySlot> slot;
      {
        std::lock_guard g(mu_);
        if (auto it = pending_.find(id); it != pending_.end()) slot = it->second;
      }
      if (!slot || !slot->Deliver(std::move(*frame))) stray_replies_.fetch_add(1);
      continue;
    }
    if (id == 0 || env->method().empty()) {
      loop_error = ErrInvalidRequest();
      break;
    }
    // While this busy reply waits for the socket the loop reads nothing
    // more: a peer that does not read stops sending too.
    if (!request_slots_.TryAcquire() || !StartDispatch(*frame)) {
      if (auto st = SendBusy(id); !st) {
        loop_error = st.error();
        break;
      }
    }
  }

  Close(loop_error);
  dispatches_.Wait();
  heartbeat = {};  // joins: the peer context has ended
  conn_.Release();
  return Fail(loop_error);
}

Status Peer::SendBusy(uint64_t id) {
  Envelope busy;
  busy.set_id(id);
  busy.set_response(true);
  busy.mutable_error()->set_code(std::string(kCodeBusy));
  busy.mutable_error()->set_message(std::string(kBusyMessage));
  return Send(ctx_, std::move(busy));
}

bool Peer::StartDispatch(DecodedFrame& req) {
  const uint64_t id = req.env.id();
  try {
    auto [hctx, hcancel] = Context::WithTimeout(ctx_, opts_.handler_timeout);
    uint64_t token;
    {
      std::lock_guard g(mu_);
      token = ++next_token_;
      handling_.emplace(id, Handling{token, hcancel});
    }
    std::function<void()> task;
    std::shared_ptr<DecodedFrame> held;
    try {
      held = std::make_shared<DecodedFrame>(std::move(req));
      task = [this, held, hctx, hcancel, token]() mutable {
        Dispatch(std::move(*held), std::move(hctx), std::move(hcancel), token);
        dispatches_.Done();
      };
    } catch (const std::bad_alloc&) {
    }
    dispatches_.Add();
    if (task && sync::TaskPool::Default().Submit(task)) return true;
    dispatches_.Done();
    if (held) req = std::move(*held);  // refused: the request goes back to the caller
    ForgetHandling(id, token);
    hcancel();
  } catch (const std::bad_alloc&) {
    // Not even the request's record could be made: busy, like a full pool.
  }
  request_slots_.Release();
  return false;
}

void Peer::ForgetHandling(uint64_t id, uint64_t token) {
  std::lock_guard g(mu_);
  auto [b, e] = handling_.equal_range(id);
  // Only this request's own entry: the cloud may reuse an id meanwhile.
  for (auto it = b; it != e; ++it) {
    if (it->second.token == token) {
      handling_.erase(it);
      return;
    }
  }
}

void Peer::Dispatch(DecodedFrame req, Context hctx, CancelFunc hcancel, uint64_t token) {
  const uint64_t id = req.env.id();
  Envelope reply;
  reply.set_id(id);
  reply.set_response(true);
  // The payload is serialised straight into its frame.
  std::unique_ptr<FrameBuffer> frame;
  try {
    Reply r = Handle(hctx, req.env.method(), req.payload());
    req = DecodedFrame();  // an upload's chunk need not wait with the reply
    if (r && *r) {
      frame = TakeFrameBuffer();
      // The frame is all the reply needs from here.
      auto encoded = EncodeReplyFrame(*frame, id, std::move(*r));
      if (!encoded) {
        ReleaseFrameBuffer(std::move(frame));
        r = Fail(encoded.error());
      }
    }
    if (!r) *reply.mutable_error() = WireError(r.error());
  } catch (const std::bad_alloc&) {
    ReleaseFrameBuffer(std::move(frame));
    reply.clear_payload();
    reply.mutable_error()->set_code(std::string(kCodeWorkspaceError));
    reply.mutable_error()->set_message(std::bad_alloc().what());
  }

  ForgetHandling(id, token);
  hcancel();

  // The slot is held until the reply is on the socket: replies that wait
  // for a slow reader count against the slots.
  Status st = frame ? SendFrame(ctx_, std::move(frame)) : Send(ctx_, std::move(reply));
  if (!st && st.error().Is(ErrFrameTooLarge())) {
    // A reply too large to frame fails this request only; the connection
    // carries on with the others.
    Envelope too_large;
    too_large.set_id(id);
    too_large.set_response(true);
    too_large.mutable_error()->set_code(std::string(kCodeWorkspaceError));
    too_large.mutable_error()->set_message(ErrFrameTooLarge().Text());
    st = Send(ctx_, std::move(too_large));
  }
  request_slots_.Release();
  if (!st) Close(st.error());
}

Reply Peer::Handle(const Context& hctx, const std::string& method, std::string_view payload) {
  std::string what;
  try {
    return handler_(hctx, method, payload);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  log::FromContext(hctx)->Error(kPanicMessage,
                                {{"panic", what}, {"stack", StackText()}, {"method", method}});
  return Fail(StrCat("workspace handler panic: ", what));
}

Status Peer::Send(const Context& ctx, Envelope env) {
  if (ctx.Done()) return Fail(*ctx.Err());
  auto buf = TakeFrameBuffer();
  if (auto st = EncodeFrame(*buf, env); !st) {
    ReleaseFrameBuffer(std::move(buf));
    return st;
  }
  Envelope().Swap(&env);
  return SendFrame(ctx, std::move(buf));
}

Status Peer::SendFrame(const Context& ctx, std::unique_ptr<FrameBuffer> buf) {
  if (ctx.Done()) {
    ReleaseFrameBuffer(std::move(buf));
    return Fail(*ctx.Err());
  }
  if (!write_slot_.Acquire(ctx_, ctx)) {
    ReleaseFrameBuffer(std::move(buf));
    if (ctx_.Done()) return Fail(PeerCause());
    return Fail(*ctx.Err());
  }
  Status st;
  if (ctx_.Done()) {
    st = Fail(PeerCause());
  } else if (ctx.Done()) {
    st = Fail(*ctx.Err());
  } else {
    const std::string_view pieces[] = {buf->data, buf->bulk, buf->tail};
    st = conn_.Use([&](wsconn::WebSocket& ws) {
      return ws.WriteMessage(wsconn::MessageType::kBinary, pieces, Clock::now() + opts_.write_wait);
    });
    if (!st) Close(st.error());
  }
  write_slot_.Release();
  ReleaseFrameBuffer(std::move(buf));
  return st;
}

void Peer::Heartbeat() {
  for (;;) {
    if (ctx_.WaitFor(opts_.ping_period)) return;
    Status st = conn_.Use([&](wsconn::WebSocket& ws) { return ws.WritePing("", opts_.ping_wait); });
    if (!st) {
      Close(st.error());
      return;
    }
  }
}

Status Peer::Call(const Context& ctx, std::string_view method, const google::protobuf::Message& request,
                  google::protobuf::Message* reply_msg) {
  auto rep = CallInPlace(ctx, method, request);
  if (!rep) return Fail(rep.error());
  if (reply_msg != nullptr) return proto::Decode(rep->payload(), reply_msg);
  return {};
}

Result<DecodedFrame> Peer::CallInPlace(const Context& ctx, std::string_view method,
                                       const google::protobuf::Message& request) {
  if (ctx.Done()) return Fail(*ctx.Err());
  if (ctx_.Done()) return Fail(PeerCause());
  auto payload = proto::Encode(request);
  if (!payload) return Fail(payload.error());

  if (!outstanding_.Acquire(ctx_, ctx)) {
    if (ctx_.Done()) return Fail(PeerCause());
    return Fail(*ctx.Err());
  }
  struct TokenBack {
    sync::TokenSemaphore& s;
    ~TokenBack() { s.Release(); }
  } token_back{outstanding_};

  const uint64_t id = ++next_request_id_;
  auto slot = std::make_shared<ReplySlot>();
  {
    std::lock_guard g(mu_);
    pending_[id] = slot;
  }
  struct PendingBack {
    Peer& p;
    uint64_t id;
    ~PendingBack() {
      std::lock_guard g(p.mu_);
      p.pending_.erase(id);
    }
  } pending_back{*this, id};

  Envelope req;
  req.set_id(id);
  req.set_method(std::string(method));
  req.set_payload(std::move(*payload));
  if (auto st = Send(ctx, std::move(req)); !st) return Fail(st.error());

  auto notify = [&] {
    std::lock_guard g(slot->mu);
    slot->cv.notify_all();
  };
  auto wake_peer = ctx_.AfterFunc(notify);
  auto wake_call = ctx.AfterFunc(notify);
  bool cancel_sent = false;
  Clock::time_point grace_end = Clock::time_point::max();
  sync::SpinFor([&] { return slot->arrived.load(std::memory_order_acquire); });
  for (;;) {
    std::unique_lock lk(slot->mu);
    auto ready = [&] {
      return slot->reply.has_value() || ctx_.Done() || (!cancel_sent && ctx.Done()) || Clock::now() >= grace_end;
    };
    if (grace_end == Clock::time_point::max())
      slot->cv.wait(lk, ready);
    else
      slot->cv.wait_until(lk, grace_end, ready);
    if (slot->reply) break;
    if (ctx_.Done()) return Fail(PeerCause());
    if (!cancel_sent && ctx.Done()) {
      lk.unlock();
      cancel_sent = true;
      Envelope cancel;
      cancel.set_id(id);
      cancel.set_cancel(true);
      if (auto st = Send(ctx_, std::move(cancel)); !st) return Fail(st.error());
      grace_end = Clock::now() + opts_.cancel_grace;
      continue;
    }
    if (Clock::now() >= grace_end) {
      lk.unlock();  // Close wakes this slot through the peer context
      Error e = *ctx.Err();
      Close(e);
      return Fail(e);
    }
  }

  const Envelope& rep = slot->reply->env;
  if (rep.has_error()) {
    if (ctx.Done() && rep.error().code() == kCodeWorkspaceError) return Fail(*ctx.Err());
    return Fail(NewRemoteError(rep.error().code(), rep.error().message()));
  }
  return std::move(*slot->reply);
}

}  // namespace tessary::worksyncwire
