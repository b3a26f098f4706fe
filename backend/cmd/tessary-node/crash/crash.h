// Crash reports: the process's fatal crash output goes into {data}/crash.log
// as well as onto standard error, and the next start condenses the crash it
// finds there into a message and a short stack and sends them, once, to the
// cloud's /api/client-errors.
//
// The handlers (fatal signals on an alternate stack, and std::terminate)
// write a trace shaped like
//   panic: runtime error: invalid memory address (SIGSEGV at 0x0)
//   <blank>
//   thread 1234 [running]:
//   function(...)
//   <tab>module+0x12fb0:0 +0x1a
//   <blank>
// with async-signal-safe code only; CrashReport reads the same shape. A
// frame names its function by its (mangled) symbol and its place by the
// module's base name and the module-relative address, which the condensed
// stack keeps, so a report can be symbolized against the build; the offset
// into the function after " +0x" is dropped by condensing.
#pragma once

#include <string>
#include <string_view>
#include <thread>

#include "backend/pkg/context/context.h"

namespace tessary::httpclient {
class Client;
}  // namespace tessary::httpclient

namespace tessary::node {

// The file name of the crash output in the data folder.
inline constexpr std::string_view kCrashFile = "crash.log";
// The word that opens a thread's header line in the crash output.
inline constexpr std::string_view kCrashHeaderWord = "thread ";

struct CrashConfig {
  std::string server;    // --server origin
  std::string data_dir;  // --data
  std::string version;   // the node version: build_id and User-Agent
};

// Installs the crash handlers once per process (later calls only change
// the file) and routes the crash output to standard error and to `fd`
// (-1: standard error only). The descriptor is kept open by the caller.
void InstallCrashHandlers(int fd);

// Start-up step: reads {data}/crash.log, empties it (0600), routes the
// crash output into it, and when the previous run crashed starts the report
// on a thread of its own, which it returns (not joinable when nothing is
// reported). The report ends within 30 s or when `ctx` ends; keep the thread
// object while the node runs. `api` must outlive the thread.
std::jthread WatchCrashes(const Context& ctx, const CrashConfig& cfg, httpclient::Client& api);

// The condensed crash: an empty message means no crash was found.
struct CrashSummary {
  std::string message;
  std::string stack;
};
CrashSummary CrashReport(std::string_view text);

// Sends one report and logs a warning (from ctx's logger) if it fails.
void ReportCrash(const Context& ctx, const std::string& message, const std::string& stack, const CrashConfig& cfg,
                 httpclient::Client& api);

}  // namespace tessary::node
