// The cloud link end to end: the real tessary-node as a child process,
// paired with the local cloud served in this process over loopback, and the
// cloud calling it; the two ends of the link share no thread, as in use.
//
// BM_LinkRead/random and BM_LinkRead/text read a whole file with fs.read in
// 4 MiB chunks, one at a time; the random bytes do not compress, the text
// lines do. BM_LinkRead4/random keeps four reads in flight. Their
// references, measured in the same run: BM_LocalRead (pread of the same
// file in the same chunks, page cache warm) and BM_RawLoopbackTcp (the same
// number of bytes through a loopback TCP connection between two threads in
// 4 MiB writes: what any link can reach on this machine).
//
// BM_LinkStat is one small fs.stat round trip; its reference,
// BM_RawLoopbackPingPong, is a blocking TCP ping-pong of the same size.
//
// The link benchmarks also count the CPU time each side spent (node_cpu_ms
// and cloud_cpu_ms per pass over the file, node_cpu_us and cloud_cpu_us per
// round trip): on a busy machine the wall-clock figures mostly measure the
// scheduler, the CPU figures what the link itself costs.
//
// Goals: the random read at least half the raw loopback throughput (a time
// ratio of at most 2 in bench/report.py), and fs.stat p50 under 200 us.
//
// The files are TESSARY_BENCH_LINK_MIB MiB each (default 1024) and live in
// TESSARY_BENCH_DIR, else the system temp folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/cmd/tessary-devcloud/cloud.h"
#include "backend/cmd/tessary-devcloud/link.h"
#include "backend/cmd/tessary-devcloud/server.h"
#include "bench/node_child.h"
#include "tessary/computer/v1/computer.pb.h"

namespace {

namespace fs = std::filesystem;
namespace cv = tessary::computer::v1;
using tessary::Context;
using tessary::Fail;
using tessary::Result;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int64_t kChunk = int64_t{4} << 20;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "link_bench: %s\n", why.c_str());
  std::exit(1);
}

int64_t FileBytes() {
  int64_t mib = 1024;
  if (const char* v = std::getenv("TESSARY_BENCH_LINK_MIB"); v != nullptr && *v != '\0') mib = std::atoll(v);
  if (mib <= 0) Die("TESSARY_BENCH_LINK_MIB must be a positive number of MiB");
  return mib << 20;
}

// xoshiro256**: fast enough that a GiB of noise costs well under a second.
struct Rng {
  uint64_t s[4];
  explicit Rng(uint64_t seed) {
    for (auto& w : s) {  // splitmix64
      seed += 0x9e3779b97f4a7c15ULL;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      w = z ^ (z >> 31);
    }
  }
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t Next() {
    const uint64_t r = Rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = Rotl(s[3], 45);
    return r;
  }
};

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) Die("write: " + std::string(std::strerror(errno)));
    done += static_cast<size_t>(n);
  }
}

void MakeRandomFile(const std::string& path, int64_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die("open " + path);
  Rng rng(0x5eed);
  std::string chunk(kChunk, '\0');
  for (int64_t at = 0; at < bytes; at += kChunk) {
    auto* w = reinterpret_cast<uint64_t*>(chunk.data());
    for (size_t i = 0; i < chunk.size() / 8; ++i) w[i] = rng.Next();
    chunk.resize(static_cast<size_t>(std::min(kChunk, bytes - at)));
    WriteAll(fd, chunk);
    chunk.resize(kChunk);
  }
  ::close(fd);
}

// Log-like lines from a small vocabulary with varying numbers: brotli
// shrinks them several times, yet no two chunks are the same.
void MakeTextFile(const std::string& path, int64_t bytes) {
  static constexpr const char* kWords[] = {
      "request", "served",   "folder", "status", "update", "client",  "stream", "buffer",  "worker", "commit",
      "opened",  "closed",   "retry",  "pending", "queue", "reply",   "cache",  "session", "token",  "index",
      "build",   "finished", "failed", "started", "node",  "channel", "digest", "journal", "shard",  "lease"};
  constexpr size_t kNumWords = sizeof kWords / sizeof kWords[0];
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die("open " + path);
  Rng rng(0x7e47);
  std::string chunk;
  chunk.reserve(kChunk + 256);
  int64_t written = 0, line = 0;
  char num[64];
  while (written < bytes) {
    chunk.clear();
    while (static_cast<int64_t>(chunk.size()) < kChunk) {
      uint64_t r = rng.Next();
      int n = std::snprintf(num, sizeof num, "2026-12-21T%02d:%02d:%02d.%03dZ INFO line=%lld ",
                            static_cast<int>(r % 24), static_cast<int>((r >> 8) % 60),
                            static_cast<int>((r >> 16) % 60), static_cast<int>((r >> 24) % 1000),
                            static_cast<long long>(++line));
      chunk.append(num, static_cast<size_t>(n));
      int words = 4 + static_cast<int>((r >> 34) % 8);
      for (int i = 0; i < words; ++i) {
        uint64_t w = rng.Next();
        chunk += kWords[w % kNumWords];
        chunk += (w >> 40) % 5 == 0 ? "=" : " ";
        if ((w >> 40) % 5 == 0) chunk += std::to_string((w >> 8) % 100000) + " ";
      }
      chunk += '\n';
    }
    chunk.resize(static_cast<size_t>(std::min(kChunk, bytes - written)));
    WriteAll(fd, chunk);
    written += static_cast<int64_t>(chunk.size());
  }
  ::close(fd);
}

