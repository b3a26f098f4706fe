// The desktop side of the desktop channel against the real node child:
//   - a node_request round trip (`status`) from a command's thread through
//     the child and the supervisor's reader back, beside a raw pipe
//     ping-pong between two processes (a `cat` child echoing a line of the
//     size of the node's answer), and beside the same request written to a
//     node by hand on one thread (what the supervisor adds);
//   - the time from start_node to the first "computer://status" event,
//     beside the node spawned by hand, fed the same start lines, up to its
//     first status event line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/node_child.h"
#include "desktop/supervisor/node.h"
#include "desktop/supervisor/node_request.h"
#include "desktop/supervisor/proxy.h"
#include "desktop/supervisor/testing/supervisor_testing.h"

namespace {

using namespace tessary::desktop::supervisor;
using Clock = std::chrono::steady_clock;
using tessary::bench::ScratchDir;

// Nothing listens there: the node's runtime download fails at once instead
// of looking up the real content host.
constexpr const char* kNoContentHost = "TESSARY_CONTENT_ORIGIN=http://127.0.0.1:9";
constexpr std::string_view kSite = "https://cloud.invalid";

void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

NodeOptions Options(testing::Desktop& desktop) {
  NodeOptions o = desktop.Options(testing::NodeBinary());
  o.child_environment.push_back(kNoContentHost);
  return o;
}

bool IsNodeStatus(const std::string& payload) { return payload.find("\"version\":\"1.0.5\"") != std::string::npos; }

// The size of the node's answer to `status`, for the reference's line.
size_t answer_size = 256;

void BM_NodeRequestStatus(benchmark::State& state) {
  ScratchDir dir("node-request-bench");
  testing::Desktop desktop(dir.path());
  if (!start_node_with(desktop.app(), kSite, Options(desktop)) || !desktop.WaitForStatus(IsNodeStatus)) {
    state.SkipWithError("the node did not start");
    return;
  }
  Node& node = *desktop.node();
  if (auto first = node_request(node, "status", tessary::desktop::framework::Json::object()))
    answer_size = first->dump().size() + 8;  // {"id":N,"result":…}
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto reply = node_request(node, "status", tessary::desktop::framework::Json::object());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!reply) state.SkipWithError("a request failed");
  }
  Percentiles(state, us);
  desktop.Finish();
}
BENCHMARK(BM_NodeRequestStatus)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// A child process with piped standard streams.
struct Piped {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

Piped Spawn(std::vector<std::string> argv, std::vector<std::string> env) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) tessary::bench::Fatal("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto args = tessary::bench::Pointers(argv);
  auto envp = tessary::bench::Pointers(env);
  Piped p;
  if (::posix_spawn(&p.pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0)
    tessary::bench::Fatal("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  p.in = in[1];
  p.out = out[0];
  return p;
}

void Finish(Piped& p) {
  ::close(p.in);
  char buf[4096];
  while (::read(p.out, buf, sizeof buf) > 0) {
  }
  ::close(p.out);
  ::waitpid(p.pid, nullptr, 0);
}

// The lines of a descriptor, one at a time; false at the end or after 30 s
// without one.
struct Lines {
  int fd;
  std::string buf = {};
  bool Next(std::string& line) {
    for (;;) {
      if (size_t nl = buf.find('\n'); nl != std::string::npos) {
        line.assign(buf, 0, nl);
        buf.erase(0, nl + 1);
        return true;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) return false;
      char chunk[4096];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
  }
};

void BM_RawPipePingPong(benchmark::State& state) {
  Piped cat = Spawn({"/bin/cat"}, {});
  std::string line(answer_size - 1, 'x');
  line += '\n';
  Lines echoed{cat.out};
  std::string got;
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (::write(cat.in, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || !echoed.Next(got))
      state.SkipWithError("cat went away");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Percentiles(state, us);
  Finish(cat);
}
BENCHMARK(BM_RawPipePingPong)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_RawNodeStatus(benchmark::State& state) {
  ScratchDir dir("node-request-bench");
  Piped node = Spawn({testing::NodeBinary(), "--server", std::string(kSite), "--data", dir.path() + "/data", "--cache",
                      dir.path() + "/cache"},
                     {"PATH=/usr/bin:/bin", "HOME=" + dir.path(), "TMPDIR=" + dir.path(), kNoContentHost});
  const std::string start_lines = proxy_message("") + "{\"method\":\"account\",\"params\":{\"account\":\"\"}}\n";
  bool ok = ::write(node.in, start_lines.data(), start_lines.size()) == static_cast<ssize_t>(start_lines.size());
  Lines output{node.out};
  std::string line;
  std::vector<double> us;
  int id = 0;
  for (auto _ : state) {
    const std::string request = "{\"id\":" + std::to_string(++id) + ",\"method\":\"status\",\"params\":{}}\n";
    const std::string answer = "{\"id\":" + std::to_string(id) + ",";
    auto t0 = Clock::now();
    ok = ok && ::write(node.in, request.data(), request.size()) == static_cast<ssize_t>(request.size());
    while (ok && (ok = output.Next(line)) && !line.starts_with(answer)) {
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!ok) state.SkipWithError("no answer");
  }
  Percentiles(state, us);
  Finish(node);
}
BENCHMARK(BM_RawNodeStatus)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_StartNodeToFirstStatus(benchmark::State& state) {
  for (auto _ : state) {
    ScratchDir dir("node-start-bench");
    testing::Desktop desktop(dir.path());
    NodeOptions options = Options(desktop);
    auto t0 = Clock::now();
    bool ok = start_node_with(desktop.app(), kSite, std::move(options)) && desktop.WaitForStatus(IsNodeStatus);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!ok) state.SkipWithError("no status event");
    desktop.Finish();
  }
}
BENCHMARK(BM_StartNodeToFirstStatus)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_RawNodeToFirstStatus(benchmark::State& state) {
  const std::string start_lines = proxy_message("") + "{\"method\":\"account\",\"params\":{\"account\":\"\"}}\n";
  for (auto _ : state) {
    ScratchDir dir("node-start-bench");
    auto t0 = Clock::now();
    Piped node = Spawn({testing::NodeBinary(), "--server", std::string(kSite), "--data", dir.path() + "/data",
                        "--cache", dir.path() + "/cache"},
                       {"PATH=/usr/bin:/bin", "HOME=" + dir.path(), "TMPDIR=" + dir.path(), kNoContentHost});
    bool ok = ::write(node.in, start_lines.data(), start_lines.size()) == static_cast<ssize_t>(start_lines.size());
    Lines output{node.out};
    std::string line;
    while (ok && (ok = output.Next(line)) && !line.starts_with("{\"event\":\"status\"")) {
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!ok) state.SkipWithError("no status event");
    Finish(node);
  }
}
BENCHMARK(BM_RawNodeToFirstStatus)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
