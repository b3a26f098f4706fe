// The real tessary-node under load from the local cloud: a cloud that stops
// reading while a burst of requests arrives, and a node held to a pids
// limit it cannot start threads past. Memory and threads are read from
// /proc; every request must be answered once (its reply or "busy"), the
// node must not end, and it must serve normally afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/cmd/tessary-devcloud/cloud.h"
#include "backend/cmd/tessary-devcloud/link.h"
#include "backend/cmd/tessary-devcloud/server.h"
#include "backend/cmd/tessary-node/node_child_testing.h"
#include "backend/testsupport/proc_status.h"
#include "tessary/computer/v1/computer.pb.h"

namespace {

namespace fs = std::filesystem;
namespace cv = tessary::computer::v1;
using tessary::Context;
using tessary::node::testing::Child;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if TESSARY_SANITIZED
// The sanitizers keep freed memory aside and add their own to every block:
// resident memory says nothing about the node's own then.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr int kSlots = 32;  // the node's request slots
constexpr int64_t kMiB = 1 << 20;

using tessary::testsupport::ProcStatus;
constexpr auto ReadStatus = tessary::testsupport::ReadProcStatus;

// Watches a process's thread count until it goes, keeping the most seen.
class ThreadPeak {
 public:
  explicit ThreadPeak(pid_t pid)
      : watch_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (auto s = ReadStatus(pid)) most_.store(std::max(most_.load(), s->threads));
            std::this_thread::sleep_for(1ms);  // the sampling period, not a wait for something
          }
        }) {}
  int Most() {
    watch_ = {};
    return most_.load();
  }

 private:
  std::atomic<int> most_{0};
  std::jthread watch_;
};

