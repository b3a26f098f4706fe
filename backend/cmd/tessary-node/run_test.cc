// Run in-process with recording parts: the start-up order around the first
// line, the housekeeping ticker, the orderly end, the early failures; and
// the desktop-channel writer under concurrent senders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/cmd/tessary-node/node.h"
#include "backend/internal/protocol/cloudapi.h"
#include "backend/pkg/json/json.h"

namespace tessary::node {
namespace {

namespace fs = std::filesystem;

// The order in which the parts were used.
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard g(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard g(mu);
    return events;
  }
};

// A link loop that never dials: it waits for wakes until stopped.
class RecordingLink : public Link {
 public:
  explicit RecordingLink(Journal& j) : j_(j) {}
  ~RecordingLink() override { Stop(); }
  void Start(const Context& ctx) override {
    j_.Add("link.start");
    auto [c, cancel] = Context::WithCancel(ctx);
    cancel_ = cancel;
    started_ = true;
    loop_ = std::jthread([this, c = c] {
      while (wake_.Wait(c)) {
      }
    });
  }
  void Stop() override {
    if (!loop_.joinable()) return;
    j_.Add("link.stop");
    cancel_();
    loop_.join();
  }
  bool Started() override { return started_; }
  void Wake() override { wake_.Notify(); }
  void ClosePeer() override {}
  bool Online() override { return false; }
  void PushFolders(const Context&) override {}
  void Rehello(const Context&) override {}
  tessary::Status Call(const Context&, std::string_view, const google::protobuf::Message&,
                       google::protobuf::Message*) override {
    return Fail(RemoteError{std::string(cloudapi::kCodeComputerOffline), std::string(kMsgOffline)}.ToError());
  }

 private:
  Journal& j_;
  sync::Wake wake_;
  CancelFunc cancel_;
  std::atomic<bool> started_{false};
  std::jthread loop_;
};

class RecordingProcs : public Procs {
 public:
  explicit RecordingProcs(Journal& j) : j_(j) {}
  int64_t Running() override { return 0; }
  void StopAll() override { j_.Add("procs.stopAll"); }
  void Serve(const Context& ctx, const CallFunc&) override { ctx.Wait(); }
  void StopForeground() override {}
  void Watch(const Context& ctx) override {
    j_.Add("procs.watch");
    ctx.Wait();
  }

 private:
  Journal& j_;
};

// A runtime that never downloads: pending, or off when disabled.
class RecordingRuntime : public RuntimeManager {
 public:
  RecordingRuntime(Journal& j, std::function<bool()> enabled) : j_(j), enabled_(std::move(enabled)) {}
  RuntimeStatus Progress() override {
    j_.Add("runtime.status");
    return {enabled_() ? "pending" : "off", 0, 0, 0};
  }
  void Kick() override { kick_.Notify(); }
  void Run(const Context& ctx) override {
    j_.Add("runtime.run");
    while (kick_.Wait(ctx)) {
    }
  }
  std::string Current() override { return {}; }
  std::string Version() override { return {}; }
  Result<std::string> Ready(const Context& ctx, const std::function<void(const RuntimeStatus&)>& report) override {
    report(Progress());
    ctx.Wait();
    return Fail(*ctx.Err());
  }

 private:
  Journal& j_;
  std::function<bool()> enabled_;
  sync::Wake kick_;
};

class RecordingFiles : public Files {
 public:
  explicit RecordingFiles(std::atomic<int>& expired) : expired_(expired) {}
  Result<FileChunk> Read(const Context&, const std::string&, int64_t, int64_t) override { return Fail("no"); }
  tessary::Status Stat(const Context&, const std::string&) override { return Fail("no"); }
  void Expire(std::chrono::system_clock::time_point) override { ++expired_; }
  void AbortUploads() override {}

 private:
  std::atomic<int>& expired_;
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/node-run-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cfg_ = {"https://cloud.invalid", dir_ + "/data", dir_ + "/cache", dir_ + "/tasks", "1.0.5"};
    parts_ = DefaultFactories();
    parts_.open_temp = [] { return std::string(); };
    parts_.link = [this](Node&) { return std::make_unique<RecordingLink>(journal_); };
    parts_.procs = [this](Grants&, CommandEnvironment&, const std::string&) -> Result<Part<Procs, CommandTable>> {
      return Part<Procs, CommandTable>::Double(std::make_unique<RecordingProcs>(journal_));
    };
    parts_.files = [this](Grants&, const Config&) {
      return Part<Files, FileOps>::Double(std::make_unique<RecordingFiles>(expired_));
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the node over `input`; gives Run's result and everything written.
  std::pair<tessary::Status, std::string> Run(const std::string& input, Options options = {}) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    std::thread feeder([&] {
      EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
      close(in[1]);
    });
    std::string written;
    std::thread drain([&] {
      char buf[4096];
      ssize_t n;
      while ((n = read(out[0], buf, sizeof buf)) > 0) written.append(buf, static_cast<size_t>(n));
    });
    tessary::Status r = node::Run(Context::Background(), in[0], out[1], cfg_, parts_, options);
    close(out[1]);
    feeder.join();
    drain.join();
    close(in[0]);
    close(out[0]);
    return {r, written};
  }

