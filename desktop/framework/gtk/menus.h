// The menus of the GTK backend: the application menu as a GtkMenuBar in the
// menu bar slot of every window, and the menu entries the tray's menu is
// made of.
//
// Each window gets a menu bar of its own, built from the installed
// description, with an accelerator group of its own: action items and the
// standard entries that act on the window have their shortcut bound there
// (so the window takes the key before the page sees it), while the edit
// roles only show theirs and the key keeps reaching the page. A key GTK
// takes for no accelerator (Tab, a modifier key alone) is shown and not
// bound, so it keeps reaching the page too. Roles that cannot be chosen
// (DescribeSystemRole) are greyed out, their shortcut shown only. Labels are
// shown as written: an underscore is an underscore, never a mnemonic.
//
// A chosen action or check item reaches the listeners after the signal that
// chose it has returned (a listener may replace the menu or close the
// window). A check item keeps the state its description gives: the page
// owns it and describes the menu anew to change it.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/framework/core/menus.h"

namespace tessary::desktop::framework::gtk {

class GtkApp;
class GtkWebWindow;

// A shortcut as GTK binds it.
struct KeyBinding {
  guint keyval = 0;
  GdkModifierType mods = GdkModifierType(0);
};
// The binding of `accelerator`; fails for a key no X keysym names.
Result<KeyBinding> BindingOf(const Accelerator& accelerator);

class GtkMenus final : public Menus {
 public:
  explicit GtkMenus(GtkApp& app) : app_(app) {}

  Status SetApplicationMenu(const MenuBar& menu) override;
  void AddListener(MenuListener listener) override;

  // ---- UI thread, for the rest of the backend
  // Puts the installed menu bar into a window's slot, in place of the one
  // it shows (none when no menu, or an empty one, is installed).
  void ShowIn(GtkWebWindow& window);
  // Whether every accelerator of `items` can be bound.
  static Status Check(const std::vector<MenuItem>& items);
  // Appends the entries of `items` to `shell`: shortcuts bound on `accel`
  // (may be nullptr: none bound or shown), standard entries acting on
  // `window` (none: they are shown greyed out). Check `items` first.
  void Fill(GtkMenuShell* shell, const std::vector<MenuItem>& items, GtkAccelGroup* accel,
            const std::weak_ptr<GtkWebWindow>& window);

 private:
  struct Entry;
  static void OnActivate(GtkMenuItem* item, gpointer entry);
  void Report(const std::string& id);

  GtkApp& app_;
  std::optional<MenuBar> installed_;  // UI thread
  std::mutex mu_;                     // guards listeners_
  std::vector<MenuListener> listeners_;
};

}  // namespace tessary::desktop::framework::gtk
