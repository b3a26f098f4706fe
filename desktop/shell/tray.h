// The tray icon "main" and its menu, as the page describes them in the tray
// half of its settings: the records, `apply_tray` (create, update or remove
// the icon), the status dot drawn into the icon, the ids of the menu entries
// and `handle_tray_menu`, which carries out a click on one of them.
//
// The icon does not exist until the page first asks for it; nothing is kept
// between runs, and the framework's tray registry is the only state. The
// icon counts as there for the close rule of the main window only while a
// tray host shows it (`tray_active`): with no host the window would be
// hidden where nobody can bring it back, so closing it ends the program.
//
// Everything here runs on the UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/pkg/errors/errors.h"
#include "desktop/framework/core/app.h"
#include "desktop/framework/core/record.h"

namespace tessary::desktop::shell {

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kTrayTooltip = "Tessary";
// Sent to the window "main" with the entry's id after its prefix.
inline constexpr std::string_view kTrayEvent = "desktop://tray";

// The ids of the menu entries.
inline constexpr std::string_view kTrayIdPrefix = "tray:";
inline constexpr std::string_view kTrayOpenId = "tray:open";
inline constexpr std::string_view kTrayQuitId = "tray:quit";
inline constexpr std::string_view kTrayActionPrefix = "tray:action:";
inline constexpr std::string_view kTrayCheckPrefix = "tray:check:";

// One menu entry ("internally tagged enum TrayItem", tagged by "kind").
struct TrayItem {
  struct Open {
    std::string label;
    bool operator==(const Open&) const = default;
  };
  struct Quit {
    std::string label;
    bool operator==(const Quit&) const = default;
  };
  struct Action {
    std::string id;
    std::string label;
    bool operator==(const Action&) const = default;
  };
  struct Check {
    std::string id;
    std::string label;
    bool checked = false;
    bool operator==(const Check&) const = default;
  };
  struct Separator {
    bool operator==(const Separator&) const = default;
  };
  std::variant<Open, Quit, Action, Check, Separator> kind;
  bool operator==(const TrayItem&) const = default;
};

// The status dot in the icon's top right corner.
enum class TrayDot { kDone, kPaused };

struct DotColour {
  uint8_t red, green, blue;
};
// By TrayDot.
inline constexpr DotColour kDotColours[] = {{52, 199, 89}, {255, 149, 0}};

// The tray half of the settings ("struct TraySpec").
struct TraySpec {
  bool visible = false;
  std::vector<TrayItem> items;
  std::optional<TrayDot> dot;
  bool operator==(const TraySpec&) const = default;
};

inline constexpr std::string_view kTrayItemKinds[] = {"open", "quit", "action", "check", "separator"};
inline constexpr std::string_view kTrayDots[] = {"done", "paused"};

framework::record::Read<TrayDot> ReadTrayDot(const framework::Json& v);
framework::record::Read<TrayItem> ReadTrayItem(const framework::Json& v);
framework::record::Read<TraySpec> ReadTraySpec(const framework::Json& v);

// A copy of `icon` with the dot drawn in (the icon itself is not changed):
// a disc of radius 0.2 S in the top right corner, S the smaller side, 0.07 S
// from both edges, with an antialiased rim and a transparent ring around it
// cut out of the icon. Single-precision arithmetic, pixel by pixel.
framework::Icon DrawStatusDot(const framework::Icon& icon, TrayDot dot);

// The menu entries of `items`, in order: plain and check items enabled,
// without accelerators, labelled as written.
std::vector<framework::MenuItem> tray_menu_items(const std::vector<TrayItem>& items);
framework::MenuItem build_tray_menu(const TrayItem& item);

// Creates, updates or removes the icon as `spec` says. The first failure of
// the tray facility is returned and later steps are not tried: when
// replacing the menu of an existing icon fails it keeps its old menu and
// image; when creating fails there is no icon; when setting the image fails
// the icon has the new menu and its previous image (a new icon the plain
// default icon). Removing cannot fail.
Status apply_tray(framework::App& app, const TraySpec& spec);

// Carries out a click on the menu entry `id` when it is a tray id (it begins
// with "tray:", byte for byte) and answers true; answers false, doing
// nothing, for any other id, which belongs to the page. A tray id of no
// known form is swallowed.
bool handle_tray_menu(framework::App& app, std::string_view id);

// A click on the icon itself: the primary activation shows the main window;
// the framework opens the menu itself, and every other event does nothing.
void on_tray_click(framework::App& app, framework::TrayClick click);

// Whether the tray icon "main" exists and a tray host shows it.
bool tray_active(framework::App& app);

}  // namespace tessary::desktop::shell
