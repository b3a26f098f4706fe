// Start-up of the node as whole processes: the time from spawning
// tessary-node to its answer to the first `status` line, and its resident
// memory once idle after that answer. The reference is /bin/cat started the
// same way and echoing its first line: the cost of a process that does
// nothing but start and answer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long an idle node settles before its memory is read.
constexpr auto kSettle = std::chrono::milliseconds(200);

std::string NodeBinary() {
  if (const char* p = std::getenv("TESSARY_NODE_BINARY")) return p;
  // The benchmark lives in {build}/bench; the node in {build}/backend/cmd/tessary-node.
  fs::path self = fs::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "backend/cmd/tessary-node/tessary-node").string();
}

struct Proc {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

Proc Spawn(const std::vector<std::string>& args, const std::string& home) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env{"HOME=" + home, "TMPDIR=" + home, "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  Proc p;
  if (posix_spawn(&p.pid, a[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  p.in = in[1];
  p.out = out[0];
  return p;
}

// Writes one line and waits for the first whole line of output.
bool Ask(const Proc& p, const std::string& line) {
  if (write(p.in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  std::string got;
  char buf[4096];
  while (got.find('\n') == std::string::npos) {
    pollfd fd{p.out, POLLIN, 0};
    if (poll(&fd, 1, 10'000) <= 0) return false;
    ssize_t n = read(p.out, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void Finish(Proc& p) {
  close(p.in);
  char buf[4096];
  while (read(p.out, buf, sizeof buf) > 0) {
  }
  close(p.out);
  waitpid(p.pid, nullptr, 0);
}

// Resident memory of a process in kB: the whole resident set, its
// proportional share (shared library pages divided among their users) and
// its anonymous part (heap, stacks: what the process itself allocated).
struct Memory {
  long rss = -1, pss = -1, anon = -1;
};

Memory MemoryOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Memory m;
  std::string key;
  while (in >> key) {
    long kb = 0;
    if (key == "Rss:" && in >> kb) m.rss = kb;
    else if (key == "Pss:" && in >> kb) m.pss = kb;
    else if (key == "Anonymous:" && in >> kb) m.anon = kb;
    in.ignore(1 << 16, '\n');
  }
  return m;
}

void Run(benchmark::State& state, const std::vector<std::string>& args, const std::string& line) {
  char tmpl[] = "/tmp/node-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  std::string home = tmpl;
  Memory mem;
  bool measured = false;
  for (auto _ : state) {
    auto start = Clock::now();
    Proc p = Spawn(args, home);
    if (!Ask(p, line)) state.SkipWithError("no answer");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!measured) {
      std::this_thread::sleep_for(kSettle);
      mem = MemoryOf(p.pid);
      measured = true;
    }
    Finish(p);
  }
  state.counters["rss_kb"] = static_cast<double>(mem.rss);
  state.counters["pss_kb"] = static_cast<double>(mem.pss);
  state.counters["anon_kb"] = static_cast<double>(mem.anon);
  fs::remove_all(home);
}

void BM_NodeStart(benchmark::State& state) {
  Run(state, {NodeBinary(), "--server", "https://cloud.invalid"}, "{\"id\":1,\"method\":\"status\"}\n");
}
BENCHMARK(BM_NodeStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_CatStartReference(benchmark::State& state) { Run(state, {"/bin/cat"}, "{\"id\":1,\"method\":\"status\"}\n"); }
BENCHMARK(BM_CatStartReference)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
