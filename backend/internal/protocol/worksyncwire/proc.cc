// ReadProc's passes: every pass reads again from the request's offsets, so
// a reply never depends on how many passes came before it.
#include "backend/internal/protocol/worksyncwire/proc.h"

#include <algorithm>

#include "backend/internal/protocol/worksyncwire/proc_log.h"

namespace tessary::worksyncwire {

namespace v1 = worksync::v1;

Result<v1::ProcReadResponse> ReadProc(const Context& ctx, const v1::ProcReadRequest& req, const ProcReadOps& ops,
                                      const ProcReadOptions& options) {
  if (req.background() && ops.background()) {
    v1::ProcReadResponse resp;
    resp.set_stdout_offset(req.stdout_offset());
    resp.set_stderr_offset(req.stderr_offset());
    resp.set_backgrounded(true);
    return resp;
  }

  using steady = std::chrono::steady_clock;
  const auto wait = std::clamp(std::chrono::milliseconds(req.wait_ms()), std::chrono::milliseconds(0),
                               options.max_wait);
  const steady::time_point deadline = steady::now() + wait;
  const std::string out_path = req.discard() ? std::string() : ops.log_path(kStdoutLog);
  const std::string err_path = req.discard() ? std::string() : ops.log_path(kStderrLog);

  for (;;) {
    const bool settled = ops.settled->Fired();
    v1::ProcReadResponse resp;
    resp.set_stdout_offset(req.stdout_offset());
    resp.set_stderr_offset(req.stderr_offset());
    bool complete = true;
    bool read_any = false;
    if (req.discard()) {
      ops.discard();
    } else {
      auto [out_end, err_end] = settled ? ops.ends() : std::pair<int64_t, int64_t>(-1, -1);
      LogChunk out = ReadProcLog(out_path, req.stdout_offset(), out_end);
      LogChunk err = ReadProcLog(err_path, req.stderr_offset(), err_end);
      read_any = !out.bytes.empty() || !err.bytes.empty();
      complete = out.reached && err.reached;
      resp.set_stdout(std::move(out.bytes));
      resp.set_stdout_offset(out.next);
      resp.set_stderr(std::move(err.bytes));
      resp.set_stderr_offset(err.next);
    }
    if (settled && complete) {
      *resp.mutable_state() = ops.finish();
      return resp;
    }
    if (read_any || steady::now() >= deadline) return resp;

    // The look-again timer never runs past the deadline, so the reply
    // comes within the capped wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
    auto [pause, stop] = Context::WithTimeout(ctx, std::clamp(left, std::chrono::milliseconds(1), options.poll));
    const bool fired = ops.settled->Wait(pause);
    stop();
    if (!fired && ctx.Done()) return Fail(ctx.Err().value_or(Canceled()));
  }
}

v1::ProcExit ProcExitOf(std::optional<uint32_t> exit_code) {
  v1::ProcExit exit;
  if (!exit_code) return exit;
  exit.set_code_known(true);
  exit.set_code(static_cast<int32_t>(*exit_code));
  return exit;
}

}  // namespace tessary::worksyncwire
