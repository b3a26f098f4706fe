// Tray icons as StatusNotifierItems, and the watch on the StatusNotifier
// watcher that tells whether a host shows them.
#include "desktop/framework/gtk/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <system_error>

#include "backend/pkg/errors/strcat.h"
#include "desktop/framework/gtk/log.h"
#include "desktop/platform/glib_util.h"
#include "desktop/platform/replace_file.h"

namespace tessary::desktop::framework::gtk {

namespace glib = platform::glib;

struct GtkTray::Item {
  std::shared_ptr<UiThread> ui;
  std::string id;
  std::function<void(TrayClick)> on_click;
  AppIndicator* indicator = nullptr;
  // The entry a middle click activates: appindicator activates only a
  // visible entry inside its menu, so it sits in the submenu of an entry
  // the user never sees.
  GtkWidget* activate_target = nullptr;
  bool connected = false;  // registered with a watcher
  std::optional<std::filesystem::path> image;

  void Disconnect() {
    g_signal_handlers_disconnect_by_data(indicator, this);
    if (activate_target != nullptr) g_signal_handlers_disconnect_by_data(activate_target, this);
    activate_target = nullptr;
  }
  static void OnConnection(AppIndicator*, gboolean connected, gpointer self) {
    static_cast<Item*>(self)->connected = connected != FALSE;
  }
  static void OnActivate(GtkMenuItem*, gpointer self) {
    // Once the host's call has been answered: the handler may change the
    // tray itself.
    auto* item = static_cast<Item*>(self);
    if (item->on_click) item->ui->Post([click = item->on_click] { click(TrayClick::kActivate); });
  }
};

namespace {

void RemoveFile(const std::optional<std::filesystem::path>& file) {
  if (!file) return;
  std::error_code ec;
  std::filesystem::remove(*file, ec);
}

}  // namespace

GtkTray::GtkTray(GtkMenus& menus, std::shared_ptr<UiThread> ui, Result<std::filesystem::path> icon_folder)
    : menus_(menus), ui_(std::move(ui)), icon_folder_(std::move(icon_folder)) {}

GtkTray::~GtkTray() {
  // Off the UI thread GTK's objects cannot be touched: they go with the
  // process.
  if (ui_->IsCurrent()) Shutdown();
}

void GtkTray::Shutdown() {
  while (!items_.empty()) Remove(items_.begin()->first);
  if (cancel_ != nullptr) {
    g_cancellable_cancel(cancel_);
    g_clear_object(&cancel_);
  }
  if (watcher_ != nullptr) g_signal_handlers_disconnect_by_data(watcher_, this);
  g_clear_object(&watcher_);
  if (connection_ != nullptr) g_dbus_connection_close(connection_, nullptr, nullptr, nullptr);
  g_clear_object(&connection_);
  host_ = false;
}

bool GtkTray::Has(std::string_view id) const { return items_.contains(id); }

bool GtkTray::Shown(std::string_view id) const {
  auto it = items_.find(id);
  return it != items_.end() && it->second->connected && host_;
}

std::optional<std::filesystem::path> GtkTray::ImageFile(std::string_view id) const {
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  return it->second->image;
}

Status GtkTray::Create(TrayIconSpec spec) {
  ui_->Assert("GtkTray::Create");
  if (auto s = GtkMenus::Check(spec.menu); !s) return s;
  std::optional<std::filesystem::path> image;
  if (spec.icon) {
    auto written = WriteImage(*spec.icon);
    if (!written) return Fail(written.error());
    image = std::move(*written);
  }
  Remove(spec.id);
  WatchHosts();
  auto item = std::make_unique<Item>();
  item->ui = ui_;
  item->id = spec.id;
  item->on_click = std::move(spec.on_click);
  item->image = image;
  item->indicator = app_indicator_new(spec.id.c_str(), image ? image->c_str() : kDefaultTrayIconName,
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  g_signal_connect(item->indicator, "connection-changed", G_CALLBACK(&Item::OnConnection), item.get());
  app_indicator_set_title(item->indicator, spec.tooltip.c_str());
  InstallMenu(*item, spec.menu);
  app_indicator_set_status(item->indicator, APP_INDICATOR_STATUS_ACTIVE);
  items_.emplace(spec.id, std::move(item));
  return {};
}

Status GtkTray::SetMenu(std::string_view id, std::vector<MenuItem> menu) {
  ui_->Assert("GtkTray::SetMenu");
  auto it = items_.find(id);
  if (it == items_.end()) return Fail(StrCat("no tray icon ", id));
  if (auto s = GtkMenus::Check(menu); !s) return s;
  InstallMenu(*it->second, menu);
  return {};
}

Status GtkTray::SetIcon(std::string_view id, std::optional<Icon> icon) {
  ui_->Assert("GtkTray::SetIcon");
  auto it = items_.find(id);
  if (it == items_.end()) return Fail(StrCat("no tray icon ", id));
  Item& item = *it->second;
  std::optional<std::filesystem::path> image;
  if (icon) {
    auto written = WriteImage(*icon);
    if (!written) return Fail(written.error());
    image = std::move(*written);
  }
  app_indicator_set_icon_full(item.indicator, image ? image->c_str() : kDefaultTrayIconName, item.id.c_str());
  RemoveFile(item.image);
  item.image = std::move(image);
  return {};
}

void GtkTray::Remove(std::string_view id) {
  ui_->Assert("GtkTray::Remove");
  auto it = items_.find(id);
  if (it == items_.end()) return;
  std::unique_ptr<Item> item = std::move(it->second);
  items_.erase(it);
  item->Disconnect();
  // Passive first, so the host drops the item even should a reference
  // outlive ours.
  app_indicator_set_status(item->indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(item->indicator);
  RemoveFile(item->image);
}

void GtkTray::InstallMenu(Item& item, const std::vector<MenuItem>& menu) {
  GtkWidget* shell = gtk_menu_new();
  menus_.Fill(GTK_MENU_SHELL(shell), menu, nullptr, {});
  GtkWidget* holder = gtk_menu_item_new();  // never shown
  GtkWidget* inner = gtk_menu_new();
  GtkWidget* target = gtk_menu_item_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(inner), target);
  gtk_widget_show(target);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(holder), inner);
  gtk_menu_shell_append(GTK_MENU_SHELL(shell), holder);
  if (item.activate_target != nullptr) g_signal_handlers_disconnect_by_data(item.activate_target, &item);
  g_signal_connect(target, "activate", G_CALLBACK(&Item::OnActivate), &item);
  item.activate_target = target;
  app_indicator_set_menu(item.indicator, GTK_MENU(shell));
  app_indicator_set_secondary_activate_target(item.indicator, target);
}

Result<std::filesystem::path> GtkTray::WriteImage(const Icon& icon) {
  if (!icon_folder_) return Fail(Error::Prefix("the tray icon's folder", icon_folder_.error()));
  const size_t pixels = static_cast<size_t>(icon.width) * icon.height;
  if (pixels == 0 || icon.rgba.size() != pixels * 4 || icon.width > G_MAXINT / 4 || icon.height > G_MAXINT)
    return Fail(StrCat("the tray icon's image has ", icon.rgba.size(), " bytes for ", icon.width, "x", icon.height,
                       " pixels"));
  if (auto s = platform::MakeDirs(icon_folder_->string()); !s) return Fail(s.error());
  glib::Object<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                          static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                          static_cast<int>(icon.width * 4), nullptr, nullptr));
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", &error, nullptr)) {
    glib::ErrorPtr owned(error);
    return Fail(StrCat("the tray icon's image: ", glib::ErrorText(error)));
  }
  glib::String bytes(buffer);
  const std::filesystem::path path = *icon_folder_ / StrCat("tray-", ::getpid(), "-", ++serial_, ".png");
  if (auto s = platform::ReplaceFile(path.string(), std::string_view(buffer, size)); !s) return Fail(s.error());
  return path;
}

