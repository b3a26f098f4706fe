// The dialer against real servers on loopback: plain and TLS WebSockets,
// CONNECT and SOCKS5 proxies, refused upgrades, deadlines and cancellation;
// and the message filter of an established connection.
#include "backend/pkg/wsconn/dial.h"

#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include "backend/pkg/wsconn/io.h"
#include "backend/pkg/wsconn/loopback.h"
#include "backend/testsupport/proxy.h"
#include "backend/testsupport/testca.h"

namespace tessary::wsconn {
namespace {

using namespace std::chrono_literals;
namespace ssl = boost::asio::ssl;
using testsupport::MakeTestCertificates;
using testsupport::TestCertificates;
using testsupport::TestProxy;

TEST(ParseUrl, Table) {
  struct Case {
    std::string in, scheme, user, password, host, port, target;
    bool ok = true;
  } cases[] = {
      {"ws://127.0.0.1:8080/api/computer/ws", "ws", "", "", "127.0.0.1", "8080", "/api/computer/ws"},
      {"WSS://example.test", "wss", "", "", "example.test", "443", "/"},
      {"http://u:p%40ss@proxy.test:3128", "http", "u", "p@ss", "proxy.test", "3128", "/"},
      {"socks5h://[::1]:1080", "socks5h", "", "", "::1", "1080", "/"},
      {"ws://h/x?y=1#frag", "ws", "", "", "h", "80", "/x?y=1"},
      {"ws://h?q", "ws", "", "", "h", "80", "/?q"},
      {"no-scheme", "", "", "", "", "", "", false},
      {"ws://:80/", "", "", "", "", "", "", false},
      {"ws://h:99999/", "", "", "", "", "", "", false},
      {"ws://h:8a/", "", "", "", "", "", "", false},
      {"ws://[::1/", "", "", "", "", "", "", false},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.in);
    ASSERT_EQ(u.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->user, c.user) << c.in;
    EXPECT_EQ(u->password, c.password) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->target, c.target) << c.in;
  }
}

// A WebSocket echo server on loopback, plain or TLS, that records the
// request it accepted.
class EchoServer {
 public:
  explicit EchoServer(std::shared_ptr<ssl::context> tls = nullptr, AcceptDecision refuse = {}) {
    auto l = Listener::Open("127.0.0.1", 0, [this, tls, refuse](boost::asio::ip::tcp::socket s) {
      auto check = [this, refuse](const auto& req) {
        {
          std::lock_guard g(mu_);
          auth_ = std::string(req[boost::beast::http::field::authorization]);
          target_ = std::string(req.target());
        }
        AcceptDecision d = refuse;
        if (d.accept) d.subprotocol = "tessary-computer.v5";
        return d;
      };
      auto ws = tls ? AcceptTls(std::move(s), tls, check) : AcceptPlain(std::move(s), check);
      if (!ws) return;
      for (;;) {
        auto m = (*ws)->ReadMessage();
        if (!m || !(*ws)->WriteMessage(m->type, m->data)) return;
      }
    });
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
  }
  uint16_t Port() const { return listener_->Port(); }
  std::string Auth() {
    std::lock_guard g(mu_);
    return auth_;
  }
  std::string Target() {
    std::lock_guard g(mu_);
    return target_;
  }

 private:
  std::mutex mu_;
  std::string auth_, target_;
  std::unique_ptr<Listener> listener_;
};

struct Tls {
  std::shared_ptr<ssl::context> server;
  std::string ca_file;
  std::filesystem::path dir;
  TestCertificates pems;

  explicit Tls(std::vector<std::string> dns, std::vector<std::string> ips) {
    auto certs = MakeTestCertificates(dns, ips);
    EXPECT_TRUE(certs) << certs.error().Text();
    pems = *certs;
    server = std::make_shared<ssl::context>(ssl::context::tls_server);
    server->use_certificate_chain(boost::asio::buffer(certs->cert_pem));
    server->use_private_key(boost::asio::buffer(certs->key_pem), ssl::context::pem);
    dir = std::filesystem::temp_directory_path() / ("tessary-ca-" + std::to_string(getpid()) + "-" +
                                                    std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(dir);
    ca_file = (dir / "ca.pem").string();
    std::ofstream(ca_file) << certs->ca_pem;
  }
  ~Tls() { std::filesystem::remove_all(dir); }
};

void ExpectEcho(WebSocket& ws) {
  ASSERT_TRUE(ws.WriteMessage(MessageType::kBinary, "ping"));
  auto m = ws.ReadMessage();
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->data, "ping");
  EXPECT_EQ(ws.Subprotocol(), "tessary-computer.v5");
}

