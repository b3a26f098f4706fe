// The site connection, the offline watchdog, the main window's hooks and
// scripts, and the site address of a deep link.
#include "desktop/shell/connect.h"

#include <array>
#include <chrono>

#include "backend/pkg/errors/strcat.h"
#include "desktop/config/config.h"
#include "desktop/framework/core/json.h"
#include "desktop/shell/desktop.h"
#include "desktop/shell/lib.h"
#include "desktop/shell/logging.h"
#include "desktop/shell/site.h"
#include "desktop/supervisor/node.h"

namespace tessary::desktop::shell {

namespace {

using framework::App;
using framework::Url;

// The site's parts a deep link may open, by the link's host.
constexpr std::array<std::string_view, 4> kLinkHosts = {"app", "auth", "login", "my-resources"};

// Schemes whose pages the web view shows by itself.
constexpr std::array<std::string_view, 3> kWebViewSchemes = {"about", "data", "blob"};

std::string JsString(std::string_view text) { return framework::ToJsonText(framework::Json(std::string(text))); }

void offline_watchdog(const std::shared_ptr<App>& app, const std::shared_ptr<Connection>& connection, uint64_t seconds,
                      uint64_t generation) {
  if (!app->scheduler().SleepFor(std::chrono::seconds(seconds))) return;  // the program is ending
  if (connection->generation.load() != generation || connection->loaded.load()) return;
  auto main = app->GetWindow(config::kMainWindow);
  auto url = offline_url(*connection, kWindowChrome);
  if (!main || !url) return;
  if (auto s = main->Navigate(framework::Serialize(*url)); !s)
    LogWarn(kConnectTarget, StrCat(kShowOfflineFailed, s.error().Text()));
}

}  // namespace

void arm_watchdog(App& app, uint64_t seconds) {
  (void)app.State<Connection>();  // stops the program when the site setup has not managed it
  auto connection = app.TryState<Connection>();
  const uint64_t generation = connection->generation.fetch_add(1) + 1;
  connection->loaded.store(false);
  SpawnDetached([app = app.Handle(), connection, seconds, generation] {
    offline_watchdog(app, connection, seconds, generation);
  });
}

std::optional<Url> offline_url(const Connection& connection, std::string_view chrome) {
  auto origin = framework::ParseUrl(framework::kLocalAssetOrigin);
  if (!origin) return std::nullopt;
  auto page = framework::ParseUrl(kOfflinePage, &*origin);
  if (!page) return std::nullopt;
  page->query = framework::FormUrlEncode(
      {{"site", framework::SerializeOrigin(connection.site)}, {"chrome", std::string(chrome)}});
  return *page;
}

Status connect_window(App& app, framework::Window& window) {
  arm_watchdog(app, kConnectWatchdogSeconds);
  return window.Navigate(framework::Serialize(app.State<Connection>().site));
}

framework::Outcome desktop_connect(framework::CommandCall& call) {
  auto window = call.CallingWindow();
  if (!window) return std::unexpected(framework::Rejection::Text(std::string(framework::kWindowGone)));
  if (auto s = connect_window(*call.app, *window); !s)
    return std::unexpected(framework::Rejection::Text(s.error().Text()));
  return framework::Answer::Null();
}

framework::Outcome desktop_loaded(framework::CommandCall& call) {
  // A report counts for whatever arming is current when it arrives.
  call.app->State<Connection>().loaded.store(true);
  return framework::Answer::Null();
}

void open_site_page(App& app, const Url& url) {
  auto main = app.GetWindow(config::kMainWindow);
  if (!main) return;
  arm_watchdog(app, kSitePageWatchdogSeconds);
  if (auto s = main->Navigate(framework::Serialize(url)); !s)
    LogWarn(kConnectTarget, StrCat(kOpenSitePageFailed, s.error().Text()));
}

void on_page_load(App& app, framework::Window& window, const framework::PageLoad& load) {
  if (load.phase == framework::PageLoad::Phase::kFinished)
    mark_window_state(window);
  else
    guard_page_load(app, window, load);
}

void guard_page_load(App& app, framework::Window&, const framework::PageLoad& load) {
  auto url = framework::ParseUrl(load.url);
  if (!url || url->scheme == framework::kLocalAssetScheme) return;
  for (auto s : kWebViewSchemes)
    if (url->scheme == s) return;
  if (url->scheme != "http" && url->scheme != "https") {
    // mailto: and tel: go to their handlers; the web view cannot show them.
    OpenOutside(app, *url, kConnectTarget);
    return;
  }
  const Connection& connection = app.State<Connection>();
  if (framework::SameOrigin(*url, connection.site)) return;
  OpenOutside(app, *url, kConnectTarget);
  // The foreign page is not stopped; the window goes back to the start page.
  open_site_page(app, connection.site);
}

framework::PermissionAnswer site_webview_policy(const Url& site, framework::Window& window,
                                                framework::PermissionKind kind) {
  using framework::PermissionKind;
  if (kind != PermissionKind::kMicrophone && kind != PermissionKind::kNotifications)
    return framework::PermissionAnswer::kDefault;
  // The page the web view shows, not the frame that asked.
  auto shown = window.Url();
  if (!shown) return framework::PermissionAnswer::kDefault;
  auto page = framework::ParseUrl(*shown);
  if (!page || !framework::SameOrigin(*page, site)) return framework::PermissionAnswer::kDefault;
  return framework::PermissionAnswer::kAllow;
}

std::string chrome_script() {
  return StrCat("(function(){var name=", JsString(kChromeAttribute), ",value=", JsString(kWindowChrome),
                ";function mark(){document.documentElement.setAttribute(name,value);}"
                "if(document.documentElement){mark();return;}"
                "var observer=new MutationObserver(function(){if(!document.documentElement)return;"
                "observer.disconnect();mark();});"
                "observer.observe(document,{childList:true});})();");
}

std::string loaded_script(const Url& site) {
  return StrCat("if(location.origin===", JsString(framework::SerializeOrigin(site)), ")window.tessaryDesktop.invoke(",
                JsString(kLoadedCommand), ");");
}

std::function<void()> before_exit_action(App& app, std::function<void(App&)> stop_node) {
  if (!stop_node) stop_node = supervisor::stop_node;
  return [app = app.Handle(), stop_node = std::move(stop_node)] { stop_node(*app); };
}

std::optional<Url> site_url_for_link(App& app, const Url& link) {
  return site_url_for_link(app.State<Connection>().site, link);
}

std::optional<Url> site_url_for_link(const Url& site, const Url& link) {
  if (!link.host || link.scheme != config::kDeepLinkScheme) return std::nullopt;
  bool known = false;
  for (auto h : kLinkHosts) known = known || *link.host == h;
  if (!known) return std::nullopt;
  std::string path = link.PathText();
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string text = StrCat("/", *link.host, path);
  if (link.query) text += StrCat("?", *link.query);
  if (link.fragment) text += StrCat("#", *link.fragment);
  auto resolved = framework::ParseUrl(text, &site);
  if (!resolved) return std::nullopt;
  return *resolved;
}

}  // namespace tessary::desktop::shell
