// The node supervisor: runs tessary-node as a child of the desktop program
// and stops it when the program ends.
//
// Stand-in until the supervisor lands: start_node succeeds without starting
// anything and stop_node returns at once, as it does when no node is managed.
#pragma once

#include <string_view>

#include "backend/pkg/errors/errors.h"
#include "desktop/framework/core/app.h"

namespace tessary::desktop::supervisor {

// Starts the node child for the site at `site_origin` and its supervisor.
Status start_node(framework::App& app, std::string_view site_origin);
// Stops the node child and waits for it to end; returns at once when no node
// is managed.
void stop_node(framework::App& app);

}  // namespace tessary::desktop::supervisor