DialConfig Config(std::string url) {
  DialConfig c;
  c.url = std::move(url);
  c.headers = {{"Authorization", "Bearer secret-token"}};
  c.subprotocols = {"tessary-computer.v5"};
  c.timeout = 5s;
  return c;
}

TEST(Dial, PlainAndTlsDirect) {
  EchoServer plain;
  auto ws = Dial(Context::Background(), Config("ws://127.0.0.1:" + std::to_string(plain.Port()) + "/api/computer/ws"));
  ASSERT_TRUE(ws) << ws.error().Text();
  ExpectEcho(**ws);
  EXPECT_EQ(plain.Auth(), "Bearer secret-token");
  EXPECT_EQ(plain.Target(), "/api/computer/ws");

  Tls tls({"localhost"}, {"127.0.0.1"});
  EchoServer secure(tls.server);
  auto cfg = Config("wss://localhost:" + std::to_string(secure.Port()) + "/");
  cfg.ca_file = tls.ca_file;
  auto wss = Dial(Context::Background(), cfg);
  ASSERT_TRUE(wss) << wss.error().Text();
  ExpectEcho(**wss);
}

TEST(Dial, TlsIsAlwaysVerified) {
  Tls tls({"localhost"}, {});
  EchoServer secure(tls.server);
  const std::string port = std::to_string(secure.Port());
  // Not trusted: only the system's roots.
  EXPECT_FALSE(Dial(Context::Background(), Config("wss://localhost:" + port + "/")));
  // Trusted CA, but the certificate is not for this name.
  auto cfg = Config("wss://127.0.0.1:" + port + "/");
  cfg.ca_file = tls.ca_file;
  auto r = Dial(Context::Background(), cfg);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("TLS"), std::string::npos) << r.error().Text();
}

TEST(Dial, ThroughProxies) {
  Tls tls({"localhost"}, {"127.0.0.1"});
  EchoServer plain, secure(tls.server);
  struct Case {
    TestProxy::Kind kind;
    std::string scheme;
    bool wss;
    std::string want_target_host;
  } cases[] = {
      {TestProxy::Kind::kHttp, "http", false, "localhost"},
      {TestProxy::Kind::kHttp, "http", true, "localhost"},
      {TestProxy::Kind::kSocks5, "socks5h", false, "localhost"},  // the proxy resolves the name
      {TestProxy::Kind::kSocks5, "socks5", true, "127.0.0.1"},    // resolved here
  };
  for (const auto& c : cases) {
    auto started = TestProxy::Start(c.kind);
    ASSERT_TRUE(started) << started.error().Text();
    TestProxy& proxy = **started;
    const uint16_t port = c.wss ? secure.Port() : plain.Port();
    auto cfg = Config(std::string(c.wss ? "wss" : "ws") + "://localhost:" + std::to_string(port) + "/");
    cfg.ca_file = tls.ca_file;
    cfg.proxy = c.scheme + "://127.0.0.1:" + std::to_string(proxy.Port());
    auto ws = Dial(Context::Background(), cfg);
    ASSERT_TRUE(ws) << c.scheme << " wss=" << c.wss << ": " << ws.error().Text();
    ExpectEcho(**ws);
    EXPECT_EQ(proxy.Tunnels(), 1);
    ASSERT_EQ(proxy.Targets().size(), 1u);
    EXPECT_EQ(proxy.Targets()[0], c.want_target_host + ":" + std::to_string(port));
  }
}

