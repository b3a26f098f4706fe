// Starting and waiting for processes on Linux: clone3 with a pidfd (and,
// for cgroup jobs, straight into the job's group), a close-on-exec error
// pipe that carries a failure between fork and exec back to the caller, and
// waits on the pidfd.
#include <dirent.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "backend/pkg/errors/strcat.h"
#include "backend/platform/process_internal.h"

namespace tessary::platform {
namespace process_detail {
namespace {

// Guards the set of owned pids. Held from the clone until the new pid is in
// the set, so the orphan reaper can never take a fresh child for an orphan.
std::mutex g_owned_mu;
std::unordered_set<pid_t> g_owned;

Error SysErr(std::string_view op, std::string_view path, int code) {
  return SystemError{std::string(op), std::string(path), code}.ToError();
}

int RawWaitid(int idtype, int id, siginfo_t* si, int options) {
  return static_cast<int>(::syscall(SYS_waitid, idtype, id, si, options, nullptr));
}

// What the child reports through the error pipe.
struct ChildFailure {
  int stage;
  int code;
};
enum Stage : int { kStageSession = 1, kStageCgroup, kStageDup, kStageDir, kStageExec };

const char* StageName(int stage) {
  switch (stage) {
    case kStageSession: return "setsid";
    case kStageCgroup: return "join cgroup";
    case kStageDup: return "dup";
    case kStageDir: return "chdir";
    default: return "exec";
  }
}

// The child between clone and exec. It runs in a copy of a multithreaded
// process, so it makes raw system calls only: no allocation, no libc locks,
// and no sanitizer interceptors, any of which another thread may have held
// at the moment of the clone. The arrays were built by the parent.
long Sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0) { return ::syscall(nr, a, b, c, d); }

[[noreturn]] void RunChild(const char* path, char* const* argv, char* const* envp, const int src[3], int dir_fd,
                           int err_fd, const Placement& placement) {
  auto fail = [&](int stage) {
    // syscall() leaves the failure in errno, a plain thread-local.
    ChildFailure f{stage, errno};
    Sys(SYS_write, err_fd, reinterpret_cast<long>(&f), sizeof f);
    Sys(SYS_exit_group, 127);
    __builtin_unreachable();
  };
  // The node may block or ignore signals (SIGPIPE); a command starts clean.
  // An all-zero kernel sigaction is SIG_DFL with no flags and no mask.
  unsigned long kernel_action[4] = {0, 0, 0, 0};
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) Sys(SYS_rt_sigaction, s, reinterpret_cast<long>(kernel_action), 0, NSIG / 8);
  unsigned long empty_mask[NSIG / (8 * sizeof(unsigned long)) + 1] = {};
  Sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(empty_mask), 0, NSIG / 8);

  if (placement.new_session && Sys(SYS_setsid) < 0) fail(kStageSession);
  if (placement.cgroup_procs >= 0 && Sys(SYS_write, placement.cgroup_procs, reinterpret_cast<long>("0"), 1) != 1)
    fail(kStageCgroup);

  // Lift the sources above 2 first so that one landing on another's target
  // cannot be overwritten before it is used.
  int high[3];
  for (int i = 0; i < 3; ++i) {
    high[i] = static_cast<int>(Sys(SYS_fcntl, src[i], F_DUPFD_CLOEXEC, 3));
    if (high[i] < 0) fail(kStageDup);
  }
  for (int i = 0; i < 3; ++i)
    if (Sys(SYS_dup3, high[i], i, 0) < 0) fail(kStageDup);
  if (dir_fd >= 0 && Sys(SYS_fchdir, dir_fd) < 0) fail(kStageDir);
  // Everything above 2 goes, except the error pipe, which is close-on-exec
  // and must live until the exec has succeeded.
  if (err_fd > 3) Sys(SYS_close_range, 3, err_fd - 1, 0);
  Sys(SYS_close_range, err_fd + 1, static_cast<long>(~0u), 0);
  Sys(SYS_execve, reinterpret_cast<long>(path), reinterpret_cast<long>(argv), reinterpret_cast<long>(envp));
  fail(kStageExec);
  __builtin_unreachable();
}

