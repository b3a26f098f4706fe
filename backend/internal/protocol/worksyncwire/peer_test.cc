// The peer over real loopback WebSocket connections: two peers talking, and
// a scripted raw end for what a well-behaved peer never sends.
#include "backend/internal/protocol/worksyncwire/peer.h"
#include "backend/internal/protocol/worksyncwire/frame_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <cstring>
#include <latch>
#include <random>
#include <set>
#include <thread>

#include "backend/internal/domain/errors.h"
#include "backend/pkg/wsconn/loopback.h"

namespace tessary::worksyncwire {
namespace {

using namespace std::chrono_literals;
using wire_error = tessary::worksync::v1::Error;

struct Pipe {
  std::unique_ptr<wsconn::WebSocket> client, server;
};

Pipe Connect() {
  auto pair = wsconn::ConnectLoopback();
  EXPECT_TRUE(pair) << pair.error().Text();
  EXPECT_EQ(pair->client->Subprotocol(), "tessary-computer.v5");
  return Pipe{std::move(pair->client), std::move(pair->server)};
}

std::string Frame(const Envelope& env) {
  FrameBuffer buf;
  EXPECT_TRUE(EncodeFrame(buf, env));
  return buf.data;
}

Envelope Request(uint64_t id, std::string method, std::string payload = "") {
  Envelope e;
  e.set_id(id);
  e.set_method(std::move(method));
  e.set_payload(std::move(payload));
  return e;
}

wire_error Msg(std::string code, std::string message = "") {
  wire_error e;
  e.set_code(std::move(code));
  e.set_message(std::move(message));
  return e;
}

// A peer running its read loop on a thread of its own.
struct Running {
  std::unique_ptr<Peer> peer;
  std::future<Status> done;

