// The tray stand-in.
#include "desktop/framework/gtk/tray.h"

#include "backend/pkg/errors/strcat.h"

namespace tessary::desktop::framework::gtk {

bool GtkTray::Has(std::string_view id) const {
  std::lock_guard g(mu_);
  return icons_.contains(id);
}

bool GtkTray::Shown(std::string_view) const { return false; }

Status GtkTray::Create(TrayIconSpec spec) {
  std::lock_guard g(mu_);
  std::string id = spec.id;
  icons_.insert_or_assign(std::move(id), std::move(spec));
  return {};
}

Status GtkTray::SetMenu(std::string_view id, std::vector<MenuItem> menu) {
  std::lock_guard g(mu_);
  auto it = icons_.find(id);
  if (it == icons_.end()) return Fail(StrCat("no tray icon ", id));
  it->second.menu = std::move(menu);
  return {};
}

Status GtkTray::SetIcon(std::string_view id, std::optional<Icon> icon) {
  std::lock_guard g(mu_);
  auto it = icons_.find(id);
  if (it == icons_.end()) return Fail(StrCat("no tray icon ", id));
  it->second.icon = std::move(icon);
  return {};
}

void GtkTray::Remove(std::string_view id) {
  std::lock_guard g(mu_);
  if (auto it = icons_.find(id); it != icons_.end()) icons_.erase(it);
}

}  // namespace tessary::desktop::framework::gtk