ExitStatus StatusOf(const siginfo_t& si, bool job_killed) {
  ExitStatus st;
  if (si.si_code == CLD_EXITED) {
    st.code = si.si_status;
  } else {
    st.signal = si.si_status;
    if (st.signal == SIGKILL && job_killed) {
      st.killed = true;
      st.code = 1;
    } else {
      st.code = 128 + st.signal;
    }
  }
  return st;
}

}  // namespace

void Leader::PollLocked() {
  if (ended) return;
  siginfo_t si{};
  int options = WEXITED | WNOHANG | (keep_zombie ? WNOWAIT : 0);
  int rc;
  do rc = RawWaitid(P_PIDFD, pidfd.get(), &si, options);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    ended = true;
    wait_error = SysErr("wait", StrCat("pid ", pid), errno);
    return;
  }
  if (si.si_pid == 0) return;
  ended = true;
  status = StatusOf(si, job_killed.load());
  if (!keep_zombie) {
    reaped = true;
    ForgetLeader(pid);
  }
}

void Leader::Reap() {
  std::lock_guard lock(mu);
  PollLocked();
  if (reaped || wait_error) return;
  if (!ended) {
    // Only after a kill: the end is imminent, but a process stuck in the
    // kernel may take its time; never hang the caller forever.
    pollfd p{pidfd.get(), POLLIN, 0};
    ::poll(&p, 1, 10'000);
    PollLocked();
    if (!ended) return;
  }
  siginfo_t si{};
  int rc;
  do rc = RawWaitid(P_PIDFD, pidfd.get(), &si, WEXITED | WNOHANG);
  while (rc < 0 && errno == EINTR);
  reaped = true;
  ForgetLeader(pid);
}

void ForgetLeader(pid_t pid) {
  std::lock_guard lock(g_owned_mu);
  g_owned.erase(pid);
}

unsigned long long StartTimeOf(pid_t pid) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  char buf[1024];
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return 0;
  std::string_view s(buf, static_cast<size_t>(n));
  size_t close = s.rfind(')');
  if (close == std::string_view::npos) return 0;
  // Fields after the command name start with field 3 (state); start time is 22.
  s.remove_prefix(close + 2);
  for (int field = 3; field < 22; ++field) {
    size_t sp = s.find(' ');
    if (sp == std::string_view::npos) return 0;
    s.remove_prefix(sp + 1);
  }
  unsigned long long v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

bool ReadProcStat(const char* pid_text, ProcStat& p) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid_text);
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[1024];
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) < 0) return false;
  std::string_view s(buf, static_cast<size_t>(n));
  size_t close = s.rfind(')');
  if (close == std::string_view::npos || close + 2 >= s.size()) return false;
  p = ProcStat{};
  std::from_chars(pid_text, pid_text + std::strlen(pid_text), p.pid);
  p.uid = st.st_uid;
  std::string_view rest = s.substr(close + 2);
  p.state = rest[0];
  // Fields from 3 (state) on; kept: 4 ppid, 5 pgrp, 6 session, 22 start.
  for (int field = 3; !rest.empty() && field <= 22; ++field) {
    size_t sp = rest.find(' ');
    std::string_view v = rest.substr(0, sp);
    auto num = [&](auto& out) { std::from_chars(v.data(), v.data() + v.size(), out); };
    if (field == 4) num(p.ppid);
    if (field == 5) num(p.pgrp);
    if (field == 6) num(p.session);
    if (field == 22) num(p.start);
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  return true;
}

bool ReadProcStat(pid_t pid, ProcStat& out) {
  char text[24];
  std::snprintf(text, sizeof text, "%d", static_cast<int>(pid));
  return ReadProcStat(text, out);
}

bool ChildrenListsAvailable() {
  static const bool available = [] {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(::gettid()));
    return ::access(path, R_OK) == 0;
  }();
  return available;
}

void AppendChildren(pid_t pid, std::vector<pid_t>& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* d = ::opendir(path);
  if (d == nullptr) return;
  std::string text;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char file[320];
    std::snprintf(file, sizeof file, "/proc/%d/task/%s/children", static_cast<int>(pid), e->d_name);
    Fd fd(::open(file, O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    text.clear();
    char buf[4096];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
      pid_t child = 0;
      auto r = std::from_chars(p, end, child);
      if (r.ec == std::errc() && child > 0) out.push_back(child);
      p = r.ptr == p ? p + 1 : r.ptr;
    }
  }
  ::closedir(d);
}