TEST(Dial, ThroughAnHttpsProxy) {
  // TLS to the proxy first (verified like any peer), CONNECT inside it,
  // then the origin's own TLS inside the tunnel for wss.
  Tls tls({"localhost"}, {"127.0.0.1"});
  EchoServer plain, secure(tls.server);
  auto started = TestProxy::Start(TestProxy::Kind::kHttp);
  ASSERT_TRUE(started) << started.error().Text();
  TestProxy& proxy = **started;
  testsupport::TlsFront front(tls.pems.cert_pem, tls.pems.key_pem, proxy.Port());
  for (bool wss : {false, true}) {
    const uint16_t port = wss ? secure.Port() : plain.Port();
    auto cfg = Config(std::string(wss ? "wss" : "ws") + "://localhost:" + std::to_string(port) + "/");
    cfg.ca_file = tls.ca_file;
    cfg.proxy = "https://localhost:" + std::to_string(front.Port());
    auto ws = Dial(Context::Background(), cfg);
    ASSERT_TRUE(ws) << "wss=" << wss << ": " << ws.error().Text();
    ExpectEcho(**ws);
  }
  EXPECT_EQ(front.Connections(), 2);
  EXPECT_EQ(proxy.Tunnels(), 2);
  // A proxy whose certificate is not trusted is refused.
  auto cfg = Config("ws://localhost:" + std::to_string(plain.Port()) + "/");
  cfg.proxy = "https://localhost:" + std::to_string(front.Port());
  auto refused = Dial(Context::Background(), cfg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(proxy.Tunnels(), 2);
}

TEST(Dial, UnsupportedProxySchemeFailsClearly) {
  auto cfg = Config("ws://127.0.0.1:1/");
  cfg.proxy = "ftp://127.0.0.1:21";
  auto r = Dial(Context::Background(), cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "proxy: unsupported scheme \"ftp\" (use http, https, socks5 or socks5h)");
}

TEST(Dial, RefusedUpgradeKeepsTheResponse) {
  AcceptDecision refuse;
  refuse.accept = false;
  refuse.status = 426;
  refuse.body = R"({"code":"error.unsupported"})";
  refuse.content_type = "application/json";
  EchoServer server(nullptr, refuse);
  auto r = Dial(Context::Background(), Config("ws://127.0.0.1:" + std::to_string(server.Port()) + "/"));
  ASSERT_FALSE(r);
  const auto* hr = r.error().As<HandshakeResponse>();
  ASSERT_NE(hr, nullptr) << r.error().Text();
  EXPECT_EQ(hr->status, 426);
  EXPECT_EQ(hr->body, refuse.body);
}

// A listener that accepts and then never answers, so a dial hangs in the
// upgrade until its deadline or its context ends.
struct Silent {
  std::unique_ptr<Listener> listener;
  std::mutex mu;
  std::vector<boost::asio::ip::tcp::socket> held;
  Silent() {
    auto l = Listener::Open("127.0.0.1", 0, [this](boost::asio::ip::tcp::socket s) {
      std::lock_guard g(mu);
      held.push_back(std::move(s));
    });
    listener = std::move(*l);
  }
  ~Silent() {
    IoThread::Default().Call([&] {
      for (auto& s : held) s.close();
    });
  }
};

TEST(Dial, DeadlineAndCancellation) {
  Silent silent;
  auto cfg = Config("ws://127.0.0.1:" + std::to_string(silent.listener->Port()) + "/");
  cfg.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = Dial(Context::Background(), cfg);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().As<TimeoutError>(), nullptr) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  cfg.timeout = 30s;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  start = std::chrono::steady_clock::now();
  r = Dial(ctx, cfg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Canceled())) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(WebSocket, FilterTakesMessagesOnTheNetworkThread) {
  auto pair = ConnectLoopback();
  ASSERT_TRUE(pair) << pair.error().Text();
  std::vector<std::string> taken;  // touched on the network thread only, read after Close
  bool on_network_thread = true;
  pair->server->SetMessageFilter([&](Message& m) {
    on_network_thread = on_network_thread && IoThread::Default().InThread();
    if (m.data.rfind("take", 0) != 0) return false;
    taken.push_back(std::move(m.data));
    return true;
  });
  const std::string big(5u << 20, 'b');  // larger than any single read
  // The big write completes only as the server reads.
  auto writes = std::async(std::launch::async, [&] {
    for (std::string_view text : {std::string_view("take 1"), std::string_view("keep 1"), std::string_view("take 2"),
                                  std::string_view(big)})
      if (!pair->client->WriteMessage(MessageType::kBinary, text)) return false;
    return true;
  });
  auto first = pair->server->ReadMessage();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->data, "keep 1");
  auto second = pair->server->ReadMessage();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->data.size(), big.size());
  EXPECT_TRUE(second->data == big);
  EXPECT_TRUE(writes.get());
  pair->server->Close();  // clears the filter: nothing runs it from here on
  EXPECT_EQ(taken, (std::vector<std::string>{"take 1", "take 2"}));
  EXPECT_TRUE(on_network_thread);
}

}  // namespace
}  // namespace tessary::wsconn
