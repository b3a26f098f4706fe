// Reading commands' output and reporting their states: proc.read and
// proc.log for the cloud's requests, and the reporter that sends the table's
// background commands through proc.changed on every cloud connection.
#include <chrono>
#include <utility>

#include "backend/cmd/tessary-node/grants/errors.h"
#include "backend/cmd/tessary-node/commands/proc.h"
#include "backend/internal/domain/errors.h"
#include "backend/internal/protocol/worksyncwire/proc_log.h"
#include "backend/pkg/errors/strcat.h"
#include "tessary/computer/v1/computer.pb.h"

namespace tessary::node {

namespace v1 = worksync::v1;
namespace wire = worksyncwire;

namespace {

int64_t UnixMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

Result<v1::ProcReadResponse> CommandTable::Read(const Context& ctx, const v1::ProcReadRequest& req) {
  CommandPtr p = find(req.id());
  if (!p) return Fail(domain::NotFound());
  wire::ProcReadOps ops;
  ops.settled = &p->settled;
  ops.ends = [&] {
    std::lock_guard g(mu_);
    return std::pair<int64_t, int64_t>(p->stdout_end, p->stderr_end);
  };
  ops.log_path = [&](std::string_view stream) { return LogPath(p->id, stream); };
  ops.discard = [&] {
    for (auto suffix : {kOutSuffix, kErrSuffix}) {
      auto f = logs_.OpenFile(StrCat(p->id, suffix), platform::kOpenWrite | platform::kOpenTruncate);
      (void)f;  // emptied on open; a log that is gone stays gone
    }
  };
  ops.finish = [&] { return FinishRead(p); };
  ops.background = [&] { return Background(p); };
  return wire::ReadProc(ctx, req, ops, opts_.read);
}

v1::ProcState CommandTable::FinishRead(const CommandPtr& p) {
  std::lock_guard g(mu_);
  v1::ProcState st;
  st.set_id(p->id);
  st.set_kind(std::string(kKindForeground));
  st.set_command(p->command);
  st.set_started_at_ms(UnixMs(p->started));
  if (p->exit) *st.mutable_exit() = *p->exit;
  if (p->kind == kKindService) {
    st.add_left_running()->set_command(p->command);
    p->reported = true;
    // Its last process went away before it was reported: send that now.
    if (pending_.contains(p->id)) MarkChanged(p);
  } else if (p->kind == kKindForeground) {
    RemoveIfSame(p);
  }
  // A task was moved to the background while this read waited: the cloud
  // took the backgrounded reply and now waits for proc.changed, so the task
  // stays to be reported.
  return st;
}

Result<v1::ProcLog> CommandTable::Log(const v1::ProcLogRequest& req) {
  if (!ValidProcId(req.id()) || req.tail_bytes() <= 0 || req.stdout_offset() < 0 || req.stderr_offset() < 0) {
    return Fail(Error::Wrap(domain::InvalidInput(), "proc.log needs an id, tail_bytes above 0 and offsets of 0 or more"));
  }
  if (!find(req.id())) return Fail(FileError(kCodeNotFound, kMsgCommandGone));
  wire::LogTail out = wire::LogSince(LogPath(req.id(), wire::kStdoutLog), req.stdout_offset(), req.tail_bytes());
  wire::LogTail err = wire::LogSince(LogPath(req.id(), wire::kStderrLog), req.stderr_offset(), req.tail_bytes());
  v1::ProcLog pl;
  pl.set_stdout(std::move(out.text));
  pl.set_stderr(std::move(err.text));
  pl.set_truncated(out.skipped || err.skipped);
  pl.set_stdout_offset(out.next);
  pl.set_stderr_offset(err.next);
  return pl;
}

v1::ProcState CommandTable::StateOf(const Command& p) {
  v1::ProcState st;
  st.set_id(p.id);
  st.set_kind(p.kind);
  st.set_command(p.command);
  st.set_started_at_ms(UnixMs(p.started));
  const bool service = p.kind == kKindService;
  if (service) {
    if (p.service_exit) *st.mutable_exit() = *p.service_exit;
    st.add_left_running()->set_command(p.command);
  } else if (p.exit) {
    *st.mutable_exit() = *p.exit;
  }
  if (p.ended) {
    st.set_ended_at_ms(UnixMs(*p.ended));
    // A service's tail shows only what its survivors wrote after the shell.
    *st.mutable_output_tail() = service ? OutputTail(p.id, p.stdout_end, p.stderr_end) : OutputTail(p.id, 0, 0);
  }
  return st;
}

v1::ProcLog CommandTable::OutputTail(const std::string& id, int64_t out_start, int64_t err_start) {
  v1::ProcLog pl;
  const std::string out_path = LogPath(id, wire::kStdoutLog);
  const std::string err_path = LogPath(id, wire::kStderrLog);
  const int64_t out_size = wire::LogSize(out_path);
  const int64_t err_size = wire::LogSize(err_path);
  pl.set_stdout(wire::TailBetween(out_path, out_start, out_size, opts_.tail_bytes));
  pl.set_stderr(wire::TailBetween(err_path, err_start, err_size, opts_.tail_bytes));
  pl.set_truncated(out_size - out_start > opts_.tail_bytes || err_size - err_start > opts_.tail_bytes);
  return pl;
}

CommandTable::Batch CommandTable::Collect(bool full) {
  Batch b;
  b.list.set_full(full);
  std::lock_guard g(mu_);
  // The table is ordered by id (byte order), so procs come out sorted.
  for (const auto& [id, p] : list_) {
    if (full && p->kind == kKindForeground) b.list.add_foreground(id);
    if (!p->reported || p->stopped) continue;
    auto mark = pending_.find(id);
    if (!full && mark == pending_.end()) continue;
    if (mark != pending_.end()) pending_.erase(mark);
    *b.list.add_procs() = StateOf(*p);
    b.sent.push_back(p);
  }
  return b;
}

void CommandTable::Delivered(const Batch& batch) {
  std::lock_guard g(mu_);
  for (const CommandPtr& p : batch.sent) {
    if (!p->ended || pending_.contains(p->id)) continue;
    RemoveIfSame(p);
  }
}

void CommandTable::Serve(const Context& ctx, const CallFunc& call) {
  const auto logger = log::FromContext(ctx);
  bool full = true;
  for (;;) {
    Batch b = Collect(full);
    if (full || b.list.procs_size() > 0) {
      computer::v1::Empty reply;
      if (auto sent = call(ctx, kMethodChanged, b.list, &reply); !sent) {
        if (ctx.Done()) return;
        logger->Warn(kLogChangedFailed, {log::Err(sent.error()), {"procs", b.list.procs_size()}});
        if (ctx.WaitFor(opts_.changed_retry)) return;
        full = true;
        continue;
      }
      Delivered(b);
    }
    if (!changed_.Wait(ctx)) return;
    full = false;
  }
}

int64_t CommandTable::Running() {
  std::lock_guard g(mu_);
  int64_t n = 0;
  for (const auto& [id, p] : list_) {
    if (!p->ended && !p->stopped) ++n;
  }
  return n;
}

Result<v1::ProcReadResponse> CommandTable::HandleRead(const Context& ctx, const v1::ProcReadRequest& req) {
  return Read(ctx, req);
}

Result<v1::ProcLog> CommandTable::HandleLog(const v1::ProcLogRequest& req) { return Log(req); }

}  // namespace tessary::node
