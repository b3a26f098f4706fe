// A program run to its end for a test, on platform::Spawn: exactly the
// arguments, environment, working folder and standard input given; its
// standard output and error captured whole.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backend/pkg/errors/errors.h"

namespace tessary::testsupport {

struct ProgramRun {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // exactly these NAME=value entries
  std::string dir;                // the working folder; empty: the caller's
  std::string input;              // the whole standard input
};

struct Ran {
  int code = -1;   // the exit code; 128 + the signal after a signal
  int signal = 0;  // the signal that ended it, 0 for an exit
  std::string out;
  std::string err;
};

// Fails only when the program cannot be started or waited for.
Result<Ran> RunProgram(const ProgramRun& run);

// The path of a program on this process's PATH (or /usr/bin:/bin without
// one), by name.
Result<std::string> FindProgram(std::string_view name);

// The test process's own environment, to pass on whole.
std::vector<std::string> OwnEnvironment();

}  // namespace tessary::testsupport
