// Handing the program over to an update's installer: the installer started
// detached (a new session of its own, standard input, output and error on
// /dev/null, no other descriptor, signal dispositions and mask reset, the
// program's environment), the program's own arguments for the relaunch, and
// the end of the program right after, bypassing its exit handling.
//
// Not backend/platform's Spawn: an installer must outlive the program that
// starts it, outside its session, and is never waited for or killed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "backend/pkg/errors/errors.h"

namespace tessary::desktop::platform {

// argv[0] is the program's path, executed as given (no PATH search, never
// through a shell), so a file that cannot run here fails with the system's
// text ("Exec format error (os error 8)"). Gives the child's pid; a caller
// that stays alive reaps it (the program ends right after a start).
Result<int> LaunchDetached(const std::vector<std::string>& argv);

// This program's command line without the program path (/proc/self/cmdline);
// empty when it cannot be read.
std::vector<std::string> ProgramArguments();

// Calls `flush_logs`, then ends the process at once with exit code 0: no
// exit handlers, no destructors, no other thread runs on.
[[noreturn]] void EndProcessNow(const std::function<void()>& flush_logs);

}  // namespace tessary::desktop::platform
