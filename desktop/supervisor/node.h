// Starting and stopping the node supervisor: the desktop program runs one
// `tessary-node` child for as long as it runs (supervisor.h).
//
// start_node, from the site setup: builds the Node (node_state.h) from the
// program's folders, keeps it as managed application state and starts the
// supervisor thread and the proxy watcher, which run for the rest of the
// program and are never joined. The node program lies beside our own
// executable; its data folder is "node" in the application data folder (the
// account file "account" inside it); its cache folder is "node" in the
// package's cache folder when the program runs as a package, else the
// application cache folder itself; node.log is in the application log
// folder. Any error comes back before anything is kept or started.
//
// stop_node, on every way out of the program (and before an update
// installs), on the thread that ends it: sets the stopping flag, closes the
// running child's input and gives it the stop deadline (5 s) to end before
// it is killed. It returns at once when no Node is managed or no child
// runs, and may be called more than once.
#pragma once

#include <string_view>

#include "backend/pkg/errors/errors.h"
#include "desktop/framework/core/app.h"
#include "desktop/supervisor/node_state.h"

namespace tessary::desktop::supervisor {

// The node program's file name, beside the desktop program's executable.
inline constexpr std::string_view kNodeProgramName = "tessary-node";
// The node's data folder in the application data folder, and the account
// file in it.
inline constexpr std::string_view kNodeFolderName = "node";
inline constexpr std::string_view kAccountFileName = "account";

Status start_node(framework::App& app, std::string_view site_origin);
// The same with the supervisor's options (durations, and the seams tests use).
Status start_node_with(framework::App& app, std::string_view site_origin, NodeOptions options);

void stop_node(framework::App& app);

// The node's paths for this program: what start_node works out from the
// folders, the package identity and the executable's path.
Result<NodePaths> node_paths(framework::App& app, std::string_view site_origin, const NodeOptions& options);

}  // namespace tessary::desktop::supervisor
