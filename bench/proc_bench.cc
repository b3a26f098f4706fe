// The command table against the bare system calls. BM_ProcStartToExit runs
// proc.start of `true` through the node's bash bootstrap and reads it back
// with proc.read until the reply carries the settled exit; its reference,
// BM_PosixSpawnWait, is posix_spawn + waitpid of the same shell, arguments
// and environment. BM_ProcReadThroughput reads 100 MiB of a command's output
// through proc.read; its reference, BM_PreadReference, reads the same log
// with pread in the same 256 KiB pieces.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/cmd/tessary-node/commands/env.h"
#include "backend/cmd/tessary-node/commands/env_testing.h"
#include "backend/cmd/tessary-node/grants/grants.h"
#include "backend/cmd/tessary-node/commands/proc.h"
#include "backend/internal/protocol/worksyncwire/proc_log.h"
#include "backend/pkg/errors/strcat.h"

namespace {

namespace fs = std::filesystem;
namespace v1 = tessary::worksync::v1;
using tessary::Context;
using namespace tessary::node;

constexpr int64_t kOutputBytes = 100LL << 20;

// A scratch folder with a shared folder and the node's data folder, and a
// command table over them whose shell is /bin/bash with the bootstrap.
class Bench {
 public:
  Bench() {
    std::string tmpl = (fs::temp_directory_path() / "tessary-proc-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    fs::create_directories(root_ / "work");
    roots_.Set({(root_ / "work").string()});
    read_ = std::make_shared<Environment>();
    read_->shell = {"/bin/bash", std::string(kBashArg)};
    read_->bootstrap = kBashBootstrap;
    read_->vars = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    ProcsOptions opts;
    opts.kill_leftovers = false;
    env_ = std::make_unique<tessary::node::testing::FixedEnvironment>(read_);
    auto made = CommandTable::Create((root_ / "procs").string(), roots_, *env_, opts);
    if (!made) std::abort();
    table_ = std::move(*made);
  }
  ~Bench() {
    table_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  CommandTable& table() { return *table_; }
  const Environment& read() const { return *read_; }
  std::string Work() const { return (root_ / "work").string(); }

  void Start(const std::string& id, const std::string& command) {
    v1::ProcStartRequest r;
    r.set_id(id);
    r.set_kind(std::string(kKindForeground));
    r.set_command(command);
    r.set_working_directory(Work());
    if (!table_->Start(Context::Background(), r)) std::abort();
  }
  // Reads from 0 until the reply carries the state; the bytes read.
  int64_t ReadToEnd(const std::string& id) {
    v1::ProcReadRequest r;
    r.set_id(id);
    r.set_wait_ms(5000);
    int64_t bytes = 0;
    for (;;) {
      auto got = table_->Read(Context::Background(), r);
      if (!got) std::abort();
      bytes += static_cast<int64_t>(got->stdout().size() + got->stderr().size());
      r.set_stdout_offset(got->stdout_offset());
      r.set_stderr_offset(got->stderr_offset());
      if (got->has_state()) {
        if (got->state().exit().code() != 0) std::abort();
        return bytes;
      }
    }
  }

 private:
  fs::path root_;
  Grants roots_{""};
  std::shared_ptr<Environment> read_;
  std::unique_ptr<tessary::node::testing::FixedEnvironment> env_;
  std::unique_ptr<CommandTable> table_;
};

void BM_ProcStartToExit(benchmark::State& state) {
  Bench b;
  int n = 0;
  for (auto _ : state) {
    const std::string id = tessary::StrCat("t", n++);
    b.Start(id, "true");
    b.ReadToEnd(id);
  }
  state.SetLabel(std::string(tessary::platform::JobModeName()));
}
BENCHMARK(BM_ProcStartToExit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PosixSpawnWait(benchmark::State& state) {
  Bench b;
  std::vector<std::string> args = b.read().shell;
  args.push_back(b.read().bootstrap);
  std::vector<std::string> env = CommandEnv(b.read(), {}, {}, "true");
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string work = b.Work();
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, work.c_str());
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    int status;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  }
}
BENCHMARK(BM_PosixSpawnWait)->Unit(benchmark::kMillisecond)->UseRealTime();

// Waits until the command's log holds all its output and its shell has had
// time to settle, so only the reads are timed.
void AwaitOutput(Bench& b, const std::string& id) {
  const std::string log = b.table().LogPath(id, tessary::worksyncwire::kStdoutLog);
  while (tessary::worksyncwire::LogSize(log) < kOutputBytes) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void BM_ProcReadThroughput(benchmark::State& state) {
  Bench b;
  int n = 0;
  const std::string command = "head -c " + std::to_string(kOutputBytes) + " /dev/zero";
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = tessary::StrCat("r", n++);
    b.Start(id, command);
    AwaitOutput(b, id);
    state.ResumeTiming();
    if (b.ReadToEnd(id) != kOutputBytes) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * kOutputBytes);
}
BENCHMARK(BM_ProcReadThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PreadReference(benchmark::State& state) {
  Bench b;
  b.Start("ref", "head -c " + std::to_string(kOutputBytes) + " /dev/zero");
  AwaitOutput(b, "ref");
  const std::string log = b.table().LogPath("ref", tessary::worksyncwire::kStdoutLog);
  std::string buf(tessary::worksyncwire::kProcReadChunk, '\0');
  for (auto _ : state) {
    int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    int64_t off = 0;
    for (;;) {
      ssize_t got = ::pread(fd, buf.data(), buf.size(), off);
      if (got <= 0) break;
      off += got;
      benchmark::DoNotOptimize(buf.data());
    }
    ::close(fd);
    if (off != kOutputBytes) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * kOutputBytes);
  b.ReadToEnd("ref");
}
BENCHMARK(BM_PreadReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
