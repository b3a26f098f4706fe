// Jobs on Linux: a child cgroup per command where a delegated cgroup v2
// hierarchy lets the node make one, else a session and process group per
// command with the node as child subreaper.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <linux/sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <unordered_set>
#include <vector>

#include "backend/pkg/errors/strcat.h"
#include "backend/platform/process_internal.h"

namespace tessary::platform {
namespace process_detail {

struct JobState {
  JobMode mode = JobMode::kProcessGroup;
  std::shared_ptr<Leader> leader;
  mutable std::mutex mu;
  bool closed = false;
  // cgroup mode
  std::string cgroup;  // the group's folder
  Fd events;           // its cgroup.events, polled for changes
  // process-group mode
  pid_t pgid = -1;
  std::string record;  // the record file, empty without records
};

namespace {

constexpr std::string_view kGroupPrefix = "tessary-job.";
constexpr auto kPollStep = std::chrono::milliseconds(50);
// How long Close waits for a killed group to empty before leaving its
// folder for the next start-up to remove.
constexpr auto kCloseWait = std::chrono::seconds(2);

Error SysErr(std::string_view op, std::string_view path, int code) {
  return SystemError{std::string(op), std::string(path), code}.ToError();
}

bool ReadSmall(const std::string& path, std::string& out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[4096];
  out.clear();
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool WriteSmall(const std::string& path, std::string_view text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return false;
  return ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The folder of this process's own cgroup v2 group, empty when there is no
// cgroup v2 hierarchy mounted.
std::string OwnCgroupFolder() {
  std::string cg;
  if (!ReadSmall("/proc/self/cgroup", cg)) return {};
  std::string rel;
  size_t pos = 0;
  while (pos < cg.size()) {
    size_t end = cg.find('\n', pos);
    if (end == std::string::npos) end = cg.size();
    std::string_view line(cg.data() + pos, end - pos);
    if (line.starts_with("0::")) rel = std::string(line.substr(3));
    pos = end + 1;
  }
  if (rel.empty()) return {};
  std::string mi;
  if (!ReadSmall("/proc/self/mountinfo", mi)) return {};
  pos = 0;
  while (pos < mi.size()) {
    size_t end = mi.find('\n', pos);
    if (end == std::string::npos) end = mi.size();
    std::string_view line(mi.data() + pos, end - pos);
    pos = end + 1;
    size_t dash = line.find(" - ");
    if (dash == std::string_view::npos || !line.substr(dash + 3).starts_with("cgroup2 ")) continue;
    // Fields: id parent major:minor root mountpoint ...
    std::string_view f[5];
    std::string_view rest = line.substr(0, dash);
    for (auto& field : f) {
      size_t sp = rest.find(' ');
      field = rest.substr(0, sp);
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
    std::string_view root = f[3], mount = f[4];
    std::string_view inside = rel;
    if (root != "/") {
      if (!inside.starts_with(root)) continue;
      inside.remove_prefix(root.size());
    }
    std::string folder(mount);
    if (!inside.empty() && inside != "/") folder += inside;
    return folder;
  }
  return {};
}

unsigned long long SelfStart() {
  static const unsigned long long start = StartTimeOf(::getpid());
  return start;
}

std::string& CgroupBase() {
  static std::string base;
  return base;
}

// Whether a new process can be placed into the group at `folder`: a child
// made for the test only, which exits at once without running anything.
// Permissions alone do not tell (a cgroup namespace or a security module
// may still refuse the move).
bool CanPlaceInto(const std::string& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd procs(::open((folder + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  if (!dir || !procs) return false;
  for (bool into : {true, false}) {
    int pidfd = -1;
    clone_args args{};
    args.flags = CLONE_PIDFD | (into ? CLONE_INTO_CGROUP : 0);
    args.pidfd = reinterpret_cast<__u64>(&pidfd);
    args.exit_signal = SIGCHLD;
    args.cgroup = into ? static_cast<__u64>(dir.get()) : 0;
    long pid = ::syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) {
      // Raw calls only: this is a copy of a multithreaded process.
      long code = 0;
      if (!into && ::syscall(SYS_write, procs.get(), "0", 1) != 1) code = 1;
      ::syscall(SYS_exit_group, code);
    }
    if (pid < 0) continue;
    Fd owned(pidfd);
    siginfo_t si{};
    if (::syscall(SYS_waitid, P_PIDFD, pidfd, &si, WEXITED, nullptr) < 0) return false;
    return si.si_code == CLD_EXITED && si.si_status == 0;
  }
  return false;
}


JobMode Probe() {
  if (const char* forced = std::getenv("TESSARY_JOB_MODE"); forced && std::string_view(forced) == "process-group")
    return JobMode::kProcessGroup;
  std::string base = OwnCgroupFolder();
  if (base.empty()) return JobMode::kProcessGroup;
  std::string probe = StrCat(base, "/", kGroupPrefix, "probe.", ::getpid());
  if (::mkdir(probe.c_str(), 0755) < 0 && errno != EEXIST) return JobMode::kProcessGroup;
  bool ok = ::access((probe + "/cgroup.kill").c_str(), W_OK) == 0 && CanPlaceInto(probe);
  ::rmdir(probe.c_str());
  if (!ok) return JobMode::kProcessGroup;
  CgroupBase() = base;
  return JobMode::kCgroup;
}

JobMode DetectedMode() {
  static const JobMode mode = Probe();
  return mode;
}

std::mutex g_records_mu;
std::string g_record_dir;

std::atomic<unsigned long long> g_seq{0};

// Every process visible in /proc: for what an earlier run left, which is
// no descendant of this one.
template <class F>
void ForEachProcess(F&& fn) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return;
  ProcStat p;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    if (ReadProcStat(e->d_name, p) && !fn(p)) break;
  }
  ::closedir(d);
}

// The processes of a process-group job: the leader and the node's own
// children (orphans it adopted as subreaper) that are in the job's group or
// session, and every descendant of those. Walking the node's own tree costs
// what the node runs, not what the machine runs; without children lists it
// falls back on a scan of /proc by group and session.
template <class F>
void ForEachMember(pid_t pgid, F&& fn) {
  if (!ChildrenListsAvailable()) {
    ForEachProcess([&](const ProcStat& p) { return (p.pgrp == pgid || p.session == pgid) ? fn(p) : true; });
    return;
  }
  std::vector<pid_t> roots{pgid};
  AppendChildren(::getpid(), roots);
  std::vector<pid_t> tree;
  std::unordered_set<pid_t> seen;
  ProcStat p;
  for (pid_t root : roots) {
    if (!seen.insert(root).second || !ReadProcStat(root, p) || (p.pgrp != pgid && p.session != pgid)) continue;
    if (!fn(p)) return;
    tree.assign(1, root);
    // Descendants belong to the job whatever group or session they made.
    for (size_t i = 0; i < tree.size(); ++i) {
      size_t from = tree.size();
      AppendChildren(tree[i], tree);
      for (size_t j = from; j < tree.size(); ++j) {
        if (!seen.insert(tree[j]).second || !ReadProcStat(tree[j], p)) continue;
        if (!fn(p)) return;
      }
    }
  }
}

// Whether a live (non-zombie) process of the job is left.
bool GroupAlive(pid_t pgid) {
  bool alive = false;
  ForEachMember(pgid, [&](const ProcStat& p) {
    if (p.state != 'Z' && p.state != 'X') alive = true;
    return !alive;
  });
  return alive;
}

// SIGKILL to the group, then to each member found (a job-control shell
// moves its children into groups of their own). A member that made a new
// session and lost its parent is beyond reach in this mode.
//
// The members are found and stopped before anything dies: killing the group
// first would let a member's children be handed to the node as orphans
// before the walk could find them below their parent.
void KillGroup(pid_t pgid) {
  std::vector<pid_t> members;
  ::kill(-pgid, SIGSTOP);
  ForEachMember(pgid, [&](const ProcStat& p) {
    if (p.state != 'Z' && p.pid != ::getpid()) {
      ::kill(p.pid, SIGSTOP);  // a stopped process forks no more
      members.push_back(p.pid);
    }
    return true;
  });
  ::kill(-pgid, SIGKILL);
  for (pid_t pid : members) ::kill(pid, SIGKILL);
}

// What a crashed run left: members of the recorded group or session that
// started no earlier than its leader and belong to this user.
void KillRecordedGroup(pid_t pgid, unsigned long long not_before) {
  ::kill(-pgid, SIGKILL);
  const uid_t uid = ::geteuid();
  ForEachProcess([&](const ProcStat& p) {
    if ((p.pgrp == pgid || p.session == pgid) && p.state != 'Z' && p.start >= not_before && (uid == 0 || p.uid == uid))
      ::kill(p.pid, SIGKILL);
    return true;
  });
}

bool CgroupPopulated(const JobState& s) {
  char buf[256];
  ssize_t n = ::pread(s.events.get(), buf, sizeof buf - 1, 0);
  if (n <= 0) return false;
  std::string_view text(buf, static_cast<size_t>(n));
  return text.find("populated 1") != std::string_view::npos;
}

// Waits until the cgroup is empty or `d` has passed; true when empty.
bool WaitCgroupEmpty(const JobState& s, std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (!CgroupPopulated(s)) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // cgroup.events signals a change with POLLPRI; the step bounds a missed
    // notice.
    pollfd p{s.events.get(), POLLPRI, 0};
    ::poll(&p, 1, static_cast<int>(std::min(left, std::chrono::milliseconds(kPollStep * 4)).count()));
  }
}

void RemoveCgroup(const std::string& folder) {
  const auto until = std::chrono::steady_clock::now() + kCloseWait;
  while (::rmdir(folder.c_str()) < 0 && errno == EBUSY && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void EnsureSubreaper() {
  static std::once_flag once;
  std::call_once(once, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
}

void KillLeftoverCgroups() {
  const std::string& base = CgroupBase();
  DIR* d = ::opendir(base.c_str());
  if (d == nullptr) return;
  const pid_t self = ::getpid();
  std::vector<std::string> dead;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!name.starts_with(kGroupPrefix)) continue;
    // tessary-job.<owner pid>.<owner start>.<seq>: the owner is gone when
    // no process has that pid and start time.
    std::string_view rest = name.substr(kGroupPrefix.size());
    pid_t owner = 0;
    unsigned long long start = 0;
    auto r1 = std::from_chars(rest.data(), rest.data() + rest.size(), owner);
    if (r1.ec != std::errc() || r1.ptr == rest.data() + rest.size() || *r1.ptr != '.') continue;
    auto r2 = std::from_chars(r1.ptr + 1, rest.data() + rest.size(), start);
    if (r2.ec != std::errc()) continue;
    if (owner == self) continue;
    if (StartTimeOf(owner) == start) continue;
    dead.push_back(StrCat(base, "/", name));
  }
  ::closedir(d);
  for (const auto& folder : dead) {
    WriteSmall(folder + "/cgroup.kill", "1");
    RemoveCgroup(folder);
  }
}

}  // namespace
}  // namespace process_detail

using process_detail::JobState;
using process_detail::Leader;

JobMode CurrentJobMode() { return process_detail::DetectedMode(); }

std::string_view JobModeName() { return CurrentJobMode() == JobMode::kCgroup ? "cgroup" : "process-group"; }

Status KillLeftoverJobs(std::string_view record_dir) {
  using namespace process_detail;
  if (CurrentJobMode() == JobMode::kCgroup) KillLeftoverCgroups();
  std::string dir(record_dir);
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) return Fail(SysErr("mkdir", dir, errno));
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(SysErr("open", dir, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  ::closedir(d);
  for (const auto& name : names) {
    // <pgid>.<leader start>: members of that group (or session) that started
    // no earlier than its leader are what the earlier run left.
    pid_t pgid = 0;
    unsigned long long start = 0;
    auto r1 = std::from_chars(name.data(), name.data() + name.size(), pgid);
    if (r1.ec == std::errc() && r1.ptr < name.data() + name.size() && *r1.ptr == '.' && pgid > 1) {
      std::from_chars(r1.ptr + 1, name.data() + name.size(), start);
      if (start > 0) KillRecordedGroup(pgid, start);
    }
    ::unlink((dir + "/" + name).c_str());
  }
  std::lock_guard lock(g_records_mu);
  g_record_dir = dir;
  return {};
}

Job::Job() = default;
Job::Job(std::shared_ptr<JobState> state) : state_(std::move(state)) {}
Job::Job(Job&&) noexcept = default;
Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}
Job::~Job() { Close(); }

Result<StartedJob> Job::Start(const SpawnOptions& opts) {
  using namespace process_detail;
  auto state = std::make_shared<JobState>();
  state->mode = CurrentJobMode();
  Placement placement;
  Fd cgroup_dir;
  if (state->mode == JobMode::kCgroup) {
    state->cgroup = StrCat(CgroupBase(), "/", kGroupPrefix, ::getpid(), ".", SelfStart(), ".", ++g_seq);
    if (::mkdir(state->cgroup.c_str(), 0755) < 0) return Fail(SysErr("mkdir", state->cgroup, errno));
    cgroup_dir.reset(::open(state->cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    state->events.reset(::open((state->cgroup + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
    if (!cgroup_dir || !state->events) {
      int code = errno;
      ::rmdir(state->cgroup.c_str());
      return Fail(SysErr("open", state->cgroup, code));
    }
    placement.cgroup_fd = cgroup_dir.get();
  } else {
    EnsureSubreaper();
    placement.new_session = true;
  }
  auto leader = SpawnLeader(opts, placement);
  if (!leader && state->mode == JobMode::kCgroup) {
    const SystemError* se = leader.error().As<SystemError>();
    if (se != nullptr && se->op == "clone" && (se->code == EINVAL || se->code == ENOSYS || se->code == E2BIG)) {
      // A kernel without CLONE_INTO_CGROUP: the child joins by itself.
      Fd procs(::open((state->cgroup + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
      if (procs) {
        placement.cgroup_fd = -1;
        placement.cgroup_procs = procs.get();
        leader = SpawnLeader(opts, placement);
      }
    }
  }
  if (!leader) {
    if (state->mode == JobMode::kCgroup) ::rmdir(state->cgroup.c_str());
    return Fail(leader.error());
  }
  state->leader = std::move(*leader);
  state->leader->in_job = true;
  if (state->mode == JobMode::kProcessGroup) {
    state->pgid = state->leader->pid;
    std::lock_guard lock(g_records_mu);
    if (!g_record_dir.empty()) {
      std::string record =
          StrCat(g_record_dir, "/", state->pgid, ".", StartTimeOf(state->pgid));
      Fd fd(::open(record.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
      if (fd) state->record = std::move(record);
    }
  }
  Process process(state->leader);
  return StartedJob{Job(std::move(state)), std::move(process)};
}

void Job::Kill() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (state_->closed) return;
  state_->leader->job_killed = true;
  if (state_->mode == JobMode::kCgroup) {
    process_detail::WriteSmall(state_->cgroup + "/cgroup.kill", "1");
  } else {
    process_detail::KillGroup(state_->pgid);
  }
}

bool Job::Alive() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  if (state_->closed) return false;
  if (state_->mode == JobMode::kCgroup) return process_detail::CgroupPopulated(*state_);
  process_detail::ReapOrphans();
  return process_detail::GroupAlive(state_->pgid);
}

bool Job::Leftover(std::chrono::milliseconds d) const {
  if (!state_) return false;
  const auto until = std::chrono::steady_clock::now() + d;
  if (state_->mode == JobMode::kCgroup) {
    // The lock is taken only for each look, so a Kill from another thread
    // is never held up by this wait. The events descriptor lives as long as
    // the state, so polling it after a concurrent Close is harmless.
    for (;;) {
      {
        std::lock_guard lock(state_->mu);
        if (state_->closed || !process_detail::CgroupPopulated(*state_)) return false;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      pollfd p{state_->events.get(), POLLPRI, 0};
      ::poll(&p, 1, static_cast<int>(std::min(left, process_detail::kPollStep).count()));
    }
  }
  for (;;) {
    if (!Alive()) return false;
    if (std::chrono::steady_clock::now() >= until) return true;
    std::this_thread::sleep_for(process_detail::kPollStep);
  }
}

void Job::Close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
  }
  Kill();
  std::lock_guard lock(state_->mu);
  if (state_->closed) return;
  state_->closed = true;
  // The leader is reaped here in both modes: a process-group leader was
  // kept as a zombie to pin its group id, and a cgroup leader nobody waited
  // for would stay one.
  state_->leader->Reap();
  if (state_->mode == JobMode::kCgroup) {
    process_detail::WaitCgroupEmpty(*state_, std::chrono::duration_cast<std::chrono::milliseconds>(process_detail::kCloseWait));
    process_detail::RemoveCgroup(state_->cgroup);
  } else {
    // Killed members turn into zombies of the node (its subreaper role) a
    // moment later; reap them here rather than leave them to a later scan.
    const auto until = std::chrono::steady_clock::now() + process_detail::kCloseWait;
    while (process_detail::GroupAlive(state_->pgid) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    process_detail::ReapOrphans();
    if (!state_->record.empty()) ::unlink(state_->record.c_str());
  }
}

bool Job::Closed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

}  // namespace tessary::platform
