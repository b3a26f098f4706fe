// The program's command dispatch: one declarative table of the 32 page
// commands, each with how it runs (at once on the UI thread, or as a task),
// the page arguments it reads in order, and its body.
//
// A command whose body is not built yet has an entry without a body, and
// the dispatch leaves it out: the page gets "Command {name} not found", as
// for any name the dispatch does not know (desktop_gesture_files, which the
// permissions grant, has no entry at all). Bodies answer `computer_`
// commands' failures with an error object and `desktop_` commands' with a
// text; argument failures are texts for every command (dispatch.h).
#pragma once

#include <vector>

#include "desktop/framework/core/dispatch.h"

namespace tessary::desktop::shell {

// Every entry, in the table's order, with a body where one is built.
std::vector<framework::CommandEntry> PageCommandTable();

// The dispatch the program installs: the entries that have a body.
framework::Dispatch InvokeHandler();

}  // namespace tessary::desktop::shell
