// The desktop's half of a request on the desktop channel: the one way in
// which a command asks the node child something.
//
// node_request takes the next id, parks a one-value channel under it in the
// pending table (before the line can reach the node, so an answer never
// comes ahead of its entry), writes the request line whole to the running
// child and waits for the answer. The supervisor's reader, the only reader
// of the child's output, hands each answer line over by its id (hand_over);
// when the child's output ends it fails every waiting request (drain_pending).
// Requests have no time-out: one whose line reached the node waits until the
// node answers it or the node's output ends. Answers may come in any order;
// they are matched by id alone.
//
// The framework runs command bodies on its task pool, so the caller's worker
// thread blocks in node_request until the outcome is known; nothing else
// waits for it. Thread-safe; node_request never holds two locks at once.
#pragma once

#include <string_view>

#include "backend/internal/protocol/desktopchannel/channel.h"
#include "desktop/framework/core/app.h"
#include "desktop/supervisor/node_state.h"

namespace tessary::desktop::supervisor {

// The failure of a request made while no child runs, or whose line could
// not be written.
inline constexpr std::string_view kNotRunningText = "the desktop app's file service is not running";
// The failure of a request whose child's output ended before it answered.
inline constexpr std::string_view kStoppedText = "the desktop app's file service stopped";

// {"code":"failed","message": message}.
framework::Json failed_error(std::string_view message);
// What stands for the node's status while no child runs:
// {"folders":[],"state":"stopped","version":""}.
framework::Json stopped_status();

// Asks the running child `method` with `params` (an object; {} for methods
// without parameters) and waits for the answer.
NodeReply node_request(Node& node, std::string_view method, framework::Json params);
// The same through the application's managed Node; without one, the
// request fails at once as with no child.
NodeReply node_request(framework::App& app, std::string_view method, framework::Json params);

// Whether a child runs now (the child slot holds one).
bool is_running(Node& node);

// For the supervisor's reader: an answer line (one that is not an event)
// goes to the request waiting under its id; one without a usable id, or
// whose id nobody waits for, is dropped.
void hand_over(Node& node, desktopchannel::OutputLine answer);
// For the supervisor's reader when the child's output ended: every waiting
// request fails with kStoppedText.
void drain_pending(Node& node);

}  // namespace tessary::desktop::supervisor
