// A command's call to the cloud as whole processes: BM_TqxRoundTrip spawns
// the real tqx with `echo hi` and waits for its exit, through the gate of a
// real tessary-node paired with the local cloud in this process, which
// answers each cloud.run. Its reference, BM_CurlGatePost, spawns curl
// posting the same body to the same gate and waits for it the same way: the
// cost of a program on the same HTTP library that does nothing but start,
// post and leave.
//
// BM_TqxCurlInTurns runs the two in turns and gives both medians and
// their ratio, which stays put on a loaded machine where the two above,
// run one after the other, drift apart.
//
// Both run in the shared folder with the same small environment and their
// output thrown away; every run must reach the cloud, or the benchmark
// fails.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "backend/cmd/tessary-devcloud/cloud.h"
#include "backend/cmd/tessary-devcloud/link.h"
#include "backend/cmd/tessary-devcloud/server.h"
#include "bench/node_child.h"
#include "tessary/worksync/v1/worksync.pb.h"

namespace {

namespace fs = std::filesystem;
namespace wv = tessary::worksync::v1;
using tessary::Context;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tessary::bench::BuildDir;
using tessary::bench::Pointers;

constexpr const char* kCurl = "/usr/bin/curl";
constexpr int kIterations = 200;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "tqx_bench: %s\n", why.c_str());
  std::exit(1);
}

