// The menus of the GTK backend, for now a stand-in: the application menu is
// accepted and not shown (the windows' menu bar slot stays empty), and no
// menu click ever reaches the listeners. The GtkMenuBar replaces it.
#pragma once

#include <mutex>
#include <vector>

#include "desktop/framework/core/menus.h"

namespace tessary::desktop::framework::gtk {

class GtkMenus final : public Menus {
 public:
  Status SetApplicationMenu(const MenuBar& menu) override;
  void AddListener(MenuListener listener) override;

 private:
  std::mutex mu_;  // guards listeners_
  std::vector<MenuListener> listeners_;
};

}  // namespace tessary::desktop::framework::gtk