  Running(std::unique_ptr<wsconn::WebSocket> ws, Handler h, PeerOptions opts = {}) {
    peer = std::make_unique<Peer>(Context::Background(), std::move(ws), std::move(h), opts);
    done = std::async(std::launch::async, [p = peer.get()] { return p->Run(); });
  }
  ~Running() {
    peer->Close();
    if (done.valid()) done.wait();
  }
  Status Wait() { return done.get(); }
};

Reply NoHandler(const Context&, std::string_view, std::string_view) { return Fail("unexpected request"); }

// 1 MiB of noise: a reply field that is framed in pieces, not copied.
const std::string& DenseBytes() {
  static const std::string bytes = [] {
    std::mt19937 rng(17);
    std::string s(1u << 20, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  }();
  return bytes;
}

// The handler of the two-peer tests.
Reply TestHandler(const Context& ctx, std::string_view method, std::string_view payload) {
  wire_error in;
  if (!in.ParseFromString(std::string(payload))) return Fail("bad payload");
  if (method == "echo") return std::make_unique<wire_error>(Msg(in.code() + "!", in.message()));
  if (method == "empty") return nullptr;
  if (method == "dense") {
    auto e = std::make_unique<Envelope>();
    e->set_id(9);
    e->set_method("before");
    e->set_payload(DenseBytes());
    e->mutable_error()->set_message("after");
    return e;
  }
  if (method == "not_found") return Fail(Error::Wrap(domain::NotFound(), "no such file"));
  if (method == "remote") return Fail(Error::Prefix("outer", RemoteError{"denied", "not yours"}.ToError()));
  if (method == "throw") throw std::runtime_error("boom");
  if (method == "wait_cancel") {
    ctx.Wait();
    return Fail(*ctx.Err());
  }
  if (method == "huge") {
    auto e = std::make_unique<Envelope>();
    e->set_payload(std::string(kMaxEnvelope + 16, 'h'));
    return e;
  }
  return Fail("unknown method");
}

TEST(Peer, RequestsRepliesAndErrors) {
  auto pipe = Connect();
  Running server(std::move(pipe.server), TestHandler);
  Running client(std::move(pipe.client), NoHandler);
  auto ctx = Context::Background();

  wire_error reply;
  ASSERT_TRUE(client.peer->Call(ctx, "echo", Msg("hi", "there"), &reply));
  EXPECT_EQ(reply.code(), "hi!");
  EXPECT_EQ(reply.message(), "there");

  // A dense reply arrives whole, decoded or left where it came in.
  Envelope dense;
  ASSERT_TRUE(client.peer->Call(ctx, "dense", Msg("x"), &dense));
  EXPECT_EQ(dense.id(), 9u);
  EXPECT_EQ(dense.method(), "before");
  EXPECT_TRUE(dense.payload() == DenseBytes());
  EXPECT_EQ(dense.error().message(), "after");
  auto in_place = client.peer->CallInPlace(ctx, "dense", Msg("x"));
  ASSERT_TRUE(in_place) << in_place.error().Text();
  EXPECT_TRUE(in_place->in_body);
  EXPECT_EQ(in_place->payload(), dense.SerializeAsString());

  reply = Msg("stale");
  ASSERT_TRUE(client.peer->Call(ctx, "empty", Msg("x"), &reply));
  EXPECT_EQ(reply.code(), "");  // an empty payload decodes to the defaults

  struct Case {
    std::string method, code, message;
  } cases[] = {
      {"not_found", "not_found", "not_found: no such file"},
      {"remote", "denied", "not yours"},
      {"throw", "workspace_error", "workspace handler panic: boom"},
      {"nope", "workspace_error", "unknown method"},
  };
  for (const auto& c : cases) {
    auto st = client.peer->Call(ctx, c.method, Msg("x"), nullptr);
    ASSERT_FALSE(st) << c.method;
    const auto* remote = st.error().As<RemoteError>();
    ASSERT_NE(remote, nullptr) << c.method;
    EXPECT_EQ(remote->code, c.code) << c.method;
    EXPECT_EQ(remote->message, c.message) << c.method;
    EXPECT_EQ(st.error().Text(), c.code + ": " + c.message);
    EXPECT_EQ(st.error().Is(domain::NotFound()), c.code == "not_found");
  }
  // The connection survived every failure.
  EXPECT_TRUE(client.peer->Call(ctx, "echo", Msg("again"), &reply));
}

TEST(Peer, CancelBeforeAndDuringHandling) {
  auto pipe = Connect();
  Running server(std::move(pipe.server), TestHandler);
  Running client(std::move(pipe.client), NoHandler);

  auto [done_ctx, cancel_now] = Context::WithCancel(Context::Background());
  cancel_now();
  auto st = client.peer->Call(done_ctx, "echo", Msg("x"), nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Canceled()));

  // The handler sees the cancel and answers; the "workspace_error" reply
  // turns into the call context's error.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto start = Clock::now();
  st = client.peer->Call(ctx, "wait_cancel", Msg("x"), nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Canceled())) << st.error().Text();
  EXPECT_LT(Clock::now() - start, 5s);
  wire_error reply;
  EXPECT_TRUE(client.peer->Call(Context::Background(), "echo", Msg("after"), &reply));
}

TEST(Peer, UnansweredCancelClosesAfterGrace) {
  auto pipe = Connect();
  std::latch arrived(1), release(1);
  Running server(std::move(pipe.server), [&](const Context&, std::string_view, std::string_view) -> Reply {
    arrived.count_down();
    release.wait();  // ignores the cancel
    return nullptr;
  });
  // Released however the test ends, so the server's handler never blocks
  // the test's end.
  struct Release {
    std::latch& l;
    ~Release() { l.count_down(); }
  } release_on_exit{release};
  PeerOptions opts;
  opts.cancel_grace = 200ms;
  Running client(std::move(pipe.client), NoHandler, opts);
  // The call is cancelled once the server has it, however slow the machine.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Clock::time_point cancelled_at;
  std::jthread canceller([&, cancel = cancel] {
    arrived.wait();
    cancelled_at = Clock::now();
    cancel();
  });
  auto st = client.peer->Call(ctx, "stuck", Msg("x"), nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Canceled())) << st.error().Text();
  EXPECT_GE(Clock::now() - cancelled_at, 200ms);  // the grace was waited out
  auto run = client.Wait();
  EXPECT_FALSE(run);
}

TEST(Peer, ThirtyThirdRequestIsBusy) {
  auto pipe = Connect();
  std::atomic<int> running{0};
  std::latch release(1);
  Running server(std::move(pipe.server), [&](const Context&, std::string_view m, std::string_view) -> Reply {
    if (m == "quick") return nullptr;
    ++running;
    release.wait();
    return nullptr;
  });
  PeerOptions opts;
  opts.outstanding = 64;
  Running client(std::move(pipe.client), NoHandler, opts);

  std::vector<std::future<Status>> slow;
  for (int i = 0; i < 32; ++i)
    slow.push_back(std::async(std::launch::async, [&] {
      return client.peer->Call(Context::Background(), "slow", Msg("x"), nullptr);
    }));
  while (running.load() < 32) std::this_thread::sleep_for(1ms);

  auto st = client.peer->Call(Context::Background(), "quick", Msg("x"), nullptr);
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().As<RemoteError>(), nullptr);
  EXPECT_EQ(st.error().As<RemoteError>()->code, "busy");
  EXPECT_EQ(st.error().As<RemoteError>()->message, "too many workspace requests");

  release.count_down();
  for (auto& f : slow) EXPECT_TRUE(f.get());
  EXPECT_TRUE(client.peer->Call(Context::Background(), "quick", Msg("x"), nullptr));
}