void ReapOrphans() {
  const pid_t self = ::getpid();
  auto reap = [&](const ProcStat& p) {
    if (p.state != 'Z' || p.ppid != self) return;
    std::lock_guard lock(g_owned_mu);
    if (g_owned.contains(p.pid)) return;
    siginfo_t si{};
    RawWaitid(P_PID, p.pid, &si, WEXITED | WNOHANG);
  };
  ProcStat p;
  if (ChildrenListsAvailable()) {
    std::vector<pid_t> children;
    AppendChildren(self, children);
    for (pid_t c : children)
      if (ReadProcStat(c, p)) reap(p);
    return;
  }
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] >= '1' && e->d_name[0] <= '9' && ReadProcStat(e->d_name, p)) reap(p);
  ::closedir(d);
}

Result<std::shared_ptr<Leader>> SpawnLeader(const SpawnOptions& opts, const Placement& placement) {
  if (opts.argv.empty() || opts.argv[0].empty()) return Fail(SysErr("exec", "", EINVAL));
  const std::string& program = opts.argv[0];

  // Everything the child needs is built here: it may not allocate.
  std::vector<char*> argv;
  argv.reserve(opts.argv.size() + 1);
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = FinalEnvironment(opts.env);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  Fd null_fd;
  if (!opts.stdin_fd || !opts.stdout_fd || !opts.stderr_fd) {
    null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) return Fail(SysErr("open", "/dev/null", errno));
  }
  const int src[3] = {opts.stdin_fd ? opts.stdin_fd->get() : null_fd.get(),
                      opts.stdout_fd ? opts.stdout_fd->get() : null_fd.get(),
                      opts.stderr_fd ? opts.stderr_fd->get() : null_fd.get()};
  const int dir_fd = opts.dir ? opts.dir->get() : -1;

  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) < 0) return Fail(SysErr("pipe", "", errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  auto leader = std::make_shared<Leader>();
  leader->keep_zombie = placement.new_session;
  leader->in_job = placement.new_session || placement.cgroup_fd >= 0 || placement.cgroup_procs >= 0;

  std::unique_lock owned(g_owned_mu);
  int pidfd = -1;
  clone_args args{};
  args.flags = CLONE_PIDFD;
  args.pidfd = reinterpret_cast<__u64>(&pidfd);
  args.exit_signal = SIGCHLD;
  if (placement.cgroup_fd >= 0) {
    args.flags |= CLONE_INTO_CGROUP;
    args.cgroup = static_cast<__u64>(placement.cgroup_fd);
  }
  long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0) RunChild(program.c_str(), argv.data(), envp.data(), src, dir_fd, err_write.get(), placement);
  if (pid < 0) {
    int code = errno;
    owned.unlock();
    return Fail(SysErr("clone", program, code));
  }
  g_owned.insert(static_cast<pid_t>(pid));
  owned.unlock();
  leader->pid = static_cast<pid_t>(pid);
  leader->pidfd.reset(pidfd);
  err_write.reset();

  ChildFailure failure{};
  ssize_t n;
  do n = ::read(err_read.get(), &failure, sizeof failure);
  while (n < 0 && errno == EINTR);
  if (n > 0) {
    // The child never ran the program; it has exited or is about to.
    siginfo_t si{};
    RawWaitid(P_PIDFD, pidfd, &si, WEXITED);
    ForgetLeader(leader->pid);
    leader->reaped = true;
    std::string_view path = failure.stage == kStageExec ? std::string_view(program) : std::string_view();
    return Fail(SysErr(StageName(failure.stage), path, failure.code));
  }
  return leader;
}

}  // namespace process_detail

using process_detail::Leader;

Result<Pipe> MakePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) return Fail(SystemError{"pipe", "", errno}.ToError());
  return Pipe{Fd(p[0]), Fd(p[1])};
}

