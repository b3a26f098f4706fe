// The permission manifests and the capability of the site's page.
#include "desktop/config/permissions.h"

#include <algorithm>

#include "desktop/config/config.h"

namespace tessary::desktop::config {

namespace {

using framework::CommandManifest;
using framework::Json;
using framework::Manifest;
using framework::Permission;

using Names = std::vector<std::string>;

void AddSorted(Manifest& m, Permission p) {
  auto at = std::lower_bound(m.permissions.begin(), m.permissions.end(), p.identifier,
                             [](const Permission& a, const std::string& b) { return a.identifier < b; });
  m.permissions.insert(at, std::move(p));
}

Manifest Dialog() {
  Manifest m = CommandManifest("dialog", {"message", "open", "save"}, Names{"message", "save", "open"});
  for (const char* word : {"ask", "confirm"}) {
    AddSorted(m, Permission{.identifier = std::string("allow-") + word, .allow = {"message"}});
    AddSorted(m, Permission{.identifier = std::string("deny-") + word, .deny = {"message"}});
  }
  return m;
}

Manifest Opener() {
  Manifest m = CommandManifest("opener", {"open_path", "open_url", "reveal_item_in_dir"},
                               Names{"open_url", "reveal_item_in_dir"});
  Permission urls{.identifier = "allow-default-urls"};
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) urls.allowed_scope.push_back(Json{{"url", url}});
  AddSorted(m, std::move(urls));
  m.default_set->permissions.push_back("allow-default-urls");
  return m;
}

Manifest Core() {
  Manifest m{.key = "core"};
  m.default_set = framework::PermissionSet{.identifier = "default"};
  for (const char* f : {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"})
    m.default_set->permissions.push_back(std::string("core:") + f + ":default");
  return m;
}

}  // namespace

std::vector<Manifest> PermissionManifests() {
  std::vector<Manifest> all;
  all.push_back(CommandManifest(std::string(framework::kAppManifestKey), Names(kPageCommands.begin(), kPageCommands.end()),
                                std::nullopt));
  all.push_back(Core());
  for (const char* f : {"core:app", "core:image", "core:menu", "core:path", "core:tray"})
    all.push_back(CommandManifest(f, {}, Names{}));
  all.push_back(CommandManifest("core:event", {"emit", "emit_to", "listen", "unlisten"},
                                Names{"listen", "unlisten", "emit", "emit_to"}));
  all.push_back(CommandManifest("core:resources", {"close"}, Names{"close"}));
  all.push_back(CommandManifest("core:webview", {"set_webview_zoom"}, Names{}));
  all.push_back(CommandManifest("core:window",
                                {"close", "destroy", "internal_toggle_maximize", "minimize", "start_dragging",
                                 "toggle_maximize"},
                                Names{}));
  all.push_back(CommandManifest("deep-link", {"get_current", "is_registered", "register", "unregister"},
                                Names{"get_current"}));
  all.push_back(Dialog());
  all.push_back(CommandManifest("log", {"log"}, Names{"log"}));
  const Names notification = {"is_permission_granted", "request_permission", "notify", "register_action_types",
                              "register_listener",     "remove_listener",    "cancel", "get_pending",
                              "remove_active",         "get_active",         "check_permissions", "show",
                              "batch",                 "list_channels",      "delete_channel", "create_channel",
                              "permission_state"};
  all.push_back(CommandManifest("notification", notification, notification));
  all.push_back(Opener());
  all.push_back(CommandManifest("updater", {"check", "download", "download_and_install", "install"},
                                Names{"check", "download", "install", "download_and_install"}));
  all.push_back(CommandManifest("window-state", {"filename", "restore_state", "save_window_state"},
                                Names{"filename", "restore_state", "save_window_state"}));
  return all;
}

std::vector<std::string> SitePermissions() {
  static constexpr std::string_view kCommands[] = {
      "computer_status", "computer_pair", "computer_unpair", "computer_add_folder", "computer_remove_folder",
      "computer_read_file", "computer_reveal", "computer_open", "computer_thumbnail", "computer_reload_credential",
      "computer_retry_runtime", "computer_account", "computer_purge", "desktop_menu", "desktop_settings",
      "desktop_open_logs", "desktop_logs", "desktop_loaded", "desktop_connect", "desktop_info",
      "desktop_update_status", "desktop_update_check", "desktop_update_install", "desktop_autostart",
      "desktop_downloads", "desktop_download_folder", "desktop_download_prepare", "desktop_download_reveal",
      "desktop_notification_permission", "desktop_link", "desktop_notification_settings", "desktop_gesture_files",
      "desktop_pick_files",
  };
  std::vector<std::string> out;
  for (auto c : kCommands) out.push_back(framework::AllowIdentifier(c));
  for (const char* p : {"core:webview:allow-set-webview-zoom", "core:event:allow-listen", "core:event:allow-unlisten",
                        "core:window:allow-start-dragging", "core:window:allow-internal-toggle-maximize",
                        "core:window:allow-minimize", "core:window:allow-toggle-maximize", "core:window:allow-close",
                        "core:window:allow-destroy", "notification:default"})
    out.emplace_back(p);
  return out;
}

framework::Capability SiteCapability(std::string_view site_origin) {
  return framework::Capability{.identifier = std::string(kSiteCapability),
                               .local = true,
                               .remote_urls = {std::string(site_origin) + "/*"},
                               .windows = {std::string(kMainWindow)},
                               .permissions = SitePermissions()};
}

}  // namespace tessary::desktop::config
