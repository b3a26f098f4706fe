// ReadProc answers proc.read: the new bytes of a command's two logs from
// the reader's offsets, waiting a few seconds for output, and the command's
// final state once a settled command has been read to its end. ProcExitOf
// turns an ended process into a ProcExit. Neither knows the node's command
// table: the caller binds the operations below to one command.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/pkg/context/context.h"
#include "backend/pkg/errors/errors.h"
#include "backend/pkg/sync/sync.h"
#include "tessary/worksync/v1/worksync.pb.h"

namespace tessary::worksyncwire {

// What ReadProc needs of one command.
struct ProcReadOps {
  // Fires, and stays fired, once the command has settled (its shell ended
  // and its final log ends are recorded).
  sync::OnceSignal* settled = nullptr;
  // The final ends of the standard output and standard error logs; called
  // only once `settled` has fired.
  std::function<std::pair<int64_t, int64_t>()> ends;
  // The path of the log named kStdoutLog or kStderrLog.
  std::function<std::string(std::string_view stream)> log_path;
  // Empties both logs.
  std::function<void()> discard;
  // The command's state, with the caller's bookkeeping for a command read to
  // its end; called at most once per ReadProc, only when the read is complete.
  std::function<worksync::v1::ProcState()> finish;
  // Moves the command to the background; whether it did.
  std::function<bool()> background;
};

// The waits of ReadProc; tests shrink them.
struct ProcReadOptions {
  std::chrono::milliseconds max_wait{5000};  // wait_ms is capped to this
  std::chrono::milliseconds poll{50};        // interval of the looks while waiting
};

// Fails only with the context's error, which can end only a wait (a pass
// that read nothing).
Result<worksync::v1::ProcReadResponse> ReadProc(const Context& ctx, const worksync::v1::ProcReadRequest& req,
                                                const ProcReadOps& ops, const ProcReadOptions& options = {});

// The outcome of an ended process: `exit_code` as the system reports it, 32
// bits (Windows codes of 2^31 and above, such as 0xC000013A, come out
// negative), or none when there is no process state. `signal`, `timed_out`
// and `stopped` are left to the caller.
worksync::v1::ProcExit ProcExitOf(std::optional<uint32_t> exit_code);

}  // namespace tessary::worksyncwire
