// Processes and jobs against real programs: what a child inherits, how exec
// failures come back, exit codes, and that a job holds (and kills) every
// process a command starts.
#include "backend/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/platform/root_testing.h"

namespace tessary::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempTree;

std::string ReadAll(const Fd& fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Runs a program with its stdout on a pipe; returns the output and status.
struct Ran {
  std::string out;
  ExitStatus status;
};
Ran RunCapture(SpawnOptions opts) {
  auto pipe = MakePipe();
  EXPECT_TRUE(pipe.has_value());
  opts.stdout_fd = &pipe->write;
  auto proc = Spawn(opts);
  EXPECT_TRUE(proc.has_value()) << (proc ? "" : proc.error().Text());
  if (!proc) return {};
  pipe->write.reset();
  Ran r;
  r.out = ReadAll(pipe->read);
  auto st = proc->Wait(Context::Background());
  EXPECT_TRUE(st.has_value());
  if (st) r.status = *st;
  return r;
}

bool PidAlive(pid_t pid) {
  // A zombie still answers kill(0); look at its state instead.
  std::string stat;
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return false;
  std::string_view s(buf, static_cast<size_t>(n));
  size_t close = s.rfind(')');
  return close != std::string_view::npos && close + 2 < s.size() && s[close + 2] != 'Z';
}

bool EventuallyDead(pid_t pid, std::chrono::milliseconds within = 5s) {
  auto until = std::chrono::steady_clock::now() + within;
  while (PidAlive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(SpawnTest, ChildGetsArgvEnvironmentAndFolder) {
  TempTree tree;
  tree.Dir("work");
  Fd dir(::open(tree.At("work").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  struct Case {
    const char* name;
    SpawnOptions opts;
    std::string want;
  };
  Case cases[] = {
      {"argv kept verbatim",
       {.argv = {"/bin/sh", "-c", "printf '[%s]' \"$@\"", "sh", "a b", "", "*", "$HOME"}},
       "[a b][][*][$HOME]"},
      {"environment exactly as given, last entry of a name wins",
       {.argv = {"/usr/bin/env"}, .env = {"A=1", "B=2", "A=3", "http_proxy=x", "HTTP_PROXY=y", "bare"}},
       "B=2\nA=3\nhttp_proxy=x\nHTTP_PROXY=y\n"},
      {"working folder from a descriptor", {.argv = {"/bin/sh", "-c", "pwd -P"}, .dir = &dir},
       std::filesystem::canonical(tree.At("work")).string() + "\n"},
      {"stdin is the null device", {.argv = {"/bin/sh", "-c", "wc -c"}}, "0\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = RunCapture(c.opts);
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.status.code, 0);
  }
}

TEST(SpawnTest, ExactlyThreeDescriptorsInherited) {
  // A descriptor the node opened without close-on-exec must not leak.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  TempTree tree;
  Fd log(::open(tree.At("log").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_TRUE(log);
  // ls lists its own descriptor for /proc/self/fd too: find's is printed
  // and dropped by the filter below.
  Ran r = RunCapture({.argv = {"/bin/sh", "-c", "cd /proc/self/fd && for f in *; do echo $f; done"},
               .stderr_fd = &log});
  ::close(leaky);
  // The shell's glob sees 0, 1, 2 and the descriptor of the folder listing.
  std::vector<std::string> fds;
  for (size_t pos = 0; pos < r.out.size();) {
    size_t nl = r.out.find('\n', pos);
    fds.push_back(r.out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_GE(fds.size(), 3u) << r.out;
  EXPECT_EQ(fds[0], "0");
  EXPECT_EQ(fds[1], "1");
  EXPECT_EQ(fds[2], "2");
  EXPECT_LE(fds.size(), 4u) << r.out;  // the listing's own descriptor at most
}

TEST(SpawnTest, OutputsGoWhereTheyAreSent) {
  TempTree tree;
  Fd log(::open(tree.At("err.log").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_TRUE(log);
  ASSERT_EQ(::write(log.get(), "before\n", 7), 7);
  auto in = MakePipe();
  ASSERT_TRUE(in);
  auto out = MakePipe();
  ASSERT_TRUE(out);
  auto proc = Spawn({.argv = {"/bin/sh", "-c", "cat; echo oops >&2"},
                     .stdin_fd = &in->read,
                     .stdout_fd = &out->write,
                     .stderr_fd = &log});
  ASSERT_TRUE(proc) << proc.error().Text();
  in->read.reset();
  out->write.reset();
  ASSERT_EQ(::write(in->write.get(), "hello", 5), 5);
  in->write.reset();
  EXPECT_EQ(ReadAll(out->read), "hello");
  ASSERT_TRUE(proc->Wait(Context::Background()));
  std::ifstream f(tree.At("err.log"));
  std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(text, "before\noops\n");
}

TEST(SpawnTest, FailuresBeforeExecAreErrors) {
  TempTree tree;
  tree.File("plain", "not a program");
  ::chmod(tree.At("plain").c_str(), 0644);
  struct Case {
    std::string program;
    std::string text;
  };
  Case cases[] = {
      {tree.At("missing"), "exec " + tree.At("missing") + ": No such file or directory"},
      {tree.At("plain"), "exec " + tree.At("plain") + ": Permission denied"},
  };
  for (const auto& c : cases) {
    auto proc = Spawn({.argv = {c.program}});
    ASSERT_FALSE(proc);
    EXPECT_EQ(proc.error().Text(), c.text);
    auto job = Job::Start({.argv = {c.program}});
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().Text(), c.text);
  }
  EXPECT_FALSE(Spawn({}));
}

TEST(ProcessTest, ExitCodes) {
  auto three = Spawn({.argv = {"/bin/sh", "-c", "exit 3"}});
  ASSERT_TRUE(three);
  auto st = three->Wait(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ(st->signal, 0);
  EXPECT_FALSE(st->killed);

  // A signal from outside the node is not the node's kill: 128 + number.
  for (int sig : {SIGTERM, SIGKILL}) {
    auto started = Job::Start({.argv = {"/bin/sleep", "100"}});
    ASSERT_TRUE(started);
    ASSERT_EQ(::kill(started->process.Pid(), sig), 0);
    st = started->process.Wait(Context::Background());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 128 + sig);
    EXPECT_EQ(st->signal, sig);
    EXPECT_FALSE(st->killed);
  }

  // The node's kill reads as code 1, whether it came from Kill or Close.
  for (bool by_close : {false, true}) {
    auto started = Job::Start({.argv = {"/bin/sleep", "100"}});
    ASSERT_TRUE(started);
    if (by_close) started->job.Close();
    else started->job.Kill();
    st = started->process.Wait(Context::Background());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 1);
    EXPECT_TRUE(st->killed);
    // Every later look gives the same answer.
    EXPECT_EQ(started->process.TryWait()->code, 1);
  }
}

TEST(ProcessTest, WaitUntilGivesUpAtItsDeadlineAndSeesTheEnd) {
  auto proc = Spawn({.argv = {"/bin/sleep", "100"}});
  ASSERT_TRUE(proc);
  EXPECT_FALSE(proc->WaitUntil(std::chrono::steady_clock::now()));
  EXPECT_FALSE(proc->WaitUntil(std::chrono::steady_clock::now() + 20ms));
  ASSERT_TRUE(proc->Signal(SIGKILL));
  auto st = proc->WaitUntil(std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_FALSE(PidAlive(proc->Pid()));
  // Every later look gives the same answer, also with a deadline passed.
  EXPECT_EQ(proc->WaitUntil(std::chrono::steady_clock::now())->signal, SIGKILL);
}

TEST(ProcessTest, OwnPathAndEnvironment) {
  EXPECT_EQ(OwnExecutablePath().value(), std::filesystem::read_symlink("/proc/self/exe").string());
  ::setenv("TESSARY_PROCESS_TEST_MARK", "a=b", 1);
  auto env = CurrentEnvironment();
  EXPECT_NE(std::find(env.begin(), env.end(), "TESSARY_PROCESS_TEST_MARK=a=b"), env.end());
  // What a child started with it sees.
  auto ran = RunCapture({.argv = {"/usr/bin/printenv", "TESSARY_PROCESS_TEST_MARK"}, .env = env});
  EXPECT_EQ(ran.out, "a=b\n");
}

TEST(ProcessTest, WaitReturnsWhenTheContextEnds) {
  auto started = Job::Start({.argv = {"/bin/sleep", "100"}});
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->process.TryWait());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  auto t0 = std::chrono::steady_clock::now();
  auto st = started->process.Wait(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(DeadlineExceeded()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // A wait blocked in another thread wakes on a cancel.
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  std::optional<Result<ExitStatus>> got;
  std::thread waiter([&, c = ctx2] { got = started->process.Wait(c); });
  std::this_thread::sleep_for(20ms);
  cancel2();
  waiter.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_TRUE(got->error().Is(Canceled()));
  EXPECT_TRUE(PidAlive(started->process.Pid()));
}

TEST(ProcessTest, UnwaitedProcessIsKilledAndReapedOnDestruction) {
  pid_t pid;
  {
    auto proc = Spawn({.argv = {"/bin/sleep", "100"}});
    ASSERT_TRUE(proc);
    pid = proc->Pid();
  }
  // Reaped, not merely dead: no /proc entry is left.
  EXPECT_NE(::access(("/proc/" + std::to_string(pid)).c_str(), F_OK), 0);
}

TEST(JobTest, AliveUntilEveryProcessIsGone) {
  TempTree tree;
  // The shell ends at once and leaves a background child running.
  auto started = Job::Start({.argv = {"/bin/sh", "-c", "sleep 100 & echo $! > " + tree.At("pid")}});
  ASSERT_TRUE(started) << started.error().Text();
  auto st = started->process.Wait(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  EXPECT_TRUE(started->job.Alive());
  EXPECT_TRUE(started->job.Leftover(100ms));
  std::ifstream f(tree.At("pid"));
  pid_t child = 0;
  f >> child;
  ASSERT_GT(child, 0);
  EXPECT_TRUE(PidAlive(child));
  started->job.Kill();
  EXPECT_FALSE(started->job.Leftover(5s));
  EXPECT_FALSE(started->job.Alive());
  EXPECT_TRUE(EventuallyDead(child));
  // The shell had ended on its own before the kill: its code stays 0.
  EXPECT_EQ(started->process.TryWait()->code, 0);
  started->job.Close();
  EXPECT_TRUE(started->job.Closed());
  EXPECT_FALSE(started->job.Alive());
}

TEST(JobTest, LeftoverIsFalseAsSoonAsTheJobEmpties) {
  auto started = Job::Start({.argv = {"/bin/sh", "-c", "sleep 0.2 &"}});
  ASSERT_TRUE(started);
  ASSERT_TRUE(started->process.Wait(Context::Background()));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(started->job.Leftover(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(JobTest, ClosingKillsDescendants) {
  TempTree tree;
  pid_t child = 0;
  {
    auto started = Job::Start({.argv = {"/bin/sh", "-c", "sleep 100 & echo $! > " + tree.At("pid") + "; wait"}});
    ASSERT_TRUE(started);
    for (int i = 0; i < 500 && child == 0; ++i) {
      std::ifstream f(tree.At("pid"));
      f >> child;
      if (child == 0) std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(child, 0);
    // The job goes out of scope here.
  }
  EXPECT_TRUE(EventuallyDead(child));
}

TEST(JobTest, KillAndCloseFromOtherThreadsWhileWaiting) {
  auto started = Job::Start({.argv = {"/bin/sh", "-c", "sleep 100 & sleep 100"}});
  ASSERT_TRUE(started);
  std::optional<Result<ExitStatus>> waited;
  std::optional<bool> leftover;
  std::thread waiter([&] { waited = started->process.Wait(Context::Background()); });
  // A leftover wait must not hold up a kill from another thread.
  std::thread watcher([&] { leftover = started->job.Leftover(30s); });
  std::this_thread::sleep_for(50ms);
  auto t0 = std::chrono::steady_clock::now();
  started->job.Kill();
  waiter.join();
  watcher.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_TRUE(waited && *waited);
  EXPECT_EQ((*waited)->code, 1);
  EXPECT_EQ(leftover, false);
  started->job.Close();
  started->job.Close();
  EXPECT_TRUE(started->process.Signal(SIGTERM));  // ended and reaped: nothing to do
}

TEST(JobTest, GrandchildThatStartsItsOwnSessionIsStillKilled) {
  // While its shell runs the grandchild is found below it in either mode;
  // once the shell is gone only a cgroup still holds it.
  for (bool shell_waits : {true, false}) {
    SCOPED_TRACE(shell_waits ? "shell still running" : "shell gone");
    if (!shell_waits && CurrentJobMode() != JobMode::kCgroup) {
      std::printf("job mode is %s: an orphan in a new session leaves the job\n", std::string(JobModeName()).c_str());
      continue;
    }
    TempTree tree;
    auto started = Job::Start({.argv = {"/bin/sh", "-c",
                                        "setsid sh -c 'echo $$ > " + tree.At("pid") + "; exec sleep 100' &" +
                                            (shell_waits ? " wait" : "")}});
    ASSERT_TRUE(started);
    if (!shell_waits) {
      ASSERT_TRUE(started->process.Wait(Context::Background()));
    }
    pid_t escaped = 0;
    for (int i = 0; i < 500 && escaped == 0; ++i) {
      std::ifstream f(tree.At("pid"));
      f >> escaped;
      if (escaped == 0) std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(escaped, 0);
    EXPECT_TRUE(started->job.Alive());
    started->job.Close();
    EXPECT_TRUE(EventuallyDead(escaped));
  }
}

TEST(JobTest, ModeIsNamed) {
  std::string_view name = JobModeName();
  EXPECT_TRUE(name == "cgroup" || name == "process-group") << name;
  const char* forced = ::getenv("TESSARY_JOB_MODE");
  if (forced != nullptr && std::string_view(forced) == "process-group") {
    EXPECT_EQ(name, "process-group");
  }
  std::printf("job mode: %s\n", std::string(name).c_str());
}

TEST(JobTest, ManyJobsAtOnce) {
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto started = Job::Start({.argv = {"/bin/sh", "-c", "exit " + std::to_string((t + i) % 7)}});
        if (!started) continue;
        auto st = started->process.Wait(Context::Background());
        if (st && st->code == (t + i) % 7) ++good;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
}

TEST(LeftoverJobsTest, RecordedGroupsOfAnEarlierRunAreKilled) {
  TempTree tree;
  // A process group as a crashed run leaves it: a session leader of its own
  // with a record naming it.
  auto proc = Spawn({.argv = {"/usr/bin/setsid", "/bin/sleep", "100"}});
  ASSERT_TRUE(proc);
  // The fields of /proc/{pid}/stat after the command's name, from field 3.
  auto fields = [pid = proc->Pid()] {
    std::string stat;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::getline(f, stat);
    std::vector<std::string> out;
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    for (std::string field; rest >> field;) out.push_back(field);
    return out;
  };
  // Only once setsid has made the group does the record name one.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (fields().size() < 20 || fields()[3] != std::to_string(proc->Pid())) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "setsid never made its group";
    std::this_thread::sleep_for(1ms);
  }
  const std::string start = fields()[19];
  tree.Dir("jobs");
  tree.File("jobs/" + std::to_string(proc->Pid()) + "." + start);
  // A record whose group is gone (or reused later) harms nothing.
  tree.File("jobs/999999.1");
  ASSERT_TRUE(KillLeftoverJobs(tree.At("jobs")));
  auto st = proc->Wait(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(std::filesystem::is_empty(tree.At("jobs")));
}


// Writes `text` to a cgroup control file; whether the kernel took it.
bool WriteControl(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  f.flush();
  return static_cast<bool>(f);
}

TEST(LeftoverJobsTest, GroupsOfADeadOwnerAreKilledAndRemoved) {
  // The job groups live beside each other in the group of the process that
  // makes them; one named after an owner that no longer runs is what a crash
  // leaves behind. Every node that starts cleans the groups it finds there,
  // so this test first moves into a group of its own, where only it looks.
  std::string mount;
  {
    std::ifstream f("/proc/self/mounts");
    std::string dev, at, type;
    while (f >> dev >> at >> type) {
      if (type == "cgroup2") mount = at;
      f.ignore(1 << 20, '\n');
    }
  }
  std::string own;
  {
    std::ifstream f("/proc/self/cgroup");
    for (std::string line; std::getline(f, line);)
      if (line.starts_with("0::")) own = line.substr(3);
  }
  if (mount.empty() || own.empty()) GTEST_SKIP() << "no cgroup v2 hierarchy";
  const std::string shared = mount + (own == "/" ? "" : own);
  const std::string pid = std::to_string(::getpid());
  const std::string base = shared + "/tessary-test." + pid;
  if (::mkdir(base.c_str(), 0755) != 0 || !WriteControl(base + "/cgroup.procs", pid)) {
    ::rmdir(base.c_str());
    GTEST_SKIP() << "cannot make a group of its own under " << shared;
  }
  struct MoveBack {
    const std::string& shared;
    const std::string& base;
    const std::string& pid;
    ~MoveBack() {
      WriteControl(shared + "/cgroup.procs", pid);
      ::rmdir(base.c_str());
    }
  } move_back{shared, base, pid};
  if (CurrentJobMode() != JobMode::kCgroup) GTEST_SKIP() << "job mode is " << JobModeName();

  auto mine = Job::Start({.argv = {"/bin/sleep", "100"}});
  ASSERT_TRUE(mine);
  {
    // The platform reads its group once; a test before this one in the same
    // process fixed it at the shared group, where others clean too.
    std::ifstream f("/proc/" + std::to_string(mine->process.Pid()) + "/cgroup");
    std::string line, placed;
    while (std::getline(f, line))
      if (line.starts_with("0::")) placed = line.substr(3);
    const std::string expected = (own == "/" ? "" : own) + "/tessary-test." + pid + "/";
    if (!placed.starts_with(expected)) GTEST_SKIP() << "jobs go to " << placed << ": run this test alone, as ctest does";
  }
  const std::string dead = base + "/tessary-job.999999.1.1";
  ASSERT_EQ(::mkdir(dead.c_str(), 0755), 0) << dead;
  auto victim = Spawn({.argv = {"/bin/sleep", "100"}});
  ASSERT_TRUE(victim);
  ASSERT_TRUE(WriteControl(dead + "/cgroup.procs", std::to_string(victim->Pid()))) << dead;
  ASSERT_TRUE(KillLeftoverJobs(""));
  auto st = victim->Wait(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_NE(::access(dead.c_str(), F_OK), 0);
  // This run's own job was left alone.
  EXPECT_TRUE(mine->job.Alive());
  EXPECT_FALSE(mine->process.TryWait());
}

}  // namespace
}  // namespace tessary::platform