TEST(Peer, ReplyTooLargeFailsOnlyThatRequest) {
  auto pipe = Connect();
  Running server(std::move(pipe.server), TestHandler);
  Running client(std::move(pipe.client), NoHandler);
  auto st = client.peer->Call(Context::Background(), "huge", Msg("x"), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "workspace_error: workspace frame too large");
  wire_error reply;
  EXPECT_TRUE(client.peer->Call(Context::Background(), "echo", Msg("still"), &reply));
  EXPECT_EQ(reply.code(), "still!");
}

// Reads replies on a raw connection until `n` have arrived (or it fails).
std::vector<Envelope> ReadReplies(wsconn::WebSocket& ws, size_t n) {
  std::vector<Envelope> out;
  while (out.size() < n) {
    auto m = ws.ReadMessage();
    if (!m) break;
    auto env = DecodeFrame(m->data);
    EXPECT_TRUE(env);
    if (env) out.push_back(std::move(*env));
  }
  return out;
}

TEST(Peer, ARequestKeepsItsSlotUntilItsReplyIsWritten) {
  // Replies of random bytes larger than the socket buffers take: while the
  // other end reads nothing none of them can be written, so all the slots
  // stay held after the handlers returned and the next request is busy.
  constexpr size_t kBig = 16u << 20;
  std::string noise(kBig, '\0');
  std::mt19937_64 rng(7);
  for (size_t i = 0; i + 8 <= noise.size(); i += 8) {
    uint64_t w = rng();
    std::memcpy(noise.data() + i, &w, 8);
  }
  auto pipe = Connect();
  PeerOptions opts;
  opts.request_slots = 4;
  std::atomic<int> returned{0};
  Running server(std::move(pipe.server),
                 [&](const Context&, std::string_view m, std::string_view) -> Reply {
                   if (m == "small") return nullptr;
                   auto e = std::make_unique<Envelope>();
                   e->set_payload(noise);
                   returned.fetch_add(1);
                   return e;
                 },
                 opts);
  auto& raw = *pipe.client;
  raw.SetReadLimit(kMaxFrame);
  for (uint64_t id = 1; id <= 4; ++id)
    ASSERT_TRUE(raw.WriteMessage(wsconn::MessageType::kBinary, Frame(Request(id, "big"))));
  auto until = Clock::now() + 30s;
  while (returned.load() < 4 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(returned.load(), 4);
  ASSERT_TRUE(raw.WriteMessage(wsconn::MessageType::kBinary, Frame(Request(5, "small"))));

  auto replies = ReadReplies(raw, 5);
  ASSERT_EQ(replies.size(), 5u);
  std::set<uint64_t> ids;
  for (const auto& r : replies) {
    ids.insert(r.id());
    if (r.id() == 5) {
      EXPECT_EQ(r.error().code(), "busy");
      continue;
    }
    EXPECT_FALSE(r.has_error()) << r.error().message();
    Envelope inner;
    ASSERT_TRUE(inner.ParseFromString(r.payload()));
    EXPECT_EQ(inner.payload().size(), kBig);
  }
  EXPECT_EQ(ids, (std::set<uint64_t>{1, 2, 3, 4, 5}));
  // Written, the replies gave their slots back.
  ASSERT_TRUE(raw.WriteMessage(wsconn::MessageType::kBinary, Frame(Request(6, "small"))));
  auto after = ReadReplies(raw, 1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].id(), 6u);
  EXPECT_FALSE(after[0].has_error());
}

