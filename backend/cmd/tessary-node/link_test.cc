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
#include "backend/cmd/tessary-node/account/store.h"
#include "backend/internal/protocol/cloudapi.h"
#include "backend/pkg/httpclient/httpclient.h"
#include "backend/pkg/log/log.h"
#include "backend/pkg/wsconn/testca.h"
#include "backend/pkg/wsconn/testproxy.h"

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
    cloudLink_ = std::make_unique<devcloud::Link>(*server_, *cloud_);
    logFd_ = ::memfd_create("node-log", MFD_CLOEXEC);
    opts_.firstDelay = 50ms;
    opts_.maxDelay = 400ms;
    opts_.replacedWait = 1500ms;
  }
  void TearDown() override {
    stopNode();
    cloudLink_->stop();
    server_->stop();
    ::close(logFd_);
    fs::remove_all(dir_);
  }

  void startNode(const std::string& server) {
    Config cfg{server, dir_ + "/data", dir_ + "/cache", "", "1.0.5"};
    Factories parts = defaultFactories();
    parts.link = [this](Node& n) { return newCloudLink(n, opts_); };
    ASSERT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    auto logger = std::make_shared<log::Logger>(logFd_);
    node_ = std::thread([this, cfg, parts, logger] {
      Context ctx = log::WithLogger(Context::Background(), logger);
      EXPECT_TRUE(node::Run(ctx, in_[0], out_[1], cfg, parts, nodeOptions_));
      ::close(out_[1]);
    });
    send(R"({"method":"proxy","params":{"proxy":""}})");
    ASSERT_TRUE(answer(0).contains("result"));
  }
  void stopNode() {
    if (!node_.joinable()) return;
    ::close(in_[1]);
    node_.join();
    ::close(in_[0]);
    ::close(out_[0]);
  }
  void send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(in_[1], l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The answer with this id (0: the one without), passing over events.
  nlohmann::json answer(int id) {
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
  nlohmann::json request(int id, const std::string& method, nlohmann::json params = nlohmann::json::object()) {
    send(nlohmann::json{{"id", id}, {"method", method}, {"params", params}}.dump());
    return answer(id);
  }
  void pair() {
    request(1, "account", {{"account", "alice"}, {"token", ""}});
    auto r = request(2, "pair", {{"code", cloud_->issueCode()}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
  }
  // The retry_in values of the node's dial-failure records so far.
  std::vector<int64_t> retries() {
    std::vector<int64_t> out;
    off_t size = ::lseek(logFd_, 0, SEEK_END);
    std::string all(static_cast<size_t>(size), '\0');
    EXPECT_EQ(::pread(logFd_, all.data(), all.size(), 0), size);
    size_t at = 0;
    while (at < all.size()) {
      size_t nl = all.find('\n', at);
      auto rec = nlohmann::json::parse(all.substr(at, nl - at));
      if (rec["message"] == kLogDialFailed) out.push_back(rec["retry_in"].get<int64_t>());
      at = nl + 1;
    }
    return out;
  }
  bool waitRetries(size_t n) {
    auto end = Clock::now() + 20s;
    while (Clock::now() < end) {
      if (retries().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string dir_;
  std::unique_ptr<devcloud::Server> server_;
  std::unique_ptr<devcloud::Cloud> cloud_;
  std::unique_ptr<devcloud::Link> cloudLink_;
  LinkOptions opts_;
  Options nodeOptions_;
  int logFd_ = -1;
  int in_[2] = {-1, -1}, out_[2] = {-1, -1};
  std::string buf_;
  std::thread node_;
};

TEST_F(LinkTest, BackOffDoublesToItsLimitAndStartsOverAfterAConnection) {
  for (int i = 0; i < 6; ++i) cloudLink_->refuseNext({503, R"({"code":"unavailable"})"});
  startNode(server_->origin());
  pair();
  ASSERT_TRUE(cloudLink_->waitHello(1, 20s));
  EXPECT_EQ(retries(), (std::vector<int64_t>{50, 100, 200, 400, 400, 400}));
  // After a connection the delay is back at its start.
  for (int i = 0; i < 2; ++i) cloudLink_->refuseNext({503, R"({"code":"unavailable"})"});
  ASSERT_TRUE(cloudLink_->drop());
  ASSERT_TRUE(cloudLink_->waitHello(2, 20s));
  EXPECT_EQ(retries(), (std::vector<int64_t>{50, 100, 200, 400, 400, 400, 50, 100}));
}

TEST_F(LinkTest, ReplacedWaitsUnlessAWakeComes) {
  startNode(server_->origin());
  pair();
  ASSERT_TRUE(cloudLink_->waitHello(1, 20s));
  auto closed = Clock::now();
  ASSERT_TRUE(cloudLink_->close("replaced"));
  ASSERT_TRUE(cloudLink_->waitHello(2, 20s));
  EXPECT_GE(Clock::now() - closed, 1400ms);
  // An account line wakes the loop at once.
  ASSERT_TRUE(cloudLink_->close("replaced"));
  ASSERT_TRUE(cloudLink_->waitDisconnected(5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cloudLink_->accepted(), 2u);
  auto woken = Clock::now();
  request(3, "account", {{"account", "alice"}, {"token", cloud_->devices().back().token}});
  ASSERT_TRUE(cloudLink_->waitHello(3, 20s));
  EXPECT_LT(Clock::now() - woken, 1000ms);
  EXPECT_TRUE(retries().empty());
}

TEST_F(LinkTest, AStaleEnvironmentIsReadAgainAndAChangeSaysHelloAgain) {
  // The commands' PATH comes from a system file of the test's; a program
  // that appears there changes what the cloud is told.
  std::string bin = dir_ + "/bin";
  fs::create_directories(bin);
  std::ofstream(dir_ + "/environment") << "PATH=" << bin << "\n";
  nodeOptions_.env.etcEnvironment = dir_ + "/environment";
  nodeOptions_.envMaxAge = 1ms;
  startNode(server_->origin());
  pair();
  ASSERT_TRUE(cloudLink_->waitHello(1, 20s));
  auto has = [](const computer::v1::Hello& h, const std::string& name) {
    const auto& p = h.environment().programs();
    return std::find(p.begin(), p.end(), name) != p.end();
  };
  EXPECT_FALSE(has(*cloudLink_->lastHello(), "node"));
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
    ASSERT_TRUE(cloudLink_->call<computer::v1::ProgramsResponse>(Context::Background(), "env.programs", req));
    told = cloudLink_->waitHello(2, 50ms);
  }
  ASSERT_TRUE(told);
  EXPECT_TRUE(has(*cloudLink_->lastHello(), "node"));
  EXPECT_EQ(cloudLink_->accepted(), 1u);
}

TEST_F(LinkTest, GateCallsFailOfflineWithoutAConnection) {
  Config cfg{"http://127.0.0.1:1", dir_ + "/data", dir_ + "/cache", "", "1.0.5"};
  Store store(cfg.dataDir);
  Control control(-1);
  Node n(cfg, "", "", control, store);
  cloudLink link(n, opts_);
  computer::v1::CloudRunRequest req;
  computer::v1::CloudRunResponse reply;
  auto st = link.call(Context::Background(), "cloud.run", req, &reply);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "computer_offline: not connected to Tessary");
}

TEST_F(LinkTest, SecureLinkThroughATestAuthority) {
  auto certs = wsconn::MakeTestCertificates({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(certs) << certs.error().Text();
  std::string caFile = dir_ + "/ca.pem";
  std::ofstream(caFile) << certs->ca_pem;
  wsconn::testing::TlsFront front(certs->cert_pem, certs->key_pem, server_->port());
  std::string origin = "https://127.0.0.1:" + std::to_string(front.port());

  // Paired beforehand: the device and its account file, as pairing leaves
  // them; the token comes with the account line.
  httpclient::Client api({});
  httpclient::Request pairing;
  pairing.method = "POST";
  pairing.url = server_->origin() + std::string(cloudapi::kPairPath);
  pairing.headers = {{"Content-Type", "application/json"}};
  pairing.body = nlohmann::json{{"code", cloud_->issueCode()}}.dump();
  auto paired = api.Do(Context::Background(), pairing);
  ASSERT_TRUE(paired && paired->status == 200);
  auto device = nlohmann::json::parse(paired->body);
  fs::create_directories(dir_ + "/data/accounts");
  {
    Store store(dir_ + "/data");
    std::ofstream(store.accountFile("alice"))
        << encodePersisted({origin, device["device_id"].get<std::string>(), {}, false});
  }

  opts_.caFile = caFile;
  startNode(origin);
  request(1, "account", {{"account", "alice"}, {"token", device["token"].get<std::string>()}});
  ASSERT_TRUE(cloudLink_->waitHello(1, 20s));
  EXPECT_EQ(front.connections(), 1);
  EXPECT_EQ(cloudLink_->deviceId(), device["device_id"].get<std::string>());

  // Without the authority the same origin never connects: each attempt is
  // a logged failure.
  stopNode();
  opts_.caFile.clear();
  startNode(origin);
  request(1, "account", {{"account", "alice"}, {"token", device["token"].get<std::string>()}});
  ASSERT_TRUE(waitRetries(2));
  EXPECT_EQ(cloudLink_->accepted(), 1u);
}

}  // namespace
}  // namespace tessary::node
