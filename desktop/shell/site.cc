// The site setup and the main window's two operations.
#include "desktop/shell/site.h"

#include <memory>

#include "backend/pkg/errors/strcat.h"
#include "desktop/config/config.h"
#include "desktop/config/permissions.h"
#include "desktop/framework/core/url.h"
#include "desktop/shell/connect.h"
#include "desktop/shell/desktop.h"
#include "desktop/shell/lib.h"
#include "desktop/shell/link.h"
#include "desktop/shell/package.h"

namespace tessary::desktop::shell {

namespace {

using framework::App;
using framework::Url;
using framework::Window;

std::string_view Word(bool b) { return b ? "true" : "false"; }

framework::WindowHooks MainWindowHooks(App& app, const Url& site, const ShellServices& services) {
  // The window belongs to the App: its hooks must not keep the App alive.
  std::weak_ptr<App> weak = app.Handle();
  return framework::WindowHooks{
      .page_load =
          [weak](Window& window, const framework::PageLoad& load) {
            if (auto a = weak.lock()) on_page_load(*a, window, load);
          },
      .new_window =
          [weak](std::string_view url) {
            if (auto a = weak.lock()) return on_new_window(*a, url);
            return framework::NewWindowAnswer::kDeny;
          },
      // Every download proceeds; the downloads module sets where it goes.
      .download =
          [weak, handle = services.handle_download](Window& window, framework::DownloadEvent& event) {
            auto a = weak.lock();
            return a && handle ? handle(*a, window, event) : true;
          },
      .permission = [site](Window& window,
                           framework::PermissionKind kind) { return site_webview_policy(site, window, kind); }};
}

}  // namespace

Status setup_site(App& app, const ShellServices& services) {
  // 1. The main window's entry, and the site it loads.
  const framework::WindowConfig* entry = app.context().FindWindow(config::kMainWindow);
  if (entry == nullptr) Fatal(kNoMainWindow);
  framework::WindowConfig window = *entry;
  if (window.url.kind != framework::WindowUrl::Kind::kExternal) Fatal(kMainWindowNotExternal);
  auto parsed = framework::ParseUrl(window.url.value);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) Fatal(kMainWindowNotExternal);
  const Url site = *parsed;
  const std::string origin = framework::SerializeOrigin(site);

  // 2. The site's capability.
  if (auto s = app.acl().AddCapability(config::SiteCapability(origin)); !s) return s;
  // 3. The connection.
  app.Manage(std::make_shared<Connection>(site));
  // 4. The node child.
  if (services.start_node)
    if (auto s = services.start_node(app, origin); !s) return s;
  // 5. Keep-awake.
  if (services.start_keep_awake) services.start_keep_awake(app);
  // 6. The download settings.
  if (services.load_downloads)
    if (auto s = services.load_downloads(app); !s) return s;
  // 7. The update record.
  if (services.manage_updater) services.manage_updater(app);
  // 8. The Store's restart, when packaged.
  if (PackageFamilyName(app) && services.register_store_restart) services.register_store_restart(app);
  // 9. The update thread.
  if (services.start_update_thread) services.start_update_thread(app);
  // 10. Deep links: a site link of this start is the first page.
  if (auto page = setup_links(app)) window.url.value = framework::Serialize(*page);
  // 11. A click on a shown notification brings the window forward.
  std::weak_ptr<App> weak = app.Handle();
  auto tapped = [weak](std::string_view action) {
    if (action != framework::kNotificationTap) return;
    if (auto a = weak.lock()) show_main_window(*a);
  };
  if (auto s = app.notifier().OnAction(tapped); !s) return s;
  // 12. Menu clicks.
  app.menus().AddListener([weak](std::string_view id) {
    if (auto a = weak.lock()) on_menu_event(*a, id);
  });
  // 13, 14. The frameless main window with its scripts and hooks.
  window.decorations = false;
  framework::WindowSpec spec{.config = std::move(window),
                             .init_scripts = {chrome_script(), loaded_script(site)},
                             .hooks = MainWindowHooks(app, site, services)};
  auto main = app.BuildWindow(std::move(spec));
  if (!main) return std::unexpected(main.error());
  // 15. The offline watchdog.
  arm_watchdog(app, kStartWatchdogSeconds);
  // 16. The page's local files.
  if (services.install_local_files)
    if (auto s = services.install_local_files(app, **main, site); !s) return s;
  return {};
}

void show_main_window(App& app) {
  auto main = app.GetWindow(config::kMainWindow);
  if (!main) return;
  (void)main->Unminimize();
  (void)main->Show();
  (void)main->SetFocus();
}

std::string window_state_script(bool fullscreen, bool maximized) {
  return StrCat("document.documentElement.toggleAttribute('data-desktop-fullscreen', ", Word(fullscreen),
                ");document.documentElement.toggleAttribute('data-desktop-maximized', ", Word(maximized), ");");
}

void mark_window_state(Window& window) {
  auto fullscreen = window.IsFullscreen();
  auto maximized = window.IsMaximized();
  (void)window.Eval(window_state_script(fullscreen.value_or(false), maximized.value_or(false)));
}

}  // namespace tessary::desktop::shell
