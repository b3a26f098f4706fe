// The menus stand-in.
#include "desktop/framework/gtk/menus.h"

namespace tessary::desktop::framework::gtk {

Status GtkMenus::SetApplicationMenu(const MenuBar&) { return {}; }

void GtkMenus::AddListener(MenuListener listener) {
  std::lock_guard g(mu_);
  listeners_.push_back(std::move(listener));
}

}  // namespace tessary::desktop::framework::gtk
