// Stand-ins for the parts of the node that are not built yet. Each does the
// least its interface promises and nothing harmful: no network, no commands,
// no downloads. DefaultFactories() uses them for the parts not built yet.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend/cmd/tessary-node/services.h"

namespace tessary::node {

// File reads before the file layer exists: every path is reported as not
// shared.
std::unique_ptr<Files> NewNoFiles();
// Makes the command folder afresh; runs no command.
Result<std::unique_ptr<Procs>> NewNoProcs(const std::string& dir);
// Reports the runtime as pending (or off when disabled); downloads nothing.
std::unique_ptr<RuntimeManager> NewNoRuntime(std::function<bool()> enabled);
std::unique_ptr<Gate> NewNoGate();
// A link loop that never dials: it waits for wakes until stopped.
std::unique_ptr<Link> NewIdleLink();

}  // namespace tessary::node
