// The command table: the shell commands the cloud runs on this computer.
// Each command runs in a job that holds every process it starts, writes its
// standard output and standard error into two logs under {data}/procs, may
// carry a time-out, and ends as a foreground command (read with proc.read),
// a task (reported through proc.changed, read with proc.log) or a service
// (a foreground command whose shell ended while what it started runs on).
//
// proc.cc starts, settles, stops and watches the commands (one settlement
// thread per command, a time-out as a context deadline); proc_report.cc
// reads their output and reports their states to the cloud. Both work on the
// same records under the table's one mutex, which is never held while
// waiting for a process or calling a job.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/cmd/tessary-node/commands/env.h"
#include "backend/cmd/tessary-node/grants/grants.h"
#include "backend/cmd/tessary-node/services.h"
#include "backend/internal/protocol/worksyncwire/proc.h"
#include "backend/pkg/context/context.h"
#include "backend/pkg/errors/errors.h"
#include "backend/pkg/log/log.h"
#include "backend/pkg/sync/sync.h"
#include "backend/platform/process.h"
#include "google/protobuf/message.h"
#include "tessary/worksync/v1/worksync.pb.h"

namespace tessary::node {

// The kinds of command.
inline constexpr std::string_view kKindForeground = "foreground";
inline constexpr std::string_view kKindTask = "task";
inline constexpr std::string_view kKindService = "service";

// Put before the command text when the shell takes it as one argument (no
// bootstrap), so PowerShell writes UTF-8 without progress bars or colours.
inline constexpr std::string_view kPowershellPreamble =
    "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false\n"
    "$OutputEncoding = [Console]::OutputEncoding\n"
    "$ProgressPreference = 'SilentlyContinue'\n"
    "if ($PSStyle) { $PSStyle.OutputRendering = 'PlainText' }\n";

inline constexpr std::string_view kLogLeftRunning = "前台命令留下的进程转成服务";
inline constexpr std::string_view kEventLeftRunning = "proc.left_running";
inline constexpr std::string_view kLogChangedFailed = "后台任务状态没交出去，稍后重发全量";
inline constexpr std::string_view kMethodChanged = "proc.changed";

// Suffixes of the two logs of a command: {dir}/{id}.out and {dir}/{id}.err.
inline constexpr std::string_view kOutSuffix = ".out";
inline constexpr std::string_view kErrSuffix = ".err";
// The folder inside the logs folder where jobs record themselves, so the
// next start can kill what a crashed run left behind.
inline constexpr std::string_view kJobRecords = "jobs";

// Every wait and limit of the table; tests shrink them.
struct ProcsOptions {
  // How long a foreground command's job may keep processes after its shell
  // ended before the command becomes a service.
  std::chrono::milliseconds leftover{2000};
  // How long stop waits for a killed command to settle.
  std::chrono::milliseconds stop_wait{5000};
  // The watcher's period (log trimming, ends of services).
  std::chrono::milliseconds watch_every{1000};
  // The pause after a failed proc.changed before a full list is sent again.
  std::chrono::milliseconds changed_retry{30'000};
  // Bytes of each log in output_tail.
  int64_t tail_bytes = 4000;
  // proc.read's waits.
  worksyncwire::ProcReadOptions read;
  // Kill the jobs a crashed earlier run left behind when the table is made
  // (once per node process; tests that make many tables turn it off).
  bool kill_leftovers = true;
};

// A command id: 1 to 64 characters of A-Z, a-z, 0-9 and "-".
bool ValidProcId(std::string_view id);

class CommandTable final : public Procs {
  struct Command;

 public:
  // Empties the logs folder (making it when missing) and kills what jobs of
  // an earlier run left behind. A failure ends the node's start-up.
  static Result<std::unique_ptr<CommandTable>> Create(std::string dir, Grants& roots, CommandEnvironment& env,
                                                 ProcsOptions opts = {});
  // Stops every command and waits for every settlement task. The watcher
  // and the reporter must have returned.
  ~CommandTable() override;
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  // proc.start: checks the request, starts the shell in a job with its two
  // logs. "invalid_input", "conflict", a file error or the spawn's error.
  Status Start(const Context& ctx, const worksync::v1::ProcStartRequest& req);
  // proc.stop: kills the command, waits up to stop_wait for it to settle,
  // removes it with its logs and answers its state. Never fails.
  worksync::v1::ProcState Stop(const std::string& id);
  void StopWhere(const std::function<bool(std::string_view kind)>& pick);
  void StopAll() override;
  // When a cloud connection ends: foreground commands never outlive it.
  void StopForeground() override;
  // The watcher: every watch_every until the context ends.
  void Watch(const Context& ctx) override;

