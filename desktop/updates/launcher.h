// Starts an installer detached from the program: a new session of its own,
// standard input, output and error on /dev/null, no other descriptor, signal
// dispositions and mask reset, the program's environment. The program is
// executed as given (no PATH search, never through a shell), so a file that
// cannot run here fails with the system's text.
#pragma once

#include <string>
#include <vector>

#include "backend/pkg/errors/errors.h"

namespace tessary::desktop::updates {

// argv[0] is the program's path. Gives the child's pid; the caller that
// stays alive reaps it (the program ends right after a successful start).
Result<int> LaunchDetached(const std::vector<std::string>& argv);

}  // namespace tessary::desktop::updates