// ---- the watcher

void GtkTray::WatchHosts() {
  if (watching_) return;
  watching_ = true;
  auto connection = glib::ConnectBus("", G_BUS_TYPE_SESSION);
  if (!connection) {
    log::Warn(log::kFrameworkTarget, StrCat("no session bus, so no tray host: ", connection.error().Text()));
    return;
  }
  connection_ = connection->release();
  cancel_ = g_cancellable_new();
  g_dbus_proxy_new(connection_, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START, nullptr, kWatcherName, kWatcherPath,
                   kWatcherInterface, cancel_, &GtkTray::OnProxy, this);
}

void GtkTray::OnProxy(GObject*, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GDBusProxy* proxy = g_dbus_proxy_new_finish(result, &error);
  if (proxy == nullptr) {
    // Cancelled (the tray is gone) or no bus: nothing shows the icons.
    g_error_free(error);
    return;
  }
  auto* tray = static_cast<GtkTray*>(self);
  tray->watcher_ = proxy;
  g_signal_connect(proxy, "g-signal", G_CALLBACK(&GtkTray::OnWatcherSignal), tray);
  g_signal_connect_swapped(proxy, "g-properties-changed", G_CALLBACK(+[](GtkTray* t) { t->ReadHost(); }), tray);
  // The cache is emptied when the watcher goes and filled when one comes.
  g_signal_connect_swapped(proxy, "notify::g-name-owner", G_CALLBACK(+[](GtkTray* t) { t->ReadHost(); }), tray);
  tray->ReadHost();
}

void GtkTray::ReadHost() {
  glib::Variant v(watcher_ != nullptr ? g_dbus_proxy_get_cached_property(watcher_, "IsStatusNotifierHostRegistered")
                                      : nullptr);
  host_ = v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v.get());
}

void GtkTray::OnWatcherSignal(GDBusProxy*, gchar*, gchar* signal, GVariant*, gpointer self) {
  const std::string_view name = signal;
  if (name != "StatusNotifierHostRegistered" && name != "StatusNotifierHostUnregistered") return;
  // A watcher need not announce the property's change: ask for it.
  auto* tray = static_cast<GtkTray*>(self);
  g_dbus_connection_call(tray->connection_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, tray->cancel_,
                         &GtkTray::OnHostProperty, tray);
}

void GtkTray::OnHostProperty(GObject* source, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  glib::Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
  if (!reply) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (!cancelled) static_cast<GtkTray*>(self)->ReadHost();
    return;
  }
  auto* tray = static_cast<GtkTray*>(self);
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  if (tray->watcher_ != nullptr) g_dbus_proxy_set_cached_property(tray->watcher_, "IsStatusNotifierHostRegistered", value);
  g_variant_unref(value);
  tray->ReadHost();
}

}  // namespace tessary::desktop::framework::gtk