std::vector<std::string> FinalEnvironment(const std::vector<std::string>& env) {
  // Index of the last entry of each name; names compared exactly.
  std::unordered_map<std::string_view, size_t> last;
  last.reserve(env.size());
  for (size_t i = 0; i < env.size(); ++i) {
    size_t eq = env[i].find('=');
    if (eq == std::string::npos) continue;
    last[std::string_view(env[i]).substr(0, eq)] = i;
  }
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < env.size(); ++i) {
    size_t eq = env[i].find('=');
    if (eq == std::string::npos) continue;
    if (last[std::string_view(env[i]).substr(0, eq)] == i) out.push_back(env[i]);
  }
  return out;
}

Process::Process() = default;
Process::Process(std::shared_ptr<Leader> leader) : leader_(std::move(leader)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process old(std::move(*this));
    leader_ = std::move(other.leader_);
  }
  return *this;
}

Process::~Process() {
  if (!leader_ || leader_->in_job) return;
  {
    std::lock_guard lock(leader_->mu);
    leader_->PollLocked();
    if (leader_->reaped || leader_->wait_error) return;
  }
  ::syscall(SYS_pidfd_send_signal, leader_->pidfd.get(), SIGKILL, nullptr, 0);
  leader_->Reap();
}

int Process::Pid() const { return leader_ ? leader_->pid : -1; }
int Process::PidFd() const { return leader_ ? leader_->pidfd.get() : -1; }

std::optional<ExitStatus> Process::TryWait() const {
  if (!leader_) return std::nullopt;
  std::lock_guard lock(leader_->mu);
  leader_->PollLocked();
  if (leader_->ended && !leader_->wait_error) return leader_->status;
  return std::nullopt;
}

Result<ExitStatus> Process::Wait(const Context& ctx) const {
  if (!leader_) return Fail(SystemError{"wait", "", ECHILD}.ToError());
  Fd wake;
  AfterFuncHandle on_done;
  for (;;) {
    {
      std::lock_guard lock(leader_->mu);
      leader_->PollLocked();
      if (leader_->wait_error) return Fail(*leader_->wait_error);
      if (leader_->ended) return leader_->status;
    }
    if (ctx.Done()) return Fail(*ctx.Err());
    if (!wake) {
      wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!wake) return Fail(SystemError{"eventfd", "", errno}.ToError());
      int fd = wake.get();
      on_done = ctx.AfterFunc([fd] {
        uint64_t one = 1;
        ssize_t unused = ::write(fd, &one, sizeof one);
        (void)unused;
      });
    }
    pollfd p[2] = {{leader_->pidfd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno != EINTR) return Fail(SystemError{"poll", "", errno}.ToError());
  }
}

std::optional<ExitStatus> Process::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  if (!leader_) return std::nullopt;
  for (;;) {
    {
      std::lock_guard lock(leader_->mu);
      leader_->PollLocked();
      if (leader_->wait_error) return std::nullopt;
      if (leader_->ended) return leader_->status;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{leader_->pidfd.get(), POLLIN, 0};
    int timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1'000'000));
    if (::poll(&p, 1, timeout) < 0 && errno != EINTR) return std::nullopt;
  }
}

Status Process::Signal(int sig) const {
  if (!leader_) return Fail(SystemError{"kill", "", ESRCH}.ToError());
  std::lock_guard lock(leader_->mu);
  if (leader_->reaped) return {};
  if (::syscall(SYS_pidfd_send_signal, leader_->pidfd.get(), sig, nullptr, 0) < 0 && errno != ESRCH)
    return Fail(SystemError{"kill", StrCat("pid ", leader_->pid), errno}.ToError());
  return {};
}

Result<Process> Spawn(const SpawnOptions& opts) {
  auto leader = process_detail::SpawnLeader(opts, {});
  if (!leader) return Fail(leader.error());
  return Process(std::move(*leader));
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

Result<std::string> OwnExecutablePath() {
  std::string path(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return Fail(SystemError{"readlink", "/proc/self/exe", errno}.ToError());
  if (static_cast<size_t>(n) == path.size()) return Fail(SystemError{"readlink", "/proc/self/exe", ENAMETOOLONG}.ToError());
  path.resize(static_cast<size_t>(n));
  return path;
}

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace tessary::platform
