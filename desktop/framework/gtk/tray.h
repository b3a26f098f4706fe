// The tray of the GTK backend, for now a stand-in: icons are recorded but no
// tray host shows them, so Shown() is false and closing the main window ends
// the program, as it must where no tray host runs. The StatusNotifierItem
// icon replaces it.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "desktop/framework/core/tray.h"

namespace tessary::desktop::framework::gtk {

class GtkTray final : public Tray {
 public:
  bool Has(std::string_view id) const override;
  bool Shown(std::string_view id) const override;
  Status Create(TrayIconSpec spec) override;
  Status SetMenu(std::string_view id, std::vector<MenuItem> menu) override;
  Status SetIcon(std::string_view id, std::optional<Icon> icon) override;
  void Remove(std::string_view id) override;

 private:
  mutable std::mutex mu_;  // guards icons_
  std::map<std::string, TrayIconSpec, std::less<>> icons_;
};

}  // namespace tessary::desktop::framework::gtk
