// Run events: what the event loop tells the program about itself and its
// windows, delivered to the run-event handler on the UI thread.
//
// Exit requested comes first when the program is asked to end (Exit(code),
// or the last window closed), then Exit, after which the loop ends with the
// code. A close request may be prevented: the window then stays.
#pragma once

#include <optional>
#include <string>

namespace tessary::desktop::framework {

enum class RunEventKind {
  kReady,
  kExitRequested,
  kExit,
  // Window events carry the window's label.
  kResized,
  kMoved,
  kFocused,
  kCloseRequested,
  kDestroyed,
};

struct RunEvent {
  RunEventKind kind = RunEventKind::kReady;
  std::string window = {};             // window events
  std::optional<int> exit_code = {};   // exit requested and exit
  bool focused = false;           // kFocused: gained (true) or lost

  // For a close request: keeps the window open.
  void PreventClose() { close_prevented = true; }
  bool close_prevented = false;
};

}  // namespace tessary::desktop::framework