TEST(Peer, ExactlyOneReplyPerRequest) {
  auto pipe = Connect();
  PeerOptions opts;
  opts.request_slots = 4;
  std::latch release(1);
  Running server(std::move(pipe.server),
                 [&](const Context& ctx, std::string_view m, std::string_view) -> Reply {
                   if (m == "block") release.wait();
                   if (m == "wait_cancel") ctx.Wait();
                   return nullptr;
                 },
                 opts);
  auto& raw = *pipe.client;
  // Four fill the slots, six more are refused, one is cancelled later, and
  // cancels and replies for unknown ids change nothing.
  for (uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(raw.WriteMessage(wsconn::MessageType::kBinary, Frame(Request(id, "block"))));
  ASSERT_TRUE(raw.WriteMessage(wsconn::MessageType::kBinary, Frame(Request(4, "wait_cancel"))));
  for (uint64_t id = 5; id <= 10; ++id) ASSERT_TRUE(raw.WriteMessage(wsconn::MessageType::kBinary, Frame(Request(id, "block"))));
  Envelope stray;
  stray.set_id(999);
  stray.set_cancel(true);
  stray.set_response(true);  // a cancel that also says response is a cancel
  ASSERT_TRUE(raw.WriteMessage(wsconn::MessageType::kBinary, Frame(stray)));
  auto busy = ReadReplies(raw, 6);
  ASSERT_EQ(busy.size(), 6u);
  for (const auto& r : busy) {
    EXPECT_EQ(r.error().code(), "busy");
    EXPECT_GE(r.id(), 5u);
  }
  Envelope cancel;
  cancel.set_id(4);
  cancel.set_cancel(true);
  ASSERT_TRUE(raw.WriteMessage(wsconn::MessageType::kBinary, Frame(cancel)));
  auto cancelled = ReadReplies(raw, 1);
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].id(), 4u);
  release.count_down();
  auto rest = ReadReplies(raw, 3);
  std::multiset<uint64_t> ids;
  for (const auto& r : rest) ids.insert(r.id());
  EXPECT_EQ(ids, (std::multiset<uint64_t>{1, 2, 3}));
  for (const auto& r : rest) EXPECT_FALSE(r.has_error());
}

TEST(Peer, ReusedRequestIdKeepsTheSecondCancellable) {
  auto pipe = Connect();
  std::latch first_may_end(1);
  std::atomic<int> seen{0};
  Running server(std::move(pipe.server), [&](const Context& ctx, std::string_view, std::string_view) -> Reply {
    if (seen.fetch_add(1) == 0) {
      first_may_end.wait();
      return nullptr;
    }
    ctx.Wait();
    return Fail(*ctx.Err());
  });
  auto& raw = *pipe.client;
  ASSERT_TRUE(raw.WriteMessage(wsconn::MessageType::kBinary, Frame(Request(5, "a"))));
  while (seen.load() < 1) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(raw.WriteMessage(wsconn::MessageType::kBinary, Frame(Request(5, "a"))));
  while (seen.load() < 2) std::this_thread::sleep_for(1ms);
  first_may_end.count_down();
  auto first = ReadReplies(raw, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0].has_error());
  Envelope cancel;
  cancel.set_id(5);
  cancel.set_cancel(true);
  ASSERT_TRUE(raw.WriteMessage(wsconn::MessageType::kBinary, Frame(cancel)));
  auto second = ReadReplies(raw, 1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].error().message(), "context canceled");
}

TEST(Peer, FirstCallHasIdOne) {
  auto pipe = Connect();
  Running client(std::move(pipe.client), NoHandler);
  auto call = std::async(std::launch::async, [&] {
    return client.peer->Call(Context::Background(), "hello", Msg("x"), nullptr);
  });
  auto m = pipe.server->ReadMessage();
  ASSERT_TRUE(m);
  auto req = DecodeFrame(m->data);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->id(), 1u);
  EXPECT_EQ(req->method(), "hello");
  Envelope reply;
  reply.set_id(1);
  reply.set_response(true);
  ASSERT_TRUE(pipe.server->WriteMessage(wsconn::MessageType::kBinary, Frame(reply)));
  ASSERT_TRUE(pipe.server->WriteMessage(wsconn::MessageType::kBinary, Frame(reply)));  // dropped
  EXPECT_TRUE(call.get());
}

std::string BrotliBomb(size_t plain_size) { return testing::BrotliFrameOf(std::string(plain_size, '\0')); }

