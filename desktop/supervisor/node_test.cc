// The supervisor with the real tessary-node as its child and tessary-devcloud
// as the cloud: pairing through node_request with the credential kept before
// the answer, status events, a child killed from outside and started again,
// stop_node, node.log rotation, and a proxy change reaching the running
// child.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "desktop/supervisor/credentials.h"
#include "desktop/supervisor/node.h"
#include "desktop/supervisor/node_request.h"
#include "desktop/supervisor/supervisor.h"
#include "desktop/supervisor/testing/supervisor_testing.h"

namespace tessary::desktop::supervisor {
namespace {

using framework::Json;
using testing::Desktop;

constexpr std::string_view kService = "Tessary desktop";

std::function<bool(const std::string&)> InState(std::string state) {
  return [state = "\"state\":\"" + state + "\""](const std::string& payload) {
    return payload.find(state) != std::string::npos;
  };
}

// The devcloud, a desktop in a scratch tree and an in-memory keychain.
struct RealNodeRun {
  RealNodeRun() { std::filesystem::create_directories(desktop.DataDir() / "node"); }
  ~RealNodeRun() {
    // The node's own log tells why a test failed.
    if (!::testing::Test::HasFailure()) return;
    std::ifstream log(logs / "node.log");
    std::string text{std::istreambuf_iterator<char>(log), {}};
    std::cerr << "node.log:\n" << text.substr(text.size() > 8000 ? text.size() - 8000 : 0) << "\n";
  }

  NodeOptions Options() {
    NodeOptions o = desktop.Options(testing::NodeBinary());
    // The runtime's content host is the devcloud too, so the node never
    // looks up a name outside.
    o.child_environment.push_back("TESSARY_CONTENT_ORIGIN=" + cloud->Origin());
    o.open_keychain = testing::OpenMemory(store);
    return o;
  }
  void SignIn(std::string_view account) {
    std::ofstream(desktop.DataDir() / "node" / "account") << account;
  }
  void Start(NodeOptions options) { ASSERT_TRUE(start_node_with(desktop.app(), cloud->Origin(), std::move(options))); }
  Node& node() { return *desktop.node(); }
  std::optional<std::string> Secret() const { return store->Secret(kService, cloud->Origin()); }

  tessary::platform::testing::TempTree tmp;
  std::unique_ptr<testing::DevCloud> cloud = testing::DevCloud::Start(tmp.At("devcloud.log")).value();
  Desktop desktop{tmp.At("desktop")};
  std::filesystem::path logs = desktop.LogDir();
  std::shared_ptr<testing::MemoryStore> store = std::make_shared<testing::MemoryStore>();
};

TEST(RealNode, PairsAndUnpairsWithTheCredentialKeptBeforeTheAnswer) {
  auto log = testing::CaptureSink::Install();
  RealNodeRun run;
  run.SignIn("alice");
  run.Start(run.Options());
  ASSERT_TRUE(run.desktop.WaitForStatus(InState("unpaired")));

  auto paired = node_request(run.node(), "pair", {{"code", run.cloud->NewCode().value()}});
  ASSERT_TRUE(paired) << paired.error().dump();
  EXPECT_EQ((*paired)["state"], "connecting");
  EXPECT_TRUE((*paired)["device_id"].is_string());
  // The node's credential event came before its answer, and was kept before
  // the answer was handed over.
  auto secret = run.Secret();
  ASSERT_TRUE(secret);
  auto map = parse_device_credentials(*secret).value();
  ASSERT_EQ(map.size(), 1u);
  const std::string token = map.at("alice");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(run.node().credential_cache.Get(), map);
  ASSERT_TRUE(run.desktop.WaitForStatus(InState("online")));

  auto unpaired = node_request(run.node(), "unpair", Json::object());
  ASSERT_TRUE(unpaired) << unpaired.error().dump();
  EXPECT_EQ((*unpaired)["state"], "unpaired");
  EXPECT_EQ(run.Secret(), std::nullopt);
  // The node's own errors pass through unchanged.
  auto again = node_request(run.node(), "nope", Json::object());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Json({{"code", "failed"}, {"message", "unknown method nope"}}));

