// The node's memory and threads under a burst it cannot answer as fast as
// it arrives: the real tessary-node as a child process, paired with the
// local cloud served in this process, which reads the link at a fixed slow
// rate while 2,000 fs.read of 4 MiB arrive at once.
//
// BM_SlowCloudBurst gives the node's peak resident memory (VmHWM) and the
// most threads seen, with how many reads were served and how many were
// answered busy. Its reference BM_SlotBound is what the request slots
// allow, measured on the same node in the same run: its idle memory plus
// 32 replies of 4 MiB, and its idle threads plus one per slot.
//
// Goal: both figures within 1.5x of the bound.
//
// TESSARY_BENCH_LOAD_RATE_MIB sets the cloud's read rate in MiB/s
// (default 256); TESSARY_BENCH_LOAD_BURST the number of reads (2000).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backend/cmd/tessary-devcloud/cloud.h"
#include "backend/cmd/tessary-devcloud/link.h"
#include "backend/cmd/tessary-devcloud/server.h"
#include "backend/testsupport/proc_status.h"
#include "bench/node_child.h"
#include "tessary/computer/v1/computer.pb.h"

namespace {

namespace fs = std::filesystem;
namespace cv = tessary::computer::v1;
using tessary::Context;
using tessary::bench::Fatal;
using namespace std::chrono_literals;

constexpr int64_t kChunk = int64_t{4} << 20;  // one fs.read
constexpr int kSlots = 32;                    // the node's request slots

int64_t EnvNumber(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  int64_t n = std::atoll(v);
  if (n <= 0) Fatal(std::string(name) + " must be a positive number");
  return n;
}

// The node's figures now; all zero once it is gone.
tessary::testsupport::ProcStatus ReadStatus(pid_t pid) {
  return tessary::testsupport::ReadProcStatus(pid).value_or(tessary::testsupport::ProcStatus{});
}

// The scratch folder with the 4 MiB file, the local cloud, and a node
// child paired with it sharing the file's folder.
class Rig {
 public:
  Rig() : scratch_("tessary-load-bench") {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string dir = scratch_.path();
    shared_ = dir + "/shared";
    fs::create_directories(shared_);
    file_ = shared_ + "/chunk.bin";
    std::string data(kChunk, '\0');
    std::mt19937_64 rng(0x10ad);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      uint64_t w = rng();
      std::memcpy(data.data() + i, &w, 8);
    }
    std::ofstream(file_, std::ios::binary) << data;

    auto server = tessary::devcloud::Server::Start("127.0.0.1", 0);
    if (!server) Fatal("devcloud: " + server.error().Text());
    server_ = std::move(*server);
    cloud_ = std::make_unique<tessary::devcloud::Cloud>(*server_);
    tessary::devcloud::LinkOptions opts;
    opts.peer.outstanding = static_cast<int>(EnvNumber("TESSARY_BENCH_LOAD_BURST", 2000)) + 8;
    link_ = std::make_unique<tessary::devcloud::Link>(*server_, *cloud_, opts);

    node_ = std::make_unique<tessary::bench::NodeChild>(
        dir, std::vector<std::string>{"--server", server_->Origin(), "--data", dir + "/data", "--cache",
                                      dir + "/cache", "--tasks", dir + "/tasks"});
    if (!node_->Request("proxy", {{"proxy", ""}}).contains("result")) Fatal("node: no answer to the proxy line");
    node_->Request("account", {{"account", "bench"}, {"token", ""}});
    auto paired = node_->Request("pair", {{"code", cloud_->IssueCode()}});
    if (!paired.contains("result")) Fatal("pair: " + paired.dump());
    if (!link_->WaitHello(1, 30s)) Fatal("the node never said hello");
    auto added = node_->Request("add_folder", {{"path", shared_}});
    if (!added.contains("result")) Fatal("add_folder: " + added.dump());
    if (!link_->WaitFolders(1, 30s)) Fatal("the node never reported its folders");
    node_->drain();
    // Warm: the file in the page cache, the node's buffers made once.
    for (int i = 0; i < 4; ++i) (void)Read();
    idle_ = ReadStatus(node_->pid());
  }
  ~Rig() {
    link_->SetReading({});
    node_.reset();
    link_->Stop();
    server_->Stop();
  }

  // One fs.read of the whole file: 1 served, 0 busy, -1 anything else.
  int Read() {
    cv::ReadRequest req;
    req.set_path(file_);
    req.set_length(kChunk);
    auto got = link_->Call<cv::ReadResponse>(Context::Background(), "fs.read", req);
    if (got) return static_cast<int64_t>(got->data().size()) == kChunk ? 1 : -1;
    const auto* remote = got.error().As<tessary::RemoteError>();
    return remote != nullptr && remote->code == "busy" ? 0 : -1;
  }

  tessary::devcloud::Link& Link() { return *link_; }
  pid_t pid() const { return node_->pid(); }
  const tessary::testsupport::ProcStatus& idle() const { return idle_; }

 private:
  tessary::bench::ScratchDir scratch_;
  std::string shared_, file_;
  std::unique_ptr<tessary::devcloud::Server> server_;
  std::unique_ptr<tessary::devcloud::Cloud> cloud_;
  std::unique_ptr<tessary::devcloud::Link> link_;
  std::unique_ptr<tessary::bench::NodeChild> node_;
  tessary::testsupport::ProcStatus idle_;
};

std::unique_ptr<Rig> rig;

Rig& TheRig() {
  if (!rig) rig = std::make_unique<Rig>();
  return *rig;
}

void BM_SlowCloudBurst(benchmark::State& state) {
  Rig& r = TheRig();
  const int burst = static_cast<int>(EnvNumber("TESSARY_BENCH_LOAD_BURST", 2000));
  const uint64_t rate = static_cast<uint64_t>(EnvNumber("TESSARY_BENCH_LOAD_RATE_MIB", 256)) << 20;
  std::atomic<int> served{0}, busy{0}, failed{0};
  std::atomic<int> most_threads{0};
  for (auto _ : state) {
    r.Link().SetReading({.paused = false, .bytes_per_second = rate});
    std::jthread watch([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        most_threads.store(std::max(most_threads.load(), ReadStatus(r.pid()).threads));
        std::this_thread::sleep_for(1ms);
      }
    });
    {
      std::vector<std::jthread> calls;
      calls.reserve(static_cast<size_t>(burst));
      for (int i = 0; i < burst; ++i)
        calls.emplace_back([&] {
          int got = r.Read();
          (got > 0 ? served : got == 0 ? busy : failed).fetch_add(1);
        });
    }
    watch = {};
    r.Link().SetReading({});
  }
  if (failed.load() > 0) state.SkipWithError("reads failed otherwise than busy");
  state.counters["rss_peak_kb"] = static_cast<double>(ReadStatus(r.pid()).peak >> 10);
  state.counters["threads"] = most_threads.load();
  state.counters["served"] = served.load();
  state.counters["busy"] = busy.load();
}

// What the slots allow: nothing is measured under load here.
void BM_SlotBound(benchmark::State& state) {
  Rig& r = TheRig();
  for (auto _ : state) benchmark::DoNotOptimize(r.idle().rss);
  state.counters["rss_peak_kb"] = static_cast<double>((r.idle().rss + kSlots * kChunk) >> 10);
  state.counters["threads"] = r.idle().threads + kSlots;
  state.counters["idle_rss_kb"] = static_cast<double>(r.idle().rss >> 10);
}

// The bound first: it is read at idle, before the burst.
BENCHMARK(BM_SlotBound)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SlowCloudBurst)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  rig.reset();
  benchmark::Shutdown();
  return 0;
}