// What ends the read loop, written by a scripted raw server.
TEST(Peer, ProtocolViolationsEndTheConnection) {
  struct Case {
    std::string name;
    std::function<void(wsconn::WebSocket&)> send;
    std::string want;  // text of Run's error, or empty to only require a failure
  } cases[] = {
      {"text message", [](auto& ws) { (void)ws.WriteMessage(wsconn::MessageType::kText, "hi"); },
       "workspace requires binary messages"},
      {"id 0", [](auto& ws) { (void)ws.WriteMessage(wsconn::MessageType::kBinary, Frame(Request(0, "fs.read"))); },
       "invalid workspace request"},
      {"empty method", [](auto& ws) { (void)ws.WriteMessage(wsconn::MessageType::kBinary, Frame(Request(3, ""))); },
       "invalid workspace request"},
      {"bad encoding", [](auto& ws) { (void)ws.WriteMessage(wsconn::MessageType::kBinary, std::string("\x07\x08\x01", 3)); },
       "unknown workspace encoding 7"},
      {"bomb", [](auto& ws) { (void)ws.WriteMessage(wsconn::MessageType::kBinary, BrotliBomb(80u << 20)); },
       "workspace frame too large"},
      {"oversized", [](auto& ws) { (void)ws.WriteMessage(wsconn::MessageType::kBinary, std::string(5000, '\0')); },
       ""},
      {"close frame", [](auto& ws) { wsconn::Shutdown(ws, 4001, "replaced"); }, "websocket: close 4001: replaced"},
  };
  for (auto& c : cases) {
    auto pipe = Connect();
    PeerOptions opts;
    if (c.name == "oversized") opts.read_limit = 4096;
    Running client(std::move(pipe.client), NoHandler, opts);
    c.send(*pipe.server);
    auto st = client.Wait();
    ASSERT_FALSE(st) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(st.error().Text(), c.want) << c.name;
    }
    if (c.name == "close frame") {
      const auto* ce = st.error().As<wsconn::CloseError>();
      ASSERT_NE(ce, nullptr);
      EXPECT_EQ(ce->code, 4001);
      EXPECT_EQ(ce->reason, "replaced");
    }
    // Calls after the end fail at once with the peer's cause.
    EXPECT_FALSE(client.peer->Call(Context::Background(), "x", Msg("x"), nullptr));
  }
}

TEST(Peer, SilentPeerTimesOutDespiteData) {
  auto pipe = Connect();
  PeerOptions opts;
  opts.ping_period = 50ms;
  opts.pong_wait = 300ms;
  Running client(std::move(pipe.client), NoHandler, opts);
  // The raw end writes replies for nobody but never reads, so it never pongs.
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    Envelope stray;
    stray.set_id(77);
    stray.set_response(true);
    while (!stop && pipe.server->WriteMessage(wsconn::MessageType::kBinary, Frame(stray))) std::this_thread::sleep_for(20ms);
  });
  auto start = Clock::now();
  auto st = client.Wait();
  stop = true;
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().As<wsconn::TimeoutError>(), nullptr) << st.error().Text();
  EXPECT_GE(Clock::now() - start, 250ms);
}

TEST(Peer, PongsKeepAnIdleConnectionAlive) {
  auto pipe = Connect();
  PeerOptions opts;
  opts.ping_period = 30ms;
  opts.pong_wait = 150ms;
  Running server(std::move(pipe.server), TestHandler);  // its read loop pongs
  Running client(std::move(pipe.client), NoHandler, opts);
  std::this_thread::sleep_for(600ms);
  wire_error reply;
  EXPECT_TRUE(client.peer->Call(Context::Background(), "echo", Msg("alive"), &reply));
}

TEST(Conn, ReleaseTwiceAndUseAfter) {
  auto pipe = Connect();
  wsconn::Conn conn(std::move(pipe.client));
  std::atomic<bool> blocked_read_ended{false};
  std::jthread reader([&] {
    (void)conn.Use([&](wsconn::WebSocket& ws) {
      EXPECT_FALSE(ws.ReadMessage());
      blocked_read_ended = true;  // still counted as a user here
      return Status{};
    });
  });
  std::this_thread::sleep_for(20ms);
  conn.Release();
  EXPECT_TRUE(blocked_read_ended.load());
  conn.Release();
  bool ran = false;
  auto st = conn.Use([&](wsconn::WebSocket&) {
    ran = true;
    return Status{};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "use of closed network connection");
  EXPECT_FALSE(ran);
  // The other side sees the connection end without a close frame.
  auto m = pipe.server->ReadMessage();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().As<wsconn::CloseError>(), nullptr);
}

TEST(WebSocket, PingBehindLongWriteIsNotTimedOutByIt) {
  auto pipe = Connect();
  // The server does not read for a while, so a large write stalls in the
  // socket buffers; the ping's own short wait starts only after it.
  std::string big(48u << 20, 'x');
  pipe.server->SetReadLimit(64u << 20);
  auto write = std::async(std::launch::async, [&] {
    return pipe.client->WriteMessage(wsconn::MessageType::kBinary, big);
  });
  std::this_thread::sleep_for(50ms);
  auto ping = std::async(std::launch::async, [&] { return pipe.client->WritePing("", 200ms); });
  std::this_thread::sleep_for(500ms);
  auto m = pipe.server->ReadMessage();  // drains the write
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->data.size(), big.size());
  EXPECT_TRUE(write.get());
  auto ps = ping.get();
  EXPECT_TRUE(ps) << ps.error().Text();
}

}  // namespace
}  // namespace tessary::worksyncwire
