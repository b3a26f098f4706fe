// The tray of the GTK backend: each icon a StatusNotifierItem through
// ayatana-appindicator, its menu exported over D-Bus for the tray host to
// show.
//
// How the Tray interface maps onto it:
//   - the icon's id is the indicator's id, its tooltip the indicator's title
//     (the item has no tooltip of its own);
//   - an image is written as a PNG into the icon folder under a new name on
//     every change, since hosts cache an image by its name; the file before
//     it is removed. An icon without an image shows a standard icon of the
//     theme;
//   - the host opens the menu itself (on the right click, or any click,
//     as it likes); a middle click (the item's secondary activation) is the
//     primary activation. No other click reaches the program;
//     menu_on_left_click has no meaning here;
//   - a chosen entry reaches the Menus listeners like any menu click; a
//     check entry keeps the state its description gives;
//   - Shown is true while the item is registered with a StatusNotifier
//     watcher that reports a host: with none, the icon exists but nobody
//     sees it.
// All calls belong on the UI thread. Shutdown (the app's clean-up) removes
// every icon.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "desktop/framework/core/tray.h"
#include "desktop/framework/gtk/menus.h"
#include "desktop/framework/gtk/ui_thread.h"

namespace tessary::desktop::framework::gtk {

// The well-known name, object and interface of the StatusNotifier watcher.
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
inline constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
// What an icon without an image of its own shows (a name every icon theme has).
inline constexpr const char* kDefaultTrayIconName = "application-x-executable";

class GtkTray final : public Tray {
 public:
  // Images are written under `icon_folder` (made 0700 when missing); when
  // there is no such folder, setting an image fails with its error.
  GtkTray(GtkMenus& menus, std::shared_ptr<UiThread> ui, Result<std::filesystem::path> icon_folder);
  ~GtkTray() override;

  bool Has(std::string_view id) const override;
  bool Shown(std::string_view id) const override;
  Status Create(TrayIconSpec spec) override;
  Status SetMenu(std::string_view id, std::vector<MenuItem> menu) override;
  Status SetIcon(std::string_view id, std::optional<Icon> icon) override;
  void Remove(std::string_view id) override;

  // Removes every icon and stops watching for hosts; on the UI thread.
  void Shutdown();
  // The image file an icon shows now, if it has one of its own. For tests.
  std::optional<std::filesystem::path> ImageFile(std::string_view id) const;

 private:
  struct Item;
  Result<std::filesystem::path> WriteImage(const Icon& icon);
  void InstallMenu(Item& item, const std::vector<MenuItem>& menu);
  void WatchHosts();
  void ReadHost();
  static void OnProxy(GObject*, GAsyncResult* result, gpointer self);
  static void OnWatcherSignal(GDBusProxy*, gchar*, gchar* signal, GVariant*, gpointer self);
  static void OnHostProperty(GObject* source, GAsyncResult* result, gpointer self);

  GtkMenus& menus_;
  const std::shared_ptr<UiThread> ui_;
  const Result<std::filesystem::path> icon_folder_;
  uint64_t serial_ = 0;  // the last image file's number
  std::map<std::string, std::unique_ptr<Item>, std::less<>> items_;
  // The watcher, through a connection of the tray's own.
  bool watching_ = false;
  GDBusConnection* connection_ = nullptr;
  GCancellable* cancel_ = nullptr;
  GDBusProxy* watcher_ = nullptr;
  bool host_ = false;  // the watcher reports a host
};

}  // namespace tessary::desktop::framework::gtk