template <class Pred>
bool WaitFor(Pred pred, Clock::duration limit) {
  auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// How a burst of calls ended.
struct Tally {
  std::atomic<int> ok{0}, busy{0};
  std::mutex mu;
  std::vector<std::string> other;  // any other outcome: each is a fault
};

// A child pids group of the one this test runs in, in whichever cgroup
// hierarchy offers the pids controller; removed again at the end.
class PidsGroup {
 public:
  // The group, or why none can be made here.
  static std::unique_ptr<PidsGroup> Make(std::string& why) {
    std::ifstream in("/proc/self/cgroup");
    std::string line, v1_path, v2_path;
    while (std::getline(in, line)) {
      auto a = line.find(':'), b = line.find(':', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
      if (controllers.empty()) v2_path = path;
      std::istringstream names(controllers);
      for (std::string n; std::getline(names, n, ',');)
        if (n == "pids") v1_path = path;
    }
    std::string v1_mount, v2_mount;
    std::ifstream mounts("/proc/self/mountinfo");
    while (std::getline(mounts, line)) {
      // ... mount-point ... - fstype source super-options
      std::istringstream f(line);
      std::vector<std::string> w;
      for (std::string x; f >> x;) w.push_back(x);
      auto dash = std::find(w.begin(), w.end(), "-");
      if (w.size() < 5 || std::distance(dash, w.end()) < 4) continue;
      const std::string& point = w[4];
      const std::string& type = *(dash + 1);
      const std::string& opts = *(dash + 3);
      if (type == "cgroup2") v2_mount = point;
      if (type == "cgroup" && ("," + opts + ",").find(",pids,") != std::string::npos) v1_mount = point;
    }
    std::string name = "tessary-load-test-" + std::to_string(::getpid());
    if (!v1_mount.empty() && !v1_path.empty()) {
      std::string dir = v1_mount + (v1_path == "/" ? "" : v1_path) + "/" + name;
      if (::mkdir(dir.c_str(), 0755) == 0) return std::unique_ptr<PidsGroup>(new PidsGroup(dir));
      why = "cannot make " + dir + ": " + std::strerror(errno);
      return nullptr;
    }
    if (!v2_mount.empty()) {
      std::string own = v2_mount + (v2_path == "/" ? "" : v2_path);
      std::ifstream ctl(own + "/cgroup.controllers");
      std::string offered((std::istreambuf_iterator<char>(ctl)), {});
      if (offered.find("pids") == std::string::npos) {
        why = "the pids controller is not offered to " + own;
        return nullptr;
      }
      // A group that holds processes cannot give its controllers to
      // children: then there is no way to limit a child of ours alone.
      std::ofstream(own + "/cgroup.subtree_control") << "+pids";
      std::string dir = own + "/" + name;
      if (::mkdir(dir.c_str(), 0755) != 0) {
        why = "cannot make " + dir + ": " + std::strerror(errno);
        return nullptr;
      }
      if (!fs::exists(dir + "/pids.max")) {
        ::rmdir(dir.c_str());
        why = "the pids controller cannot be enabled below " + own;
        return nullptr;
      }
      return std::unique_ptr<PidsGroup>(new PidsGroup(dir));
    }
    why = "no cgroup hierarchy with the pids controller";
    return nullptr;
  }
  ~PidsGroup() { ::rmdir(dir_.c_str()); }  // empty by then: its one process was killed

  bool Add(pid_t pid) { return Write("cgroup.procs", std::to_string(pid)); }
  bool SetMax(const std::string& max) { return Write("pids.max", max); }
  int64_t Current() { return Number("pids.current", ""); }
  // Thread or process starts refused for the limit.
  int64_t Refused() { return Number("pids.events", "max"); }

 private:
  explicit PidsGroup(std::string dir) : dir_(std::move(dir)) {}
  bool Write(const std::string& file, const std::string& text) {
    std::ofstream out(dir_ + "/" + file);
    out << text;
    out.flush();
    return static_cast<bool>(out);
  }
  int64_t Number(const std::string& file, const std::string& key) {
    std::ifstream in(dir_ + "/" + file);
    std::string k;
    int64_t v = -1;
    if (key.empty()) {
      in >> v;
      return v;
    }
    while (in >> k >> v)
      if (k == key) return v;
    return -1;
  }
  std::string dir_;
};

class LoadProcess : public ::testing::Test {
 protected:
  static constexpr int kMaxBurst = 600;

  void SetUp() override {
    char tmpl[] = "/tmp/node-load-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    shared_ = home_ + "/shared";
    fs::create_directories(shared_);
    auto server = tessary::devcloud::Server::Start("127.0.0.1", 0);
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    cloud_ = std::make_unique<tessary::devcloud::Cloud>(*server_);
    tessary::devcloud::LinkOptions opts;
    opts.peer.outstanding = kMaxBurst + 8;  // the whole burst in flight at once
    // A node working through a backlog answers the cloud's pings late; the
    // cloud's patience is not what these tests measure.
    opts.peer.pong_wait = 10min;
    link_ = std::make_unique<tessary::devcloud::Link>(*server_, *cloud_, opts);
  }
  void TearDown() override {
    if (link_) link_->SetReading({});
    node_.reset();
    pids_.reset();
    link_->Stop();
    server_->Stop();
    link_.reset();
    cloud_.reset();
    fs::remove_all(home_);
  }

  // A file of `bytes` random bytes in the shared folder; its path.
  std::string Noise(const std::string& name, int64_t bytes) {
    std::string data(static_cast<size_t>(bytes), '\0');
    std::mt19937_64 rng(static_cast<uint64_t>(bytes));
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      uint64_t w = rng();
      std::memcpy(data.data() + i, &w, 8);
    }
    std::string path = shared_ + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  // Starts the node, pairs it and shares the folder.
  void StartNode() {
    node_ = std::make_unique<Child>(std::vector<std::string>{"--server", server_->Origin(), "--tasks", home_ + "/tasks"},
                                    home_);
    node_->Write(nlohmann::json{{"method", "proxy"}, {"params", {{"proxy", ""}}}}.dump() + "\n");
    ASSERT_TRUE(node_->Line().starts_with("{\"result\":"));
    Request(R"({"method":"account","params":{"account":"alice","token":""}})");
    auto r = Request(nlohmann::json{{"method", "pair"}, {"params", {{"code", cloud_->IssueCode()}}}}.dump());
    ASSERT_FALSE(r.contains("error")) << r.dump();
    ASSERT_TRUE(link_->WaitHello(1, 20s));
    auto added = Request(nlohmann::json{{"method", "add_folder"}, {"params", {{"path", shared_}}}}.dump());
    ASSERT_TRUE(added.contains("result")) << added.dump();
    ASSERT_TRUE(link_->WaitFolders(1, 20s));
  }

  nlohmann::json Request(std::string line) {
    int id = ++next_id_;
    auto j = nlohmann::json::parse(line);
    j["id"] = id;
    node_->Write(j.dump() + "\n");
    for (;;) {
      std::string l = node_->Line();
      if (l == "<none>") return {{"error", "no answer"}};
      auto got = nlohmann::json::parse(l, nullptr, false);
      if (got.is_object() && got.contains("id") && got["id"] == id) return got;
    }
  }

  // One fs.read of the whole of `path` (`bytes` long) into `t`.
  void Read(const std::string& path, int64_t bytes, Tally& t) {
    cv::ReadRequest req;
    req.set_path(path);
    req.set_length(bytes);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 120s);
    auto got = link_->Call<cv::ReadResponse>(ctx, "fs.read", req);
    cancel();
    if (got && static_cast<int64_t>(got->data().size()) == bytes) {
      t.ok.fetch_add(1);
      return;
    }
    if (!got) {
      const auto* remote = got.error().As<tessary::RemoteError>();
      if (remote != nullptr && remote->code == "busy" && remote->message == "too many workspace requests") {
        t.busy.fetch_add(1);
        return;
      }
    }
    std::lock_guard g(t.mu);
    t.other.push_back(got ? "a short read" : got.error().Text());
  }

  // Starts `n` reads at once; they end as the returned threads join.
  std::vector<std::jthread> Burst(int n, const std::string& path, int64_t bytes, Tally& t) {
    std::vector<std::jthread> calls;
    for (int i = 0; i < n; ++i) calls.emplace_back([this, &path, bytes, &t] { Read(path, bytes, t); });
    return calls;
  }

  void ExpectServes(const std::string& path, int64_t bytes) {
    Tally t;
    Read(path, bytes, t);
    EXPECT_EQ(t.ok.load(), 1) << (t.other.empty() ? "busy" : t.other[0]);
  }

  std::string home_, shared_;
  std::unique_ptr<tessary::devcloud::Server> server_;
  std::unique_ptr<tessary::devcloud::Cloud> cloud_;
  std::unique_ptr<tessary::devcloud::Link> link_;
  std::unique_ptr<Child> node_;
  std::unique_ptr<PidsGroup> pids_;
  int next_id_ = 0;
};

TEST_F(LoadProcess, ACloudThatStopsReadingGetsBusyWhileTheNodeStaysBounded) {
  constexpr int kBurst = kSanitized ? 200 : 500;  // the sanitizers are slow, not the point
  constexpr int64_t kChunk = kMiB;
  StartNode();
  const std::string file = Noise("chunk.bin", kChunk);
  for (int i = 0; i < 3; ++i) ExpectServes(file, kChunk);
  const pid_t pid = node_->pid();
  auto idle = ReadStatus(pid);
  ASSERT_TRUE(idle);

  link_->SetReading({.paused = true});
  ThreadPeak threads(pid);
  Tally t;
  {
    auto calls = Burst(kBurst, file, kChunk, t);
    // The node fills its slots with replies it cannot write: most of 32
    // chunks become resident, and there it stays until the cloud reads.
    ASSERT_TRUE(WaitFor(
        [&] {
          auto now = ReadStatus(pid);
          return !now || now->rss >= idle->rss + 20 * kChunk;
        },
        60s));
    ASSERT_TRUE(node_->Alive());
    link_->SetReading({});
  }
  const int most_threads = threads.Most();
  auto after = ReadStatus(pid);
  ASSERT_TRUE(after);

  EXPECT_TRUE(t.other.empty()) << t.other.size() << " calls failed otherwise, as: " << t.other[0];
  EXPECT_EQ(t.ok.load() + t.busy.load(), kBurst);
  EXPECT_GE(t.ok.load(), kSlots);
  EXPECT_GE(t.busy.load(), 1);
  EXPECT_EQ(link_->StrayReplies(), 0u) << "a request was answered twice";
  // Each slot holds one reply's frame; threads: one per slot and a few.
  EXPECT_LE(most_threads, idle->threads + kSlots + 16) << "idle: " << idle->threads;
  if (!kSanitized) {
    EXPECT_LE(after->peak, idle->rss + 3 * kSlots * kChunk + 64 * kMiB)
        << "idle " << idle->rss / kMiB << " MiB, peak " << after->peak / kMiB << " MiB";
  }
  ASSERT_TRUE(node_->Alive());
  ExpectServes(file, kChunk);
}

TEST_F(LoadProcess, ANodeThatCannotStartThreadsAnswersBusyAndGoesOn) {
  std::string why;
  pids_ = PidsGroup::Make(why);
  if (!pids_) GTEST_SKIP() << "no pids limit here: " << why;
  constexpr int kBurst = 200;
  constexpr int64_t kChunk = kMiB;
  StartNode();
  const std::string file = Noise("chunk.bin", kChunk);
  ExpectServes(file, kChunk);
  ASSERT_TRUE(pids_->Add(node_->pid()));
  ASSERT_GT(pids_->Current(), 0);
  // Not one thread more than the node has now. With the cloud not reading
  // the replies wait on their threads, so the burst needs new ones.
  ASSERT_TRUE(pids_->SetMax(std::to_string(pids_->Current())));
  link_->SetReading({.paused = true});
  Tally t;
  {
    auto calls = Burst(kBurst, file, kChunk, t);
    ASSERT_TRUE(WaitFor([&] { return pids_->Refused() > 0 || !node_->Alive(); }, 60s));
    link_->SetReading({});
  }
  int status = 0;
  ASSERT_TRUE(node_->Alive(&status)) << "the node ended: status " << status;
  EXPECT_TRUE(t.other.empty()) << t.other.size() << " calls failed otherwise, as: " << t.other[0];
  EXPECT_EQ(t.ok.load() + t.busy.load(), kBurst);
  EXPECT_GE(t.busy.load(), 1);

  // The limit lifted, the node serves a burst again.
  ASSERT_TRUE(pids_->SetMax("max"));
  Tally again;
  Burst(40, file, kChunk, again);
  EXPECT_TRUE(again.other.empty()) << again.other[0];
  EXPECT_GE(again.ok.load(), 1);
  ASSERT_TRUE(node_->Alive());
  ExpectServes(file, kChunk);
}

}  // namespace
