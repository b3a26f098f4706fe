// Starting a program by its full path (never through a shell or a PATH
// search) with tqx's own standard streams and folder, and waiting for it.
#pragma once

#include <string>
#include <vector>

#include "backend/pkg/errors/errors.h"

namespace tessary::tqx {

// Runs `path` with argv[0] = `path`, then `args`, and exactly the
// environment `env`. The child gets SIGPIPE at its default, and SIGINT and
// SIGQUIT as tqx got them; tqx ignores those two while it waits, so a
// terminal's interrupt reaches the child alone and tqx reports how it ended.
// Returns the exit status, or 128 and the signal's number when a signal
// ended the child; fails when it cannot be started or waited for.
Result<int> RunAndWait(const std::string& path, const std::vector<std::string>& args,
                       const std::vector<std::string>& env);

}  // namespace tessary::tqx
