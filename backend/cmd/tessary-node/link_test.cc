// The cloud link loop inside a running node (Run on pipes) with shrunk
// waits, against the local cloud: the back-off sequence and its reset, the
// wait after "replaced" and the wake that cuts it short, calls without a
// connection, and wss through a TLS front with a CA made in the test.
#include "backend/cmd/tessary-node/link.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "backend/cmd/tessary-devcloud/cloud.h"
#include "backend/cmd/tessary-devcloud/link.h"
#include "backend/cmd/tessary-devcloud/server.h"
#include "backend/cmd/tessary-node/node.h"
#include "backend/cmd/tessary-node/account/pairing.h"
#include "backend/internal/protocol/cloudapi.h"
#include "backend/pkg/httpclient/httpclient.h"
#include "backend/pkg/log/log.h"
#include "backend/testsupport/proxy.h"
#include "backend/testsupport/testca.h"

namespace tessary::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The node ignores SIGPIPE at start; so does this process, which hosts it.
const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// A node served by Run on a thread, its desktop channel on pipes and its
// log in a memory file.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/node-linkloop-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto server = devcloud::Server::Start("127.0.0.1", 0);
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    cloud_ = std::make_unique<devcloud::Cloud>(*server_);
    cloud_link_ = std::make_unique<devcloud::Link>(*server_, *cloud_);
    log_fd_ = ::memfd_create("node-log", MFD_CLOEXEC);
    opts_.first_delay = 50ms;
    opts_.max_delay = 400ms;
    opts_.replaced_wait = 1500ms;
  }
  void TearDown() override {
    StopNode();
    cloud_link_->Stop();
    server_->Stop();
    ::close(log_fd_);
    fs::remove_all(dir_);
  }

  void StartNode(const std::string& server) {
    Config cfg{server, dir_ + "/data", dir_ + "/cache", "", "1.0.5"};
    Factories parts = DefaultFactories();
    parts.link = [this](Node& n) { return NewCloudLink(n, opts_); };
    ASSERT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    auto logger = std::make_shared<log::Logger>(log_fd_);
    node_ = std::thread([this, cfg, parts, logger] {
      Context ctx = log::WithLogger(Context::Background(), logger);
      EXPECT_TRUE(node::Run(ctx, in_[0], out_[1], cfg, parts, node_options_));
      ::close(out_[1]);
    });
    Send(R"({"method":"proxy","params":{"proxy":""}})");
    ASSERT_TRUE(Answer(0).contains("result"));
  }
  void StopNode() {
    if (!node_.joinable()) return;
    ::close(in_[1]);
    node_.join();
    ::close(in_[0]);
    ::close(out_[0]);
  }
  void Send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(in_[1], l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The answer with this id (0: the one without), passing over events.
  nlohmann::json Answer(int id) {
    auto end = Clock::now() + 20s;
    while (Clock::now() < end) {
      size_t nl = buf_.find('\n');
      if (nl == std::string::npos) {
        pollfd p{out_[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char chunk[4096];
        ssize_t n = ::read(out_[0], chunk, sizeof chunk);
        if (n <= 0) break;
        buf_.append(chunk, static_cast<size_t>(n));
        continue;
      }
      auto j = nlohmann::json::parse(buf_.substr(0, nl));
      buf_.erase(0, nl + 1);
      if (j.contains("event")) continue;
      if ((id == 0 && !j.contains("id")) || (j.contains("id") && j["id"] == id)) return j;
    }
    return {{"error", "no answer"}};
  }
  nlohmann::json Request(int id, const std::string& method, nlohmann::json params = nlohmann::json::object()) {
    Send(nlohmann::json{{"id", id}, {"method", method}, {"params", params}}.dump());
    return Answer(id);
  }
  // Asks for the status until its state is `state`.
  bool WaitState(const std::string& state) {
    auto end = Clock::now() + 20s;
    while (Clock::now() < end) {
      auto r = Request(next_id_++, "status");
      if (r.contains("result") && r["result"]["state"] == state) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  void Pair() {
    Request(1, "account", {{"account", "alice"}, {"token", ""}});
    auto r = Request(2, "pair", {{"code", cloud_->IssueCode()}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
  }
  // The retry_in values of the node's dial-failure records so far.
  std::vector<int64_t> Retries() {
    std::vector<int64_t> out;
    off_t size = ::lseek(log_fd_, 0, SEEK_END);
    std::string all(static_cast<size_t>(size), '\0');
    EXPECT_EQ(::pread(log_fd_, all.data(), all.size(), 0), size);
    size_t at = 0;
    while (at < all.size()) {
      size_t nl = all.find('\n', at);
      auto rec = nlohmann::json::parse(all.substr(at, nl - at));
      if (rec["message"] == kLogDialFailed) out.push_back(rec["retry_in"].get<int64_t>());
      at = nl + 1;
    }
    return out;
  }
  bool WaitRetries(size_t n) {
    auto end = Clock::now() + 20s;
    while (Clock::now() < end) {
      if (Retries().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string dir_;
  std::unique_ptr<devcloud::Server> server_;
  std::unique_ptr<devcloud::Cloud> cloud_;
  std::unique_ptr<devcloud::Link> cloud_link_;
  LinkOptions opts_;
  Options node_options_;
  int log_fd_ = -1;
  int in_[2] = {-1, -1}, out_[2] = {-1, -1};
  std::string buf_;
  int next_id_ = 100;
  std::thread node_;
};

TEST_F(LinkTest, BackOffDoublesToItsLimitAndStartsOverAfterAConnection) {
  for (int i = 0; i < 6; ++i) cloud_link_->RefuseNext({503, R"({"code":"unavailable"})"});
  StartNode(server_->Origin());
  Pair();
  ASSERT_TRUE(cloud_link_->WaitHello(1, 20s));
  EXPECT_EQ(Retries(), (std::vector<int64_t>{50, 100, 200, 400, 400, 400}));
  // After a connection the delay is back at its start.
  for (int i = 0; i < 2; ++i) cloud_link_->RefuseNext({503, R"({"code":"unavailable"})"});
  ASSERT_TRUE(cloud_link_->Drop());
  ASSERT_TRUE(cloud_link_->WaitHello(2, 20s));
  EXPECT_EQ(Retries(), (std::vector<int64_t>{50, 100, 200, 400, 400, 400, 50, 100}));
}

TEST_F(LinkTest, ReplacedWaitsUnlessAWakeComes) {
  StartNode(server_->Origin());
  Pair();
  ASSERT_TRUE(cloud_link_->WaitHello(1, 20s));
  // An account line while connected wakes the loop too, for nothing: that
  // wake must not cut the pause after "replaced" short.
  const std::string token = cloud_->devices().back().token;
  ASSERT_TRUE(Request(3, "account", {{"account", "alice"}, {"token", token}}).contains("result"));
  auto closed = Clock::now();
  ASSERT_TRUE(cloud_link_->Close("replaced"));
  ASSERT_TRUE(cloud_link_->WaitHello(2, 20s));
  EXPECT_GE(Clock::now() - closed, 1400ms);
  // A wake during the pause ends it at once.
  ASSERT_TRUE(WaitState("online"));
  ASSERT_TRUE(cloud_link_->Close("replaced"));
  ASSERT_TRUE(WaitState("connecting"));
  EXPECT_EQ(cloud_link_->Accepted(), 2u);
  auto woken = Clock::now();
  Request(4, "account", {{"account", "alice"}, {"token", token}});
  ASSERT_TRUE(cloud_link_->WaitHello(3, 20s));
  EXPECT_LT(Clock::now() - woken, 1000ms);
  EXPECT_TRUE(Retries().empty());
}

TEST_F(LinkTest, AStaleEnvironmentIsReadAgainAndAChangeSaysHelloAgain) {
  // The commands' PATH comes from a system file of the test's; a program
  // that appears there changes what the cloud is told.
  std::string bin = dir_ + "/bin";
  fs::create_directories(bin);
  std::ofstream(dir_ + "/environment") << "PATH=" << bin << "\n";
  node_options_.env.etc_environment = dir_ + "/environment";
  node_options_.env_max_age = 1ms;
  StartNode(server_->Origin());
  Pair();
  ASSERT_TRUE(cloud_link_->WaitHello(1, 20s));
  auto has = [](const computer::v1::Hello& h, const std::string& name) {
    const auto& p = h.environment().programs();
    return std::find(p.begin(), p.end(), name) != p.end();
  };
  EXPECT_FALSE(has(*cloud_link_->LastHello(), "node"));
  std::ofstream(bin + "/node") << "#!/bin/sh\n";
  fs::permissions(bin + "/node", fs::perms::owner_all);
  // Any user of the environment finds it stale: it gets the old one at once
  // and a read in the background reports the change on the same link. A
  // read already under way when the program appeared may miss it, so the
  // cloud keeps asking.
  computer::v1::ProgramsRequest req;
  req.add_names("git");
  bool told = false;
  for (int i = 0; i < 200 && !told; ++i) {
    ASSERT_TRUE(cloud_link_->Call<computer::v1::ProgramsResponse>(Context::Background(), "env.programs", req));
    told = cloud_link_->WaitHello(2, 50ms);
  }
  ASSERT_TRUE(told);
  EXPECT_TRUE(has(*cloud_link_->LastHello(), "node"));
  EXPECT_EQ(cloud_link_->Accepted(), 1u);
}

TEST_F(LinkTest, GateCallsFailOfflineWithoutAConnection) {
  Config cfg{"http://127.0.0.1:1", dir_ + "/data", dir_ + "/cache", "", "1.0.5"};
  Store store(cfg.data_dir);
  Control control(-1);
  Node n(cfg, "", "", control, store);
  CloudLink link(n, opts_);
  computer::v1::CloudRunRequest req;
  computer::v1::CloudRunResponse reply;
  auto st = link.Call(Context::Background(), "cloud.run", req, &reply);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "computer_offline: not connected to Tessary");
}

TEST_F(LinkTest, SecureLinkThroughATestAuthority) {
  auto certs = testsupport::MakeTestCertificates({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(certs) << certs.error().Text();
  std::string ca_file = dir_ + "/ca.pem";
  std::ofstream(ca_file) << certs->ca_pem;
  testsupport::TlsFront front(certs->cert_pem, certs->key_pem, server_->port());
  std::string origin = "https://127.0.0.1:" + std::to_string(front.Port());

  // Paired beforehand: the device and its account file, as pairing leaves
  // them; the token comes with the account line.
  httpclient::Client api({});
  httpclient::Request pairing;
  pairing.method = "POST";
  pairing.url = server_->Origin() + std::string(cloudapi::kPairPath);
  pairing.headers = {{"Content-Type", "application/json"}};
  pairing.body = nlohmann::json{{"code", cloud_->IssueCode()}}.dump();
  auto paired = api.Do(Context::Background(), pairing);
  ASSERT_TRUE(paired && paired->status == 200);
  auto device = nlohmann::json::parse(paired->body);
  fs::create_directories(dir_ + "/data/accounts");
  {
    Store store(dir_ + "/data");
    std::ofstream(store.AccountFile("alice"))
        << EncodePersisted({origin, device["device_id"].get<std::string>(), {}, false});
  }

  opts_.ca_file = ca_file;
  StartNode(origin);
  Request(1, "account", {{"account", "alice"}, {"token", device["token"].get<std::string>()}});
  ASSERT_TRUE(cloud_link_->WaitHello(1, 20s));
  EXPECT_EQ(front.Connections(), 1);
  EXPECT_EQ(cloud_link_->DeviceId(), device["device_id"].get<std::string>());

  // Without the authority the same origin never connects: each attempt is
  // a logged failure.
  StopNode();
  opts_.ca_file.clear();
  StartNode(origin);
  Request(1, "account", {{"account", "alice"}, {"token", device["token"].get<std::string>()}});
  ASSERT_TRUE(WaitRetries(2));
  EXPECT_EQ(cloud_link_->Accepted(), 1u);
}

}  // namespace
}  // namespace tessary::node