  const auto logs = run.desktop.LogDir();
  run.desktop.Finish();
  for (const auto& r : log->Records()) EXPECT_EQ(r.message.find(token), std::string::npos) << r.message;
  std::ifstream node_log(logs / "node.log");
  const std::string node_log_text{std::istreambuf_iterator<char>(node_log), {}};
  EXPECT_EQ(node_log_text.find(token), std::string::npos);
}

TEST(RealNode, AChildKilledFromOutsideIsStartedAgainAfterTheDelay) {
  RealNodeRun run;
  run.Start(run.Options());
  ASSERT_TRUE(run.desktop.WaitForStatus(InState("signed_out")));
  ASSERT_TRUE(node_request(run.node(), "status", Json::object()));
  const int first = run.node().child_pid().value();

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(run.desktop.WaitForStatus([](const std::string& p) { return p == stopped_status().dump(); }));
  ASSERT_TRUE(run.desktop.WaitUntilBothSleep());
  EXPECT_FALSE(is_running(run.node()));
  EXPECT_FALSE(testing::ProcessLives(first));

  run.desktop.app().journal().Clear();
  run.desktop.app().clock().Advance(std::chrono::seconds(3));
  ASSERT_TRUE(run.desktop.WaitForStatus(InState("signed_out")));
  EXPECT_NE(run.node().child_pid().value_or(first), first);
  auto status = node_request(run.node(), "status", Json::object());
  ASSERT_TRUE(status) << status.error().dump();
  EXPECT_EQ((*status)["version"], "1.0.5");
  EXPECT_EQ(run.node().request_counter.load(), 2u);
}

TEST(RealNode, StopNodeLetsTheNodeEndByItself) {
  RealNodeRun run;
  NodeOptions options = run.Options();
  options.stop_deadline = std::chrono::seconds(60);  // the node ends by itself long before
  run.Start(std::move(options));
  ASSERT_TRUE(run.desktop.WaitForStatus(InState("signed_out")));
  const int pid = run.node().child_pid().value();

  EXPECT_EQ(stop_node_child(run.node()), ChildEnd::kEnded);
  EXPECT_FALSE(testing::ProcessLives(pid));
  stop_node(run.desktop.app());  // again: at once
  EXPECT_EQ(node_request(run.node(), "status", Json::object()).error(), failed_error(kNotRunningText));
  run.desktop.Finish();
  for (const auto& payload : run.desktop.StatusEvents()) EXPECT_NE(payload, stopped_status().dump());
}

TEST(RealNode, NodeLogMovesToOldLogOncePastItsLimit) {
  struct Case {
    uint64_t size;
    bool moved;
  };
  for (const Case c : {Case{0x3FFFFF, false}, Case{0x400000, true}}) {
    RealNodeRun run;
    const auto logs = run.desktop.LogDir();
    std::filesystem::create_directories(logs);
    { std::ofstream(logs / "old.log") << "older"; }
    { std::ofstream(logs / "node.log"); }
    std::filesystem::resize_file(logs / "node.log", c.size);  // sparse
    run.Start(run.Options());
    ASSERT_TRUE(run.desktop.WaitForStatus(InState("signed_out")));
    run.desktop.Finish();

    if (c.moved) {
      EXPECT_EQ(std::filesystem::file_size(logs / "old.log"), c.size);
      EXPECT_LT(std::filesystem::file_size(logs / "node.log"), c.size);
    } else {
      std::ifstream old(logs / "old.log");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "older");
      EXPECT_GE(std::filesystem::file_size(logs / "node.log"), c.size);
    }
  }
}

// A forward proxy that only notes the request line of each connection and
// refuses to carry it.
class NotingProxy {
 public:
  NotingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~NotingProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<std::string> Requests() {
    std::lock_guard g(mu_);
    return requests_;
  }

 private:
  void Serve() {
    for (;;) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::string head;
      char buf[1024];
      while (head.find("\r\n") == std::string::npos) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard g(mu_);
        requests_.push_back(head.substr(0, head.find("\r\n")));
      }
      constexpr std::string_view kRefusal = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(conn, kRefusal.data(), kRefusal.size());
      ::close(conn);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;  // guards requests_
  std::vector<std::string> requests_;
};

TEST(RealNode, AProxyChangeReachesTheRunningChild) {
  NotingProxy proxy;
  RealNodeRun run;
  run.SignIn("alice");
  auto system_proxy = std::make_shared<tessary::desktop::supervisor::Locked<std::string>>();
  NodeOptions options = run.Options();
  options.proxy_for_url = [system_proxy](std::string_view) { return system_proxy->Get(); };
  run.Start(std::move(options));
  ASSERT_TRUE(run.desktop.WaitForStatus(InState("unpaired")));
  EXPECT_EQ(run.node().last_proxy.Get(), "");

  // The watcher's next pass finds the new setting and tells the child.
  system_proxy->Set(proxy.Url());
  ASSERT_TRUE(run.desktop.app().clock().WaitForSleepers(1));
  run.desktop.app().clock().Advance(std::chrono::seconds(15));
  ASSERT_TRUE(run.desktop.app().clock().WaitForSleepers(1));
  EXPECT_EQ(run.node().last_proxy.Get(), proxy.Url());

  // The node's next call to the cloud goes through it.
  auto paired = node_request(run.node(), "pair", {{"code", run.cloud->NewCode().value()}});
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error()["code"], "failed") << paired.error().dump();
  // (The runtime's manifest may go the same way: its host is the devcloud.)
  const std::string pair_request = "POST " + run.cloud->Origin() + "/api/computer/pair HTTP/1.1";
  auto seen = proxy.Requests();
  EXPECT_NE(std::find(seen.begin(), seen.end(), pair_request), seen.end())
      << ::testing::PrintToString(seen) << " " << paired.error().dump();
}

}  // namespace
}  // namespace tessary::desktop::supervisor
