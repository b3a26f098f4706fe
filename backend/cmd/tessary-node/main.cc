// tessary-node: the compute node. It pairs this computer with an account,
// keeps one link to the cloud and serves the cloud's requests on the folders
// the user shared. The desktop program starts it and speaks to it over
// standard input and output.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/cmd/tessary-node/flags.h"
#include "backend/cmd/tessary-node/node.h"
#include "backend/platform/osinfo.h"
#include "backend/pkg/log/log.h"
#include "backend/proto/proto_check.h"

namespace {

using tessary::Context;
namespace node = tessary::node;
namespace log = tessary::log;
namespace platform = tessary::platform;

constexpr std::string_view kProgram = "tessary-node";
constexpr std::string_view kServerRequired = "--server is required";
constexpr std::string_view kNoStateDirectory = "no state directory";
constexpr std::string_view kNoCacheDirectory = "no cache directory";
constexpr std::string_view kNodeStopped = "node stopped";

// Ends the process at once: other threads may still run, so no static
// destructor may run under them. Everything the node writes goes out with
// write(2); stdio is flushed for anything a library left there.
[[noreturn]] void ExitNow(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The write end of the pipe the signal handler reports on.
int signal_pipe = -1;

void OnSignal(int) {
  int saved = errno;
  char b = 1;
  // A full pipe already holds a pending report.
  [[maybe_unused]] ssize_t n = ::write(signal_pipe, &b, 1);
  errno = saved;
}

// Interrupts and termination requests end the node's context but not the
// process: the node keeps serving its input until it ends. Handlers rather
// than a blocked mask, because a mask would be inherited by every command
// the node starts.
void CatchStopSignals(tessary::CancelFunc cancel) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  signal_pipe = fds[1];
  std::thread([readEnd = fds[0], cancel] {
    char b;
    for (;;) {
      ssize_t n = ::read(readEnd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      cancel();
    }
  }).detach();
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed reader must fail the write (EPIPE), not kill the node.
  ::signal(SIGPIPE, SIG_IGN);
  // A file size limit must fail the write (EFBIG), not kill the node.
  ::signal(SIGXFSZ, SIG_IGN);
  // One malloc arena: with one per thread, each of the pool's threads
  // keeps the freed 4 MiB buffers of the replies it served resident, and
  // the node's memory under load grows with its threads instead of with
  // the replies it holds.
  mallopt(M_ARENA_MAX, 1);
  platform::RaiseOpenFileLimit();
  tessary::proto::SilenceProtobufLogs();  // stderr carries only the node's own records

  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  node::ParsedFlags parsed = node::ParseFlags(args);
  if (parsed.outcome == node::FlagOutcome::kHelp) {
    WriteStderr(node::Usage(kProgram));
    ExitNow(0);
  }
  if (parsed.outcome == node::FlagOutcome::kBad) {
    WriteStderr(parsed.error + "\n" + node::Usage(kProgram));
    ExitNow(2);
  }
  node::Flags& f = parsed.flags;

  auto logger = std::make_shared<const log::Logger>(2);
  if (f.server.empty()) {
    logger->Fatal(kServerRequired);
    ExitNow(1);
  }
  if (f.data.empty()) {
    auto dir = platform::UserConfigDir();
    if (!dir) {
      logger->Fatal(kNoStateDirectory, {log::Err(dir.error())});
      ExitNow(1);
    }
    f.data = *dir + "/Tessary/node";
  }
  if (f.cache.empty()) {
    auto dir = platform::UserCacheDir();
    if (!dir) {
      logger->Fatal(kNoCacheDirectory, {log::Err(dir.error())});
      ExitNow(1);
    }
    f.cache = *dir + "/Tessary";
  }
  if (f.tasks.empty()) {
    if (auto home = platform::UserHomeDir()) f.tasks = *home + "/.tessary/tasks";
  }

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  CatchStopSignals(cancel);
  Context node_ctx = log::WithLogger(ctx, logger);

  node::Config cfg{f.server, f.data, f.cache, f.tasks, std::string(node::kVersion)};
  auto ran = node::Run(node_ctx, 0, 1, cfg);
  if (!ran) {
    logger->Error(kNodeStopped, {log::Err(ran.error())});
    ExitNow(1);
  }
  ExitNow(0);
}
