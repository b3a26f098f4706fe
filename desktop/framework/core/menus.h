// Native menus: the application menu bar, built from a description that
// names no platform type, and the listener that menu clicks reach.
//
// An entry is an action item (reported by its id when chosen), a check item
// (the same, with a check mark), a system item (the window system's standard
// entry for a role, shown with the given label, acting by itself and
// reporting nothing) or a separator. Labels are shown as written.
//
// SetApplicationMenu builds the whole new menu first and installs it only
// when every entry could be made: a failure leaves the installed menu as it
// was. Installing replaces the previous menu on every window that shows it.
// Listeners receive the id of every chosen action or check item of every
// native menu of the program (the application menu and the tray menu), on
// the UI thread. Both calls belong on the UI thread.
//
// What a backend does with an entry:
//   - an action item's accelerator is shown after its label and bound for
//     the window that shows the menu; the shell hands over only
//     accelerators every backend can bind (its key has a keysym, keys.h);
//   - a system item looks and acts as DescribeSystemRole says: an edit
//     role's shortcut is only shown, never bound, so the key keeps reaching
//     the page, which does the editing itself; the other roles' shortcuts
//     are bound like an action item's; a role that is not enabled is shown
//     greyed out; choosing an enabled one calls PerformSystemRole with the
//     window that shows the menu, and reaches no listener.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/pkg/errors/errors.h"
#include "desktop/framework/core/window.h"

namespace tessary::desktop::framework {

class App;

// The standard entries, in this fixed order.
enum class SystemRole {
  kServices, kHide, kHideOthers, kShowAll, kQuit, kUndo, kRedo, kCut, kCopy, kPaste, kSelectAll,
  kFullscreen, kCloseWindow, kMinimize, kZoom, kBringAllToFront,
};
// The role names, in the order of SystemRole.
inline constexpr std::array<std::string_view, 16> kSystemRoleNames = {
    "services", "hide",  "hideOthers", "showAll",    "quit",        "undo",     "redo", "cut",
    "copy",     "paste", "selectAll",  "fullscreen", "closeWindow", "minimize", "zoom", "bringAllToFront",
};

// A keyboard shortcut: modifiers and one key, named by its W3C UI Events
// `code` value ("KeyQ", "Digit1", "F5", "ArrowUp", "Comma"; keys.h).
// `super` is the logo key (Windows, Command).
struct Accelerator {
  bool ctrl = false, alt = false, shift = false, super = false;
  std::string key = {};
  bool operator==(const Accelerator&) const = default;
};

struct MenuItem {
  enum class Kind { kAction, kCheck, kSystem, kSeparator };
  Kind kind = Kind::kSeparator;
  std::string id = {};     // action and check items
  std::string label = {};  // all but separators
  bool enabled = true;
  bool checked = false;                    // check items
  std::optional<Accelerator> accelerator = {};  // action items
  SystemRole role = SystemRole::kServices; // system items

  static MenuItem Action(std::string id, std::string label, std::optional<Accelerator> accelerator = std::nullopt);
  static MenuItem Check(std::string id, std::string label, bool checked);
  static MenuItem System(SystemRole role, std::string label);
  static MenuItem Separator();
};

enum class SubmenuRole { kNone, kWindow, kHelp };

struct Submenu {
  std::string label = {};
  SubmenuRole role = SubmenuRole::kNone;
  std::vector<MenuItem> items = {};
};

struct MenuBar {
  std::vector<Submenu> submenus = {};
};

// How a standard entry looks and acts, the same on every backend.
struct SystemRoleBehaviour {
  std::optional<Accelerator> shortcut = {};  // shown after the label
  bool enabled = true;                       // false: greyed out, cannot be chosen
  std::optional<EditCommand> edit = {};      // an edit role: shown only, acts in the page
};
SystemRoleBehaviour DescribeSystemRole(SystemRole role);

// Carries out a chosen standard entry on `window`, the window that shows the
// menu: hide hides it, minimize minimizes it, zoom maximizes it (choosing it
// again does not restore it), closeWindow asks it to close (a request the run
// events may prevent), the edit roles run their editing command in its page,
// quit ends the program with exit code 0; a role that is not enabled does
// nothing. Failures are dropped: a menu has nobody to tell. On the UI thread.
void PerformSystemRole(App& app, Window& window, SystemRole role);

using MenuListener = std::function<void(std::string_view id)>;

class Menus {
 public:
  virtual ~Menus() = default;
  virtual Status SetApplicationMenu(const MenuBar& menu) = 0;
  virtual void AddListener(MenuListener listener) = 0;
};

}  // namespace tessary::desktop::framework
