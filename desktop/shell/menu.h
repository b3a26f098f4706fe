// The application menu the site's page describes: its records, the
// accelerator syntax, and `desktop_menu`, which reads a whole description,
// builds the menu from scratch and installs it in place of the previous one.
//
// Nothing of a description is kept: every call describes the complete menu
// bar, and a call that fails anywhere, reading or building, installs nothing
// and leaves the installed menu as it was.
//
// Accelerators. The text is split at each "+", the parts compared without
// regard to case; every part but the last is a modifier, the last the key.
//   modifiers  Alt, Option; Ctrl, Control; Shift; Super, Cmd, Command, Meta
//              (the logo key); CmdOrCtrl, CmdOrControl, CommandOrCtrl,
//              CommandOrControl (Ctrl)
//   key        one letter or digit; one of ' , - . / ; = [ \ ] `; a short
//              name of kShortKeyNames; a key code of keys.h (KeyA, Digit1,
//              ArrowUp, F1 to F35, ...)
// A text that does not parse (an empty part, an unknown key, a second key)
// gives an item without a shortcut, and the call still succeeds. A text that
// parses but names a shortcut a menu cannot carry (the logo key as a
// modifier, or a key of kUnshowableKeys) fails the call with "menu error: "
// and the reason: the page meets the same rule on every system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "backend/pkg/errors/errors.h"
#include "desktop/framework/core/app.h"
#include "desktop/framework/core/dispatch.h"
#include "desktop/framework/core/record.h"

namespace tessary::desktop::shell {

using SystemRole = framework::SystemRole;
// kNone is a submenu without a role.
using SubmenuRole = framework::SubmenuRole;

// One entry of a submenu ("internally tagged enum ItemSpec", tagged by "kind").
struct ItemSpec {
  struct Action {
    std::string id;
    std::string label;
    std::optional<std::string> accelerator;
    bool operator==(const Action&) const = default;
  };
  struct System {
    SystemRole role;
    std::string label;
    bool operator==(const System&) const = default;
  };
  struct Separator {
    bool operator==(const Separator&) const = default;
  };
  std::variant<Action, System, Separator> kind;
  bool operator==(const ItemSpec&) const = default;
};

// One submenu of the menu bar ("struct SubmenuSpec").
struct SubmenuSpec {
  std::string label;
  SubmenuRole role = SubmenuRole::kNone;
  std::vector<ItemSpec> items;
  bool operator==(const SubmenuSpec&) const = default;
};

// The words of the records, in the order the refusals list them.
inline constexpr std::string_view kItemKinds[] = {"action", "system", "separator"};
inline constexpr std::string_view kSubmenuRoles[] = {"window", "help"};

// What the failures of building the menu begin with.
inline constexpr std::string_view kMenuErrorPrefix = "menu error: ";
// The reason an accelerator's key cannot be carried, before the key's code;
// for the logo key as a modifier, kLogoModifier stands in the key's place.
inline constexpr std::string_view kNotAnAcceleratorKey = "not a key a menu accelerator can carry: ";
inline constexpr std::string_view kLogoModifier = "Windows accelerator modifier: Super";

// Short names of keys, compared without regard to case, and the code each
// stands for. The key codes themselves are accepted too.
inline constexpr std::pair<std::string_view, std::string_view> kShortKeyNames[] = {
    {"Up", "ArrowUp"},
    {"Down", "ArrowDown"},
    {"Left", "ArrowLeft"},
    {"Right", "ArrowRight"},
    {"Esc", "Escape"},
    {"Return", "Enter"},
    {"Del", "Delete"},
    {"Ins", "Insert"},
    {"PgUp", "PageUp"},
    {"PgDn", "PageDown"},
    {"Menu", "ContextMenu"},
    {"VolumeUp", "AudioVolumeUp"},
    {"VolumeDown", "AudioVolumeDown"},
    {"VolumeMute", "AudioVolumeMute"},
    {"MediaNextTrack", "MediaTrackNext"},
    {"MediaPreviousTrack", "MediaTrackPrevious"},
};

// Keys that parse but that no menu accelerator may carry: keys without a
// virtual-key code on Windows (F25 to F35, Fn, the numpad memory and
// parenthesis keys, Lang3 to Lang5, ...) and those no X keysym names.
inline constexpr std::string_view kUnshowableKeys[] = {
    "F25", "F26", "F27", "F28", "F29", "F30", "F31", "F32", "F33", "F34", "F35",
    "Fn", "FnLock", "NumpadMemoryAdd", "NumpadMemoryClear", "NumpadMemoryRecall", "NumpadMemoryStore",
    "NumpadMemorySubtract", "NumpadParenLeft", "NumpadParenRight", "NumpadBackspace", "NumpadClearEntry",
    "NumpadHash", "NumpadStar", "NumpadEqual", "Lang3", "Lang4", "Lang5", "IntlRo", "IntlYen", "Eject", "Power",
    "WakeUp", "Hyper", "Super", "Turbo", "Abort", "Resume", "Suspend", "Again", "Copy", "Cut", "Find", "Open",
    "Paste", "Props", "Undo", "Hiragana", "Katakana",
};

// ---- records ------------------------------------------------------------------

framework::record::Read<SystemRole> ReadSystemRole(const framework::Json& v);
framework::record::Read<ItemSpec> ReadItemSpec(const framework::Json& v);
framework::record::Read<SubmenuSpec> ReadSubmenuSpec(const framework::Json& v);
// The argument `menu`: a list of SubmenuSpec.
framework::record::Read<std::vector<SubmenuSpec>> ReadMenu(const framework::Json& v);

// ---- accelerators ---------------------------------------------------------------

// The shortcut `text` names, or nullopt when it does not parse.
std::optional<framework::Accelerator> ParseAccelerator(std::string_view text);
// Whether a menu can carry the shortcut: success, or the reason (without
// kMenuErrorPrefix).
Status CheckMenuAccelerator(const framework::Accelerator& accelerator);

// ---- the menu -------------------------------------------------------------------

// Builds the whole menu from `menu` and installs it as the application menu.
// Failures are "menu error: " and the reason; nothing is installed then. On
// the UI thread.
Status build_app_menu(framework::App& app, std::vector<SubmenuSpec> menu);

// The body of `desktop_menu`: answers null once the menu is installed.
framework::Outcome desktop_menu(framework::CommandCall& call);

}  // namespace tessary::desktop::shell
