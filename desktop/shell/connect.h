// Keeping the main window on the site: the connection record, the offline
// watchdog that swaps in the offline page when no site page reports itself
// loaded in time, the page commands desktop_connect and desktop_loaded, the
// page-load guard that sends foreign pages to the system browser, the
// permission policy, the main window's two init scripts, the action run
// before an update installs, and the site address of a deep link.
//
// The watchdog: every arming adds one to the generation and clears `loaded`,
// then a detached thread sleeps on the App's scheduler; when it wakes, only
// the newest arming acts, and only while no site page reported loaded: it
// navigates the main window to the offline page. Threads are never
// cancelled; a stale one finds a newer generation and ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/framework/core/app.h"
#include "desktop/framework/core/dispatch.h"
#include "desktop/framework/core/url.h"
#include "desktop/framework/core/window.h"

namespace tessary::desktop::shell {

// The window style word pages get: the offline page's `chrome` query value
// and the value of the document element's data-desktop-chrome.
inline constexpr std::string_view kWindowChrome = "linux";
inline constexpr std::string_view kChromeAttribute = "data-desktop-chrome";
inline constexpr std::string_view kOfflinePage = "offline.html";
inline constexpr std::string_view kLoadedCommand = "desktop_loaded";

// How long each arming waits for a site page to report itself loaded.
inline constexpr uint64_t kStartWatchdogSeconds = 2;
inline constexpr uint64_t kSitePageWatchdogSeconds = 2;
inline constexpr uint64_t kConnectWatchdogSeconds = 20;

inline constexpr std::string_view kShowOfflineFailed = "show the offline page: ";
inline constexpr std::string_view kOpenSitePageFailed = "open a page of the site: ";

// The site connection, managed once by the site setup.
struct Connection {
  explicit Connection(framework::Url site_url) : site(std::move(site_url)) {}
  const framework::Url site;  // the main window's configured start address
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> loaded{false};
};

// Arms the watchdog for `seconds` (the Connection must be managed).
void arm_watchdog(framework::App& app, uint64_t seconds);

// The offline page's address on the local asset origin, with the site origin
// and `chrome` as its form-encoded query; nullopt when it cannot be built.
std::optional<framework::Url> offline_url(const Connection& connection, std::string_view chrome);

// Reconnects: arms the watchdog for 20 s and navigates `window` to the site;
// the navigation's failure is the answer (the watchdog stays armed).
Status connect_window(framework::App& app, framework::Window& window);
// The bodies of the page commands desktop_connect and desktop_loaded.
framework::Outcome desktop_connect(framework::CommandCall& call);
framework::Outcome desktop_loaded(framework::CommandCall& call);

// Navigates the main window to a page of the site with a 2 s watchdog;
// nothing when there is no main window.
void open_site_page(framework::App& app, const framework::Url& url);

// The main window's page-load hook: a finished page gets the window state, a
// page that starts loading passes the guard.
void on_page_load(framework::App& app, framework::Window& window, const framework::PageLoad& load);
// A page that starts loading in the main window: a page of another http(s)
// origin opens in the system browser and the window returns to the site's
// start page; mailto and tel links go to their system handlers; the site,
// the local asset pages and the web view's own about, data and blob pages
// are left alone; any other scheme is logged and not opened.
void guard_page_load(framework::App& app, framework::Window& main, const framework::PageLoad& load);

// The main window's permission hook: the microphone and notifications are
// allowed for a page of the site; everything else is left to the web view.
framework::PermissionAnswer site_webview_policy(const framework::Url& site, framework::Window& window,
                                                framework::PermissionKind kind);

// Sets data-desktop-chrome on the document element, at once or as soon as
// the element exists.
std::string chrome_script();
// Calls desktop_loaded through the page API when the page is on the site's
// origin (written into the script as a string literal).
std::string loaded_script(const framework::Url& site);

// The action an update runs right before the program exits to install it:
// stops the node child (`stop_node`, the supervisor's by default).
std::function<void()> before_exit_action(framework::App& app, std::function<void(framework::App&)> stop_node = nullptr);

// The site address of a deep link: tessary://{app,auth,login,my-resources}
// with its path (trailing slashes dropped), query and fragment, on the site
// of the Connection; nullopt for any other link.
std::optional<framework::Url> site_url_for_link(framework::App& app, const framework::Url& link);
std::optional<framework::Url> site_url_for_link(const framework::Url& site, const framework::Url& link);

}  // namespace tessary::desktop::shell
