// Processes and jobs: starting a program with exactly the descriptors,
// environment and working folder it is given, waiting for it, and holding a
// command together with everything it starts so the node can kill all of it.
//
// Spawn starts one program. The child gets descriptors 0, 1 and 2 and nothing
// else (everything above 2 is closed just before exec), the environment list
// exactly as given after duplicates are dropped (the last entry of a name wins,
// names compared exactly), its signal mask and dispositions reset, and the
// working folder of a descriptor. A failure between the fork and the exec
// (a missing program, a bad folder) comes back as an error of Spawn, never as
// a process that exits 127.
//
// A Job contains a command and all its descendants. Where a writable,
// delegated cgroup v2 hierarchy is available each job is a child cgroup the
// command is placed in before it execs (so nothing it starts can leave, not
// even through setsid); otherwise each command leads a new session and process
// group, the node is a child subreaper, and the leader stays a zombie until
// the job is closed so its group id cannot be reused. JobModeName() says which.
//
// Exit codes follow the node's rules: a normal exit gives its code, a kill by
// the node (Job::Kill, Job::Close) gives 1, any other signal 128 + its number.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/pkg/context/context.h"
#include "backend/pkg/errors/errors.h"
#include "backend/platform/root.h"

namespace tessary::platform {

// Both ends of a pipe, close-on-exec (only what Spawn dups onto 0-2 reaches a
// child).
struct Pipe {
  Fd read;
  Fd write;
};
Result<Pipe> MakePipe();

// What to start. Descriptors are borrowed: the caller keeps them open until
// Spawn returns and closes its own copies afterwards (a pipe's child end, for
// one, so the reader sees end of file when the child ends).
struct SpawnOptions {
  // argv[0] is the program's path; it is executed as given, without a PATH
  // search. Must not be empty.
  std::vector<std::string> argv = {};
  // "NAME=value" entries; when a name appears more than once the last entry
  // counts (exact comparison: http_proxy and HTTP_PROXY are different).
  std::vector<std::string> env = {};
  // Working folder (a descriptor the caller resolved inside its root);
  // nullptr keeps the caller's.
  const Fd* dir = nullptr;
  // Standard input; nullptr gives the null device.
  const Fd* stdin_fd = nullptr;
  // Standard output and error (log files opened O_APPEND, or pipes); nullptr
  // gives the null device.
  const Fd* stdout_fd = nullptr;
  const Fd* stderr_fd = nullptr;
};

// How a process ended.
struct ExitStatus {
  // The code the node reports: the exit code; 1 after a kill by its job;
  // 128 + the signal for any other signal.
  int code = 0;
  // The signal that ended it, 0 for a normal exit.
  int signal = 0;
  // Ended by a kill of its job (Job::Kill or Job::Close).
  bool killed = false;
};

namespace process_detail {
struct Leader;
struct JobState;
}  // namespace process_detail

// A started process. Move-only; all methods may be called from several
// threads at once.
class Process {
 public:
  Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // A process outside any job that was not waited for is killed and reaped
  // here, so no zombie is left behind. A job's process is left to its job.
  ~Process();

  explicit operator bool() const { return leader_ != nullptr; }
  int Pid() const;
  // A pidfd of the process: readable (POLLIN) once it has ended.
  int PidFd() const;

  // Blocks until the process ends, or until ctx is done (then ctx's error).
  // Every call after the end returns the same status.
  Result<ExitStatus> Wait(const Context& ctx) const;
  // The status once the process ends, waiting on its pidfd until `deadline`
  // at most; nothing when it still runs then (or cannot be waited for).
  std::optional<ExitStatus> WaitUntil(std::chrono::steady_clock::time_point deadline) const;
  // The status when the process has ended, else nothing; never blocks.
  std::optional<ExitStatus> TryWait() const;
  // Sends a signal to this process alone (through its pidfd, so never to a
  // reused pid). Sending to an ended process succeeds and does nothing.
  Status Signal(int sig) const;

 private:
  friend class Job;
  friend Result<Process> Spawn(const SpawnOptions& opts);
  explicit Process(std::shared_ptr<process_detail::Leader> leader);
  std::shared_ptr<process_detail::Leader> leader_;
};

// Starts a program outside any job (it stays in the node's session).
Result<Process> Spawn(const SpawnOptions& opts);

// This process's own environment as NAME=value entries, in its order: what
// a child that is to inherit it gets as SpawnOptions::env.
std::vector<std::string> CurrentEnvironment();

// The path of this program's executable file, links resolved.
Result<std::string> OwnExecutablePath();

// Makes a write to a pipe whose reader has gone fail with EPIPE instead of
// ending the program (SIGPIPE ignored, for the whole process). Children
// started by Spawn get the default disposition back.
void IgnoreBrokenPipes();

// The environment as the child gets it: the last entry of each name, names
// compared exactly, in the order of those last entries. Entries without "="
// are dropped.
std::vector<std::string> FinalEnvironment(const std::vector<std::string>& env);

enum class JobMode { kCgroup, kProcessGroup };
// Which containment this machine gives; decided once, on first use. The
// variable TESSARY_JOB_MODE=process-group in the node's environment forces
// the process-group mode (to run that mode where cgroups are available).
JobMode CurrentJobMode();
// "cgroup" or "process-group".
std::string_view JobModeName();

// Kills what jobs of an earlier run of the node left behind (a crash leaves
// them running) and removes their records. `record_dir` is a folder of the
// node's own (created when missing) where process-group jobs started from
// now on record themselves; cgroup jobs need no records, their groups are
// named after the node that made them. Call once at start-up, before the
// first job; without this call process-group jobs keep no records.
Status KillLeftoverJobs(std::string_view record_dir);

struct StartedJob;

// A command and all its descendants. Move-only; the methods are safe to call
// from several threads at once (not concurrently with a move). Closing (or
// destroying) a job kills everything still in it.
class Job {
 public:
  // Starts the command inside a new job; the child joins the job before it
  // execs, so there is no moment in which it or a child could escape.
  static Result<StartedJob> Start(const SpawnOptions& opts);

  Job();
  Job(Job&&) noexcept;
  Job& operator=(Job&&) noexcept;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job();

  explicit operator bool() const { return state_ != nullptr; }

  // Kills (SIGKILL) every process of the job; the leader, when this ends it,
  // reports code 1. The job stays open: Alive() tells when all are gone.
  // Nothing happens once closed.
  void Kill();
  // Whether any process of the job is still running (zombies do not count).
  // False once closed.
  bool Alive() const;
  // Waits for the job to empty: false as soon as no process is left, true
  // when one is still alive after `d` (checked every 50 ms or on the
  // cgroup's change notice).
  bool Leftover(std::chrono::milliseconds d) const;
  // Kills what is left, reaps the leader and releases the job's group.
  // Idempotent; the leader's status stays readable through its Process.
  void Close();
  bool Closed() const;

 private:
  explicit Job(std::shared_ptr<process_detail::JobState> state);
  std::shared_ptr<process_detail::JobState> state_;
};

struct StartedJob {
  Job job;
  Process process;
};

}  // namespace tessary::platform