// Reads the whole file once so that every benchmark finds it in the page
// cache.
void Warm(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("open " + path);
  std::string buf(kChunk, '\0');
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

const char* BenchDir() {
  const char* base = std::getenv("TESSARY_BENCH_DIR");
  return base != nullptr ? base : "";
}

// The scratch folder with its files, the local cloud, and a node child
// paired with it and sharing the files' folder; made at the first use and
// taken down after the run.
class Rig {
 public:
  Rig() : bytes_(FileBytes()), scratch_("tessary-link-bench", BenchDir()), dir_(scratch_.path()) {
    std::signal(SIGPIPE, SIG_IGN);  // a closed link must fail the write, not end the run
    shared_ = dir_ + "/shared";
    fs::create_directories(shared_);
    random_ = shared_ + "/random.bin";
    text_ = shared_ + "/text.log";
    small_ = shared_ + "/small.txt";
    MakeRandomFile(random_, bytes_);
    MakeTextFile(text_, bytes_);
    {
      int fd = ::open(small_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      WriteAll(fd, "a small file for stat\n");
      ::close(fd);
    }
    Warm(random_);
    Warm(text_);
    StartCloud();
    StartNode();
  }
  ~Rig() {
    node_.reset();
    if (cloud_link_) cloud_link_->Stop();
    if (server_) server_->Stop();
    cloud_link_.reset();
    cloud_.reset();
    server_.reset();
  }

  int64_t bytes() const { return bytes_; }
  const std::string& random() const { return random_; }
  const std::string& text() const { return text_; }
  const std::string& small() const { return small_; }
  tessary::devcloud::Link& Link() { return *cloud_link_; }
  pid_t NodePid() const { return node_->pid(); }

 private:
  void StartCloud() {
    auto server = tessary::devcloud::Server::Start("127.0.0.1", 0);
    if (!server) Die("devcloud: " + server.error().Text());
    server_ = std::move(*server);
    cloud_ = std::make_unique<tessary::devcloud::Cloud>(*server_);
    cloud_link_ = std::make_unique<tessary::devcloud::Link>(*server_, *cloud_);
  }

  void StartNode() {
    node_ = std::make_unique<tessary::bench::NodeChild>(
        dir_, std::vector<std::string>{"--server", server_->Origin(), "--data", dir_ + "/data", "--cache",
                                       dir_ + "/cache", "--tasks", dir_ + "/tasks"});
    if (!node_->Request("proxy", {{"proxy", ""}}).contains("result")) Die("node: no answer to the proxy line");
    node_->Request("account", {{"account", "bench"}, {"token", ""}});
    auto paired = node_->Request("pair", {{"code", cloud_->IssueCode()}});
    if (!paired.contains("result")) Die("pair: " + paired.dump());
    if (!cloud_link_->WaitHello(1, 30s)) Die("the node never said hello");
    auto added = node_->Request("add_folder", {{"path", shared_}});
    if (!added.contains("result")) Die("add_folder: " + added.dump());
    if (!cloud_link_->WaitFolders(1, 30s)) Die("the node never reported its folders");
    node_->drain();
  }

  const int64_t bytes_;
  tessary::bench::ScratchDir scratch_;
  std::string dir_, shared_, random_, text_, small_;
  std::unique_ptr<tessary::devcloud::Server> server_;
  std::unique_ptr<tessary::devcloud::Cloud> cloud_;
  std::unique_ptr<tessary::devcloud::Link> cloud_link_;
  std::unique_ptr<tessary::bench::NodeChild> node_;
};

std::unique_ptr<Rig> rig;

Rig& TheRig() {
  if (!rig) rig = std::make_unique<Rig>();
  return *rig;
}

void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

double Since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

// CPU time (user and system) of the node child and of this process, in
// microseconds.
struct CpuTimes {
  double node_us = 0, cloud_us = 0;
  static CpuTimes Now(pid_t node) {
    CpuTimes t;
    std::ifstream stat("/proc/" + std::to_string(node) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields 14 and 15 (utime, stime) count after the command's closing
    // parenthesis, which is field 2.
    if (auto close = text.rfind(')'); close != std::string::npos) {
      std::istringstream rest(text.substr(close + 2));
      std::string skip;
      for (int i = 3; i < 14; ++i) rest >> skip;
      double ut = 0, st = 0;
      rest >> ut >> st;
      t.node_us = (ut + st) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    t.cloud_us = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
    return t;
  }
  // Per-unit counters over `units` (iterations or calls); `scale` turns
  // microseconds into the counter's unit.
  void Report(benchmark::State& state, const CpuTimes& start, double units, const char* suffix, double scale) const {
    if (units <= 0) return;
    state.counters[std::string("node_cpu_") + suffix] = (node_us - start.node_us) / units / scale;
    state.counters[std::string("cloud_cpu_") + suffix] = (cloud_us - start.cloud_us) / units / scale;
  }
};

// Reads the file with `in_flight` calls outstanding at a time, each taking
// the next chunk not yet asked for.
void BM_LinkRead(benchmark::State& state, bool text, int in_flight) {
  Rig& r = TheRig();
  const int64_t bytes = r.bytes();
  const std::string path = text ? r.text() : r.random();
  std::mutex mu;
  std::vector<double> us;
  std::string failed;
  const CpuTimes cpu0 = CpuTimes::Now(r.NodePid());
  for (auto _ : state) {
    std::atomic<int64_t> next{0};
    auto reader = [&] {
      cv::ReadRequest req;
      req.set_path(path);
      req.set_length(kChunk);
      for (int64_t at; (at = next.fetch_add(kChunk)) < bytes;) {
        req.set_offset(at);
        auto t0 = Clock::now();
        // The chunk is read where it arrived, as a cloud that streams it
        // on would: the figure is the node's and the link's, not a copy's.
        auto got = r.Link().CallInPlace(Context::Background(), "fs.read", req);
        cv::ReadResponse head;
        Result<std::string_view> data = got ? tessary::worksyncwire::DecodeLeavingField(
                                                  got->payload(), cv::ReadResponse::descriptor()->FindFieldByName("data"), &head)
                                            : Fail(got.error());
        const double took = Since(t0);
        std::lock_guard g(mu);
        us.push_back(took);
        if (!data) failed = "fs.read: " + data.error().Text();
        else if (static_cast<int64_t>(data->size()) != std::min(kChunk, bytes - at)) failed = "fs.read: short chunk";
        if (!failed.empty()) return;
        benchmark::DoNotOptimize(data->data());
      }
    };
    {
      std::vector<std::jthread> others;
      for (int i = 1; i < in_flight; ++i) others.emplace_back(reader);
      reader();
    }
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  Percentiles(state, us);
  CpuTimes::Now(r.NodePid()).Report(state, cpu0, static_cast<double>(state.iterations()), "ms", 1000);
}

void BM_LocalRead(benchmark::State& state, bool text) {
  Rig& r = TheRig();
  const int64_t bytes = r.bytes();
  int fd = ::open((text ? r.text() : r.random()).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    for (int64_t at = 0; at < bytes; at += kChunk) {
      auto t0 = Clock::now();
      // Each chunk in a buffer of its own, as a reply needs it.
      std::string data;
      data.resize_and_overwrite(static_cast<size_t>(std::min(kChunk, bytes - at)), [&](char* p, size_t n) {
        ssize_t got = ::pread(fd, p, n, at);
        return got < 0 ? size_t{0} : static_cast<size_t>(got);
      });
      us.push_back(Since(t0));
      if (static_cast<int64_t>(data.size()) != std::min(kChunk, bytes - at)) {
        state.SkipWithError("pread: short chunk");
        break;
      }
      benchmark::DoNotOptimize(data.data());
    }
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * bytes);
  Percentiles(state, us);
}

// A connected loopback TCP pair with Nagle off on both ends, as the link
// has it.
struct TcpPair {
  int client = -1, server = -1;
  TcpPair() {
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 1) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      Die("loopback listen");
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("loopback connect");
    server = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(lfd);
    if (server < 0) Die("loopback accept");
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TcpPair() {
    ::close(client);
    ::close(server);
  }
};

// The node's side sends, the cloud's side receives into a buffer of its own
// per chunk, as a reply needs it.
void BM_RawLoopbackTcp(benchmark::State& state) {
  Rig& r = TheRig();
  const int64_t bytes = r.bytes();
  std::string payload(kChunk, '\0');
  {
    int fd = ::open(r.random().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::pread(fd, payload.data(), payload.size(), 0) <= 0) Die("read " + r.random());
    ::close(fd);
  }
  TcpPair tcp;
  std::vector<double> us;
  for (auto _ : state) {
    std::jthread sender([&] {
      for (int64_t at = 0; at < bytes; at += kChunk) {
        size_t n = static_cast<size_t>(std::min(kChunk, bytes - at)), done = 0;
        while (done < n) {
          ssize_t w = ::send(tcp.client, payload.data() + done, n - done, MSG_NOSIGNAL);
          if (w <= 0) return;
          done += static_cast<size_t>(w);
        }
      }
    });
    for (int64_t at = 0; at < bytes; at += kChunk) {
      auto t0 = Clock::now();
      std::string data;
      data.resize_and_overwrite(static_cast<size_t>(std::min(kChunk, bytes - at)), [&](char* p, size_t n) {
        ssize_t got = ::recv(tcp.server, p, n, MSG_WAITALL);
        return got < 0 ? size_t{0} : static_cast<size_t>(got);
      });
      us.push_back(Since(t0));
      if (static_cast<int64_t>(data.size()) != std::min(kChunk, bytes - at)) {
        state.SkipWithError("recv: short chunk");
        ::shutdown(tcp.client, SHUT_RDWR);
        return;
      }
      benchmark::DoNotOptimize(data.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  Percentiles(state, us);
}

void BM_LinkStat(benchmark::State& state) {
  Rig& r = TheRig();
  cv::PathRequest req;
  req.set_path(r.small());
  std::vector<double> us;
  us.reserve(1 << 20);
  const CpuTimes cpu0 = CpuTimes::Now(r.NodePid());
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto got = r.Link().Call<cv::EntryResponse>(Context::Background(), "fs.stat", req);
    us.push_back(Since(t0));
    if (!got) {
      state.SkipWithError(("fs.stat: " + got.error().Text()).c_str());
      return;
    }
    benchmark::DoNotOptimize(got->entry().size());
  }
  Percentiles(state, us);
  CpuTimes::Now(r.NodePid()).Report(state, cpu0, static_cast<double>(state.iterations()), "us", 1);
}

// A blocking ping-pong of a stat-sized request and reply.
void BM_RawLoopbackPingPong(benchmark::State& state) {
  TcpPair tcp;
  constexpr size_t kSize = 128;
  std::jthread echo([fd = tcp.server] {
    char buf[kSize];
    for (;;) {
      ssize_t n = ::recv(fd, buf, kSize, MSG_WAITALL);
      if (n <= 0 || ::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  });
  char buf[kSize] = {};
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (::send(tcp.client, buf, kSize, MSG_NOSIGNAL) != static_cast<ssize_t>(kSize) ||
        ::recv(tcp.client, buf, kSize, MSG_WAITALL) != static_cast<ssize_t>(kSize)) {
      state.SkipWithError("ping-pong failed");
      break;
    }
    us.push_back(Since(t0));
  }
  Percentiles(state, us);
  ::shutdown(tcp.client, SHUT_RDWR);
}

// One pass over the file is one iteration: three give a stable figure
// without the run taking minutes.
constexpr int kReadIterations = 3;

void Register() {
  for (bool text : {false, true}) {
    std::string kind = text ? "text" : "random";
    benchmark::RegisterBenchmark(("BM_LocalRead/" + kind).c_str(), BM_LocalRead, text)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(kReadIterations);
    benchmark::RegisterBenchmark(("BM_LinkRead/" + kind).c_str(), BM_LinkRead, text, 1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(kReadIterations);
  }
  benchmark::RegisterBenchmark("BM_LinkRead4/random", BM_LinkRead, false, 4)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(kReadIterations);
  benchmark::RegisterBenchmark("BM_RawLoopbackTcp", BM_RawLoopbackTcp)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(kReadIterations);
  benchmark::RegisterBenchmark("BM_RawLoopbackPingPong", BM_RawLoopbackPingPong)->UseRealTime()->MinTime(1.0);
  benchmark::RegisterBenchmark("BM_LinkStat", BM_LinkStat)->UseRealTime()->MinTime(1.0);
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rig.reset();
  return 0;
}
