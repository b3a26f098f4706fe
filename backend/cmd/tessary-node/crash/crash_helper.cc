// A program that crashes on purpose, for the crash report tests:
//   node_crash_helper MODE DATA_DIR SERVER
// prepares DATA_DIR/crash.log as the node does at start (reporting the
// previous crash to SERVER and waiting for that report), then with MODE
// segv, fpe, abort or throw dies that way; with MODE report it exits 0.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "backend/cmd/tessary-node/crash/crash.h"
#include "backend/cmd/tessary-node/account/pairing.h"
#include "backend/pkg/httpclient/httpclient.h"
#include "backend/pkg/log/log.h"

// Kept out of line so the trace names them, and out of the sanitizers'
// reach so that the sanitizer builds crash the same way.
#define HELPER_CRASH __attribute__((noinline, no_sanitize("address", "undefined")))
extern "C" {
HELPER_CRASH int helper_dereference(volatile int* p) { return *p + 1; }
HELPER_CRASH int helper_divide(int a, int b) {
  volatile int d = b;
  return a / d;
}
__attribute__((noinline)) void helper_throw() { throw std::runtime_error("boom"); }
}

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: node_crash_helper MODE DATA_DIR SERVER\n");
    return 2;
  }
  std::string mode = argv[1];
  auto logger = std::make_shared<tessary::log::Logger>(2);
  tessary::Context ctx = tessary::log::WithLogger(tessary::Context::Background(), logger);
  tessary::httpclient::Client api(tessary::node::ApiClientOptions());
  tessary::node::CrashConfig cfg{argv[3], argv[2], TESSARY_VERSION};
  {
    std::jthread report = tessary::node::WatchCrashes(ctx, cfg, api);
    std::printf("%s\n", report.joinable() ? "reporting" : "nothing to report");
    std::fflush(stdout);
  }
  if (mode == "segv") return helper_dereference(nullptr);
  if (mode == "fpe") return helper_divide(1, 0);
  if (mode == "abort") std::abort();
  if (mode == "throw") helper_throw();
  return 0;
}