// Runs `argv` in `cwd` with exactly `env`, its stdin and stderr on
// /dev/null; its stdout goes to `out` when given, else to /dev/null. Gives
// the exit code, -1 when it could not start or died of a signal.
int Run(std::vector<std::string> argv, std::vector<std::string> env, const std::string& cwd,
        std::string* out = nullptr) {
  int pipefd[2] = {-1, -1};
  if (out != nullptr && ::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out != nullptr) posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  auto args = Pointers(argv);
  auto envp = Pointers(env);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (out != nullptr) {
    ::close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    while (spawned == 0 && (n = ::read(pipefd[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
  }
  if (spawned != 0) return -1;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The real node, paired with a local cloud served in this process, with a
// shared folder; lives for the whole program.
class Setup {
 public:
  static Setup& Get() {
    static Setup s;
    return s;
  }

  const std::string& gate() const { return gate_; }
  const std::string& shared() const { return shared_; }
  tessary::devcloud::Link& link() { return *link_; }
  // The environment both programs get.
  std::vector<std::string> Env() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + home_, "TESSARY_NODE=" + gate_, "TESSARY_TASK=t"};
  }

  ~Setup() {
    node_.reset();
    link_->Stop();
    server_->Stop();
    link_.reset();
    cloud_.reset();
  }

 private:
  Setup() : scratch_("tessary-tqx-bench"), home_(scratch_.path()) {
    std::signal(SIGPIPE, SIG_IGN);
    shared_ = home_ + "/shared";
    fs::create_directories(shared_);
    auto server = tessary::devcloud::Server::Start("127.0.0.1", 0);
    if (!server) Die("devcloud: " + server.error().Text());
    server_ = std::move(*server);
    cloud_ = std::make_unique<tessary::devcloud::Cloud>(*server_);
    link_ = std::make_unique<tessary::devcloud::Link>(*server_, *cloud_);

    node_ = std::make_unique<tessary::bench::NodeChild>(
        home_, std::vector<std::string>{"--server", server_->Origin(), "--tasks", home_ + "/tasks"});
    node_->Request("proxy", {{"proxy", ""}});
    node_->Request("account", {{"account", "alice"}, {"token", ""}});
    auto paired = node_->Request("pair", {{"code", cloud_->IssueCode()}});
    if (paired.contains("error")) Die("pair: " + paired.dump());
    if (!link_->WaitHello(1, 20s)) Die("the node never said hello");
    auto added = node_->Request("add_folder", {{"path", shared_}});
    if (!added.contains("result")) Die("add_folder: " + added.dump());
    if (!link_->WaitFolders(1, 10s)) Die("the node never reported its folders");
    node_->drain();
    gate_ = GateUrl();
  }

  // The gate's address, as the node gives it to the commands it starts.
  std::string GateUrl() {
    Context ctx = Context::Background();
    wv::ProcStartRequest start;
    start.set_id("gate-url");
    start.set_kind("foreground");
    start.set_command("printf %s \"$TESSARY_NODE\"");
    start.set_working_directory(shared_);
    start.set_timeout_seconds(10);
    auto started = link_->Call<wv::ProcStartResponse>(ctx, "proc.start", start);
    if (!started) Die("proc.start: " + started.error().Text());
    std::string out;
    wv::ProcReadRequest read;
    read.set_id("gate-url");
    for (int i = 0; i < 50; ++i) {
      read.set_stdout_offset(static_cast<int64_t>(out.size()));
      read.set_wait_ms(1000);
      auto got = link_->Call<wv::ProcReadResponse>(ctx, "proc.read", read);
      if (!got) Die("proc.read: " + got.error().Text());
      out += got->stdout();
      if (got->has_state() && got->state().has_exit()) {
        if (!out.starts_with("http://127.0.0.1:")) Die("no gate address in the command's environment: '" + out + "'");
        return out;
      }
    }
    Die("the command that prints the gate's address did not end");
  }

  tessary::bench::ScratchDir scratch_;
  std::string home_, shared_, gate_;
  std::unique_ptr<tessary::devcloud::Server> server_;
  std::unique_ptr<tessary::devcloud::Cloud> cloud_;
  std::unique_ptr<tessary::devcloud::Link> link_;
  std::unique_ptr<tessary::bench::NodeChild> node_;
};

// The body tqx posts for `echo hi` in `dir`: its keys in order, the JSON
// written compactly.
std::string Body(const std::string& dir) {
  nlohmann::json body = {{"args", {"echo", "hi"}}, {"directory", dir}, {"task", "t"}};
  return body.dump();
}

std::vector<std::string> TqxArgs() { return {(BuildDir() / "backend/cmd/tqx/tqx").string(), "echo", "hi"}; }

std::vector<std::string> CurlArgs(const Setup& s, const std::string& out) {
  return {kCurl, "-s", "-o", out, "-X", "POST", "-H", "Expect:", "--data-binary", Body(s.shared()), s.gate()};
}

void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

// Times `argv` from spawn to exit; each run must end with 0 and reach the
// cloud once.
void Measure(benchmark::State& state, const std::vector<std::string>& argv) {
  Setup& s = Setup::Get();
  auto env = s.Env();
  size_t before = s.link().Runs().size();
  std::vector<double> us;
  us.reserve(kIterations);
  for (auto _ : state) {
    auto t0 = Clock::now();
    int code = Run(argv, env, s.shared());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (code != 0) {
      state.SkipWithError(("exit code " + std::to_string(code)).c_str());
      break;
    }
  }
  size_t reached = s.link().Runs().size() - before;
  if (reached != us.size())
    state.SkipWithError(("the cloud saw " + std::to_string(reached) + " runs of " + std::to_string(us.size())).c_str());
  Percentiles(state, us);
}

void BM_TqxRoundTrip(benchmark::State& state) {
  Setup& s = Setup::Get();
  // Once, before timing: tqx prints the cloud's default answer.
  std::string out;
  int code = Run(TqxArgs(), s.Env(), s.shared(), &out);
  if (code != 0 || out != "echo hi\n") {
    state.SkipWithError(("tqx gave exit " + std::to_string(code) + " and '" + out + "'").c_str());
    return;
  }
  Measure(state, TqxArgs());
}

void BM_CurlGatePost(benchmark::State& state) {
  Setup& s = Setup::Get();
  // Once, before timing: the gate answers curl's post as it answers tqx's.
  std::string out;
  int code = Run(CurlArgs(s, "-"), s.Env(), s.shared(), &out);
  auto answer = nlohmann::json::parse(out, nullptr, false);
  if (code != 0 || !answer.is_object() || answer.value("stdout", "") != "echo hi\n") {
    state.SkipWithError(("curl gave exit " + std::to_string(code) + " and '" + out + "'").c_str());
    return;
  }
  Measure(state, CurlArgs(s, "/dev/null"));
}

// The two above in turns, each iteration one tqx and one curl run: on a
// loaded machine the load drifts between benchmarks that run one after the
// other, and in turns both see the same. The time is tqx's; the counters
// are both medians and their ratio.
void BM_TqxCurlInTurns(benchmark::State& state) {
  Setup& s = Setup::Get();
  auto env = s.Env();
  auto tqx = TqxArgs();
  auto curl = CurlArgs(s, "/dev/null");
  size_t before = s.link().Runs().size();
  std::vector<double> tqx_us, curl_us;
  auto timed = [&](const std::vector<std::string>& argv, std::vector<double>& into) {
    auto t0 = Clock::now();
    int code = Run(argv, env, s.shared());
    auto took = std::chrono::duration<double>(Clock::now() - t0).count();
    into.push_back(took * 1e6);
    if (code != 0) state.SkipWithError((argv[0] + " gave exit code " + std::to_string(code)).c_str());
    return took;
  };
  for (auto _ : state) {
    // Alternate which goes first, so neither always follows the other.
    bool tqx_first = tqx_us.size() % 2 == 0;
    if (!tqx_first) timed(curl, curl_us);
    state.SetIterationTime(timed(tqx, tqx_us));
    if (tqx_first) timed(curl, curl_us);
    if (state.error_occurred()) break;
  }
  size_t reached = s.link().Runs().size() - before;
  if (reached != tqx_us.size() + curl_us.size())
    state.SkipWithError(("the cloud saw " + std::to_string(reached) + " runs of " +
                         std::to_string(tqx_us.size() + curl_us.size()))
                            .c_str());
  if (tqx_us.empty() || curl_us.empty()) return;
  std::sort(tqx_us.begin(), tqx_us.end());
  std::sort(curl_us.begin(), curl_us.end());
  double tqx_p50 = tqx_us[tqx_us.size() / 2], curl_p50 = curl_us[curl_us.size() / 2];
  state.counters["tqx_p50_us"] = tqx_p50;
  state.counters["curl_p50_us"] = curl_p50;
  state.counters["p50_ratio"] = tqx_p50 / curl_p50;
}

BENCHMARK(BM_CurlGatePost)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(kIterations);
BENCHMARK(BM_TqxRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(kIterations);
BENCHMARK(BM_TqxCurlInTurns)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kIterations);

}  // namespace

BENCHMARK_MAIN();