  std::string dir_;
  Config cfg_;
  Factories parts_;
  Journal journal_;
  std::atomic<int> expired_{0};
};

TEST_F(RunTest, FirstLineIsServedBeforeTheLinkAndTasksStart) {
  // Serving a status line reads the runtime's status: that marks the lines.
  parts_.runtime = [this](const std::string&, std::function<void()>, std::function<bool()> enabled,
                          const httpclient::Client&) {
    return std::make_unique<RecordingRuntime>(journal_, std::move(enabled));
  };
  auto [r, out] = Run("{\"id\":1,\"method\":\"status\"}\n{\"id\":2,\"method\":\"status\"}\n");
  ASSERT_TRUE(r) << r.error().Text();
  auto ev = journal_.get();
  // The tasks' threads start in their own time, but each once.
  EXPECT_EQ(std::erase(ev, "procs.watch"), 1u);
  EXPECT_EQ(std::erase(ev, "runtime.run"), 1u);
  EXPECT_EQ(ev, (std::vector<std::string>{"runtime.status", "link.start", "runtime.status", "link.stop",
                                          "procs.stopAll"}));
  EXPECT_TRUE(out.starts_with("{\"id\":1,")) << out;
  EXPECT_NE(out.find("\n{\"id\":2,"), std::string::npos);
  EXPECT_EQ(fs::status(cfg_.data_dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(RunTest, InputThatEndsAtOnceStillStartsAndStopsEverything) {
  auto [r, out] = Run("");
  ASSERT_TRUE(r);
  EXPECT_EQ(out, "");
  auto ev = journal_.get();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "link.start"), 1);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "link.stop"), 1);
  EXPECT_EQ(ev.back(), "procs.stopAll");
}

TEST_F(RunTest, HousekeepingTicks) {
  Options o;
  o.housekeeping_every = std::chrono::milliseconds(5);
  // The ticker starts after the first line; the input then stays open.
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(write(in[1], "{}\n", 3), 3);
  std::thread node([&] { EXPECT_TRUE(node::Run(Context::Background(), in[0], out[1], cfg_, parts_, o)); });
  for (int i = 0; i < 2000 && expired_.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  close(in[1]);
  node.join();
  close(in[0]);
  close(out[0]);
  close(out[1]);
  EXPECT_GE(expired_.load(), 3);
}

TEST_F(RunTest, EarlyFailuresReadNoInput) {
  parts_.gate = [](const Context&, RuntimeManager&, CloudRunFunc) -> Result<std::unique_ptr<Gate>> { return Fail("listen: address in use"); };
  auto [r, out] = Run("{\"id\":1,\"method\":\"status\"}\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "listen: address in use");
  EXPECT_EQ(out, "");
  EXPECT_TRUE(journal_.get().empty());

  parts_ = DefaultFactories();
  fs::create_directories(dir_);
  std::ofstream(dir_ + "/file") << "x";
  cfg_.data_dir = dir_ + "/file/data";  // below a file: cannot be made
  auto [r2, out2] = Run("{\"id\":1,\"method\":\"status\"}\n");
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().Text().find("mkdir"), std::string::npos) << r2.error().Text();
  EXPECT_EQ(out2, "");
}

TEST_F(RunTest, TooLongLineStopsWithAnErrorAfterTheOrderlyEnd) {
  auto [r, out] = Run("{\"id\":1,\"method\":\"status\"}\n" + std::string(desktopchannel::kMaxLineBytes, 'x') + "\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(desktopchannel::ErrLineTooLong()));
  EXPECT_EQ(journal_.get().back(), "procs.stopAll");
}

// Senders on many threads, lines far above the pipe's atomic size: every
// line read back is whole.
TEST(ControlWriter, ConcurrentLinesNeverInterleave) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Control control(p[1]);
  constexpr int kThreads = 8, kLines = 50;
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t)
      senders.emplace_back([&, t] {
        nlohmann::ordered_json data = {{"t", t}, {"pad", std::string(20000 + t * 1000, 'a' + t)}};
        for (int i = 0; i < kLines; ++i) control.Send({.event = desktopchannel::kStatusEvent, .data = &data});
      });
  }
  close(p[1]);
  reader.join();
  close(p[0]);
  int lines = 0;
  size_t pos = 0;
  while (pos < got.size()) {
    size_t nl = got.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    auto v = json::ParseFirst(std::string_view(got).substr(pos, nl - pos));
    ASSERT_TRUE(v) << "line " << lines;
    int t = (*v)["data"]["t"].get<int>();
    EXPECT_EQ((*v)["data"]["pad"].get<std::string>(), std::string(20000 + t * 1000, 'a' + t));
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
}  // namespace tessary::node
