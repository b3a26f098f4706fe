// Shared between the process and job implementations on Linux: the record
// of a started process and the spawn step that jobs build on.
#pragma once

#include <sched.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/platform/process.h"

// What older C library headers lack of clone3 and waitid.
#ifndef CLONE_INTO_CGROUP
#define CLONE_INTO_CGROUP 0x200000000ULL
#endif
#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace tessary::platform::process_detail {

struct Leader {
  pid_t pid = -1;
  Fd pidfd;
  // A process-group job's leader is observed with WNOWAIT and stays a
  // zombie until its job is closed, so its group id stays taken.
  bool keep_zombie = false;
  bool in_job = false;
  // Set by the job before it kills, so a SIGKILL death reads as code 1.
  std::atomic<bool> job_killed{false};

  std::mutex mu;
  bool ended = false;  // status (or wait_error) is known
  bool reaped = false;
  ExitStatus status;
  std::optional<Error> wait_error;

  // Records the end when the process has ended; never blocks. Caller holds mu.
  void PollLocked();
  // Blocking reap (used by jobs at close, after a kill). Caller holds no lock.
  void Reap();
};

// How the child joins its job before exec.
struct Placement {
  int cgroup_fd = -1;      // clone3 CLONE_INTO_CGROUP
  int cgroup_procs = -1;   // fallback: the child writes "0" to cgroup.procs
  bool new_session = false;
};

Result<std::shared_ptr<Leader>> SpawnLeader(const SpawnOptions& opts, const Placement& placement);

// Pids whose reaping belongs to a Leader; the orphan reaper leaves them alone.
void ForgetLeader(pid_t pid);
// Reaps zombie children of the node that no Leader owns: orphans of
// process-group jobs, reparented to the node as their subreaper.
void ReapOrphans();

// Start time of a process (field 22 of /proc/<pid>/stat), 0 when gone.
unsigned long long StartTimeOf(pid_t pid);

// What /proc/<pid>/stat says about a process.
struct ProcStat {
  pid_t pid = 0;
  char state = 0;
  pid_t ppid = 0, pgrp = 0, session = 0;
  unsigned long long start = 0;
  uid_t uid = 0;
};
// False when the process is gone. `pid_text` is the pid in decimal.
bool ReadProcStat(const char* pid_text, ProcStat& out);
bool ReadProcStat(pid_t pid, ProcStat& out);
// Whether /proc/<pid>/task/<tid>/children can be read on this kernel.
bool ChildrenListsAvailable();
// Appends the children of every thread of `pid`.
void AppendChildren(pid_t pid, std::vector<pid_t>& out);

}  // namespace tessary::platform::process_detail
