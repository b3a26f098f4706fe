// Start at login for an install without a package: the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/Tessary.desktop, which the session (GNOME, KDE,
// systemd's xdg-autostart-generator and the like) starts at login.
//
// The entry is the state: nothing is kept in the program, every call reads
// the file afresh, and other tools may change it (GNOME Tweaks writes
// X-GNOME-Autostart-enabled=false, others Hidden=true to switch an entry off;
// either reads as off). Switching on writes the whole entry anew, with the
// running program's path, through a temporary sibling and a rename; an
// entry switched off by another tool is switched on again this way.
// Switching off removes the file.
//
// The program path goes into Exec quoted by the desktop-entry rules, and a
// path that no Exec line can carry faithfully (a control character, a line
// break, text that is not UTF-8) is refused, so no path can add a command
// to the user's session start.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backend/pkg/errors/errors.h"

namespace tessary::desktop::platform {

inline constexpr std::string_view kAutostartFileName = "Tessary.desktop";
inline constexpr std::string_view kAutostartName = "Tessary";

// Start at login, as the shell's command sees it.
class AutostartStore {
 public:
  virtual ~AutostartStore() = default;
  // Whether the program starts at login.
  virtual Result<bool> Enabled() = 0;
  // Switches start at login on or off. Switching off what is off succeeds.
  virtual Status SetEnabled(bool enabled) = 0;
};

struct XdgAutostartOptions {
  // The configuration folder; empty: $XDG_CONFIG_HOME when absolute, else
  // $HOME/.config, read at each call.
  std::string config_home = {};
  // The program to start; empty: the running executable, read at each
  // switch on.
  std::string program = {};
};

std::unique_ptr<AutostartStore> MakeXdgAutostartStore(XdgAutostartOptions options = {});

// The Exec value that starts `program` with no arguments: the path in
// double quotes with `"`, `` ` ``, `$` and `\` escaped by a backslash and
// `%` doubled, then written as a desktop-entry string (each backslash
// doubled). Refuses an empty path, a control character and text that is not
// UTF-8.
Result<std::string> AutostartExecValue(std::string_view program);

// Whether the text of an entry starts its program at login: a readable
// [Desktop Entry] group with an Exec line, not Hidden=true and not
// X-GNOME-Autostart-enabled=false.
bool AutostartEntryEnabled(std::string_view text);

}  // namespace tessary::desktop::platform
