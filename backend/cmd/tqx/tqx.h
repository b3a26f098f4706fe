// tqx, the command-line tool that commands run by the node call. Main
// dispatches on the first argument: exactly "python" runs the runtime's
// Python (Python), anything else is forwarded to the cloud through the
// node's loopback gate (Cloud). Each returns the process's exit code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/pkg/errors/errors.h"

namespace tessary::tqx {

// What a run reads and writes: its environment ("NAME=value" entries) and
// the descriptors of its standard output and error.
struct Surroundings {
  std::vector<std::string> env;
  int out = 1;
  int err = 2;

  // This process's environment and standard streams.
  static Surroundings OfProcess();
};

// Exit codes of tqx's own.
inline constexpr int kExitOutside = 2;     // not inside a command the node started
inline constexpr int kExitForward = 1;     // the gate call failed
inline constexpr int kExitNoPython = 127;  // no runtime, or its Python did not start

inline constexpr std::string_view kOutsideMessage =
    "tqx: works only inside commands that Tessary runs on this computer\n";

int Main(const std::vector<std::string>& args, const Surroundings& s);

// Forwards `args` to the cloud and returns the cloud command's exit code
// (the low 32 bits of the answer's exit_code), or 1 or 2.
int Cloud(const std::vector<std::string>& args, const Surroundings& s);

// Runs the runtime's interpreter with `args` (the arguments after
// "python") once the node has a runtime, and returns its exit code, 128 and
// the signal's number when a signal ended it, or 2 or 127.
int Python(const std::vector<std::string>& args, const Surroundings& s);

// Waits for the node's runtime through the gate at `gate_url`, writing the
// progress messages to `err`; the runtime folder, or the error to print.
Result<std::string> RuntimeDir(const std::string& gate_url, int err);

// `env` with the interpreter's package settings appended, for the runtime
// folder `dir`. The default package index is added only when `env` has no
// non-empty PIP_INDEX_URL.
std::vector<std::string> PythonEnv(std::string_view dir, const std::vector<std::string>& env);

// `env` with only the last entry of each name kept (names compare exactly),
// in the order of those last entries: the list a child is given.
std::vector<std::string> LastEntryWins(const std::vector<std::string>& env);

// The value of the last entry named `name`; nothing when there is none.
std::optional<std::string_view> LookupVariable(const std::vector<std::string>& env, std::string_view name);

// The interpreter path, for a runtime folder.
std::string InterpreterPath(std::string_view dir);

// The default package index (a deployment setting).
std::string_view DefaultPackageIndex();

}  // namespace tessary::tqx
