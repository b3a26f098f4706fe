// Tray icons: at most a few, each found by its id, with a menu, an icon image
// and a click handler.
//
// Has() tells whether the program created the icon; Shown() whether a tray
// host shows it to the user (with no host running an icon exists but nobody
// can see it, and the shell must not hide a window behind it). Clicks on the
// icon reach its handler; choices in its menu reach the Menus listeners like
// any menu click. All calls belong on the UI thread; handlers run there.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/pkg/errors/errors.h"
#include "desktop/framework/core/context.h"
#include "desktop/framework/core/menus.h"

namespace tessary::desktop::framework {

enum class TrayClick {
  kActivate,  // the primary activation, at its release: shows the program
  kMenu,      // the button that opens the menu
  kOther,     // presses, double clicks, the pointer entering or leaving
};

struct TrayIconSpec {
  std::string id = {};
  std::string tooltip = {};
  std::vector<MenuItem> menu = {};  // action, check and separator items
  bool menu_on_left_click = false;
  std::optional<Icon> icon = {};
  std::function<void(TrayClick)> on_click;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual bool Has(std::string_view id) const = 0;
  virtual bool Shown(std::string_view id) const = 0;
  // Fails when the icon cannot be made; an icon with the same id is replaced.
  virtual Status Create(TrayIconSpec spec) = 0;
  virtual Status SetMenu(std::string_view id, std::vector<MenuItem> menu) = 0;
  // nullopt shows the icon without an image of its own.
  virtual Status SetIcon(std::string_view id, std::optional<Icon> icon) = 0;
  // Removing an icon that does not exist does nothing.
  virtual void Remove(std::string_view id) = 0;
};

}  // namespace tessary::desktop::framework
