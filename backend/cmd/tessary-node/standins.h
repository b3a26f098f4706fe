// Stand-ins for the parts of the node that are not built yet. Each does the
// least its interface promises and nothing harmful: no network, no commands,
// no downloads. defaultFactories() uses them for the parts not built yet.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend/cmd/tessary-node/services.h"

namespace tessary::node {

// File reads before the file layer exists: every path is reported as not
// shared.
std::unique_ptr<Files> newNoFiles();
// Makes the command folder afresh; runs no command.
Result<std::unique_ptr<Procs>> newNoProcs(const std::string& dir);
// Reports the runtime as pending (or off when disabled); downloads nothing.
std::unique_ptr<RuntimeManager> newNoRuntime(std::function<bool()> enabled);
std::unique_ptr<Gate> newNoGate();
// No tools to place; clearing the skills deletes {cache}/skills.
std::unique_ptr<Tools> newNoTools(const std::string& cacheDir);
// A link loop that never dials: it waits for wakes until stopped.
std::unique_ptr<Link> newIdleLink();

}  // namespace tessary::node