  // proc.read: new output from the reader's offsets, and the final state
  // once a settled command has been read to its end. "not_found" for an
  // unknown id; the context's error when it ends while waiting.
  Result<worksync::v1::ProcReadResponse> Read(const Context& ctx, const worksync::v1::ProcReadRequest& req);
  // proc.log: a task's or service's text since the given offsets.
  Result<worksync::v1::ProcLog> Log(const worksync::v1::ProcLogRequest& req);

  // A list for proc.changed and the commands it names, so that `delivered`
  // removes exactly those commands and not a later one with the same id.
  struct Batch {
    worksync::v1::ProcList list;
    std::vector<std::shared_ptr<Command>> sent;  // parallel to list.procs()
  };
  Batch Collect(bool full);
  // After a successful proc.changed: commands whose end it carried leave the
  // table with their logs, unless a newer change waits.
  void Delivered(const Batch& batch);
  // The reporter of one cloud connection: a full list, then each change;
  // returns when the context ends.
  void Serve(const Context& ctx, const CallFunc& call) override;

  // Commands that have neither ended nor been stopped.
  int64_t Running() override;

  // The method table's entries.
  Result<worksync::v1::ProcStartResponse> HandleStart(const Context& ctx, const worksync::v1::ProcStartRequest& req);
  Result<worksync::v1::ProcReadResponse> HandleRead(const Context& ctx, const worksync::v1::ProcReadRequest& req);
  Result<worksync::v1::ProcState> HandleStop(const worksync::v1::ProcRequest& req);
  Result<worksync::v1::ProcLog> HandleLog(const worksync::v1::ProcLogRequest& req);

  const std::string& dir() const { return dir_; }
  std::string LogPath(std::string_view id, std::string_view stream) const;

 private:
  // One command. Fields past `group` change after the start and are guarded
  // by the table's mu_; the job guards itself.
  struct Command {
    std::string id;
    std::string command;
    std::string kind;
    std::chrono::system_clock::time_point started;
    platform::Job group;
    sync::OnceSignal settled;  // the shell ended and its outcome is recorded
    std::optional<worksync::v1::ProcExit> exit;
    int64_t stdout_end = 0;  // the logs' sizes at settlement
    int64_t stderr_end = 0;
    bool timed_out = false;
    bool stopped = false;
    bool leader_gone = false;
    bool reported = false;  // takes part in proc.changed
    std::optional<std::chrono::system_clock::time_point> ended;
    std::optional<worksync::v1::ProcExit> service_exit;
    // The time-out; set before the settlement task starts, then only its.
    AfterFuncHandle timer;
    std::optional<CancelFunc> timer_cancel;
  };
  using CommandPtr = std::shared_ptr<Command>;

  CommandTable(std::string dir, platform::Root logs, Grants& roots, CommandEnvironment& env, ProcsOptions opts);

  void Settle(const CommandPtr& p, platform::Process process, std::shared_ptr<const log::Logger> logger);
  bool Background(const CommandPtr& p);
  worksync::v1::ProcState StopProc(const CommandPtr& p);
  void StopEach(std::vector<CommandPtr> list);
  worksync::v1::ProcState FinishRead(const CommandPtr& p);
  // With mu_ held.
  worksync::v1::ProcState StateOf(const Command& p);
  worksync::v1::ProcLog OutputTail(const std::string& id, int64_t out_start, int64_t err_start);
  // Queues a change of `p` for the reporter when it is still in the table.
  void MarkChanged(const CommandPtr& p);
  // Removes `p` from the table and deletes its logs when the id still names
  // it; with mu_ held, so that a new command with the same id cannot create
  // its logs in between.
  bool RemoveIfSame(const CommandPtr& p);
  void RemoveLogs(const std::string& id);
  CommandPtr find(const std::string& id);

  const std::string dir_;
  platform::Root logs_;  // dir_ opened
  Grants& grants_;
  CommandEnvironment& env_;
  const ProcsOptions opts_;

  std::mutex mu_;  // guards list_, pending_, starting_ and the mutable fields of every proc
  std::map<std::string, CommandPtr> list_;
  std::set<std::string> pending_;
  // Ids between their check and their insertion: a second start with one of
  // them is a conflict, so it cannot truncate the first one's logs.
  std::set<std::string> starting_;
  sync::Wake changed_;

  // The settlement tasks still running.
  sync::WaitGroup settling_;
};

}  // namespace tessary::node
