// The node supervisor's two threads and the stop of a child.
//
// supervise_node runs one attempt after another: the start lines, node.log
// (rotated to old.log between children once past the limit), the child,
// then every line of its output handled in order by the only reader of it
// (8192-byte buffer, lines of any length): a "credential" event kept in the
// keychain before the next line is read, so the answer to `pair` that
// follows finds the outcome; a "status" event emitted to every webview as
// "computer://status"; anything else an answer for node_request. When the
// output ends, the waiting requests fail, the child is stopped (its input
// closed, then killed if it does not end within the stop deadline), the
// stopped status is emitted (unless stopping) and, after the restart delay
// on the App's scheduler, the next attempt begins. A child is published in
// the child slot only once its two start lines (proxy, then account) are
// written, so they are always the first lines the node reads.
//
// watch_proxy looks at the system proxy every proxy interval and tells a
// running child when it changed.
//
// Both threads run until stop_node sets the stopping flag (or the App's
// scheduler stops at teardown). They hold the App's handle and the Node.
#pragma once

#include <memory>
#include <string_view>

#include "desktop/framework/core/app.h"
#include "desktop/supervisor/node_state.h"

namespace tessary::desktop::supervisor {

// The page event that carries the node's status.
inline constexpr std::string_view kStatusEventName = "computer://status";
// The log text of a failed start, followed by the system's error text.
inline constexpr std::string_view kStartFailed = "start tessary-node: ";
// node.log and the file it is rotated to, in the application log folder.
inline constexpr std::string_view kNodeLogName = "node.log";
inline constexpr std::string_view kOldLogName = "old.log";

void supervise_node(std::shared_ptr<framework::App> app, std::shared_ptr<Node> node);
void watch_proxy(std::shared_ptr<framework::App> app, std::shared_ptr<Node> node);

// How a child went.
enum class ChildEnd { kNone, kEnded, kKilled };

// Stops a child that is out of the slot: drops its stdin (the node ends when
// its input ends), waits up to the stop deadline, then kills it and reaps it.
ChildEnd end_child(NodeChild child, std::chrono::milliseconds deadline);

// stop_node's body: sets the stopping flag, takes the child out of the slot
// and ends it; kNone at once when no child runs.
ChildEnd stop_node_child(Node& node);

}  // namespace tessary::desktop::supervisor
