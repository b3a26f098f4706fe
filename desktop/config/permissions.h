// The permission tables: the application manifest (an allow and a deny
// permission for each of the 33 page commands, no default set), the
// framework's and the plugins' 17 manifests, and the capability the shell
// grants the site's page at start.
//
// Every permission follows one naming rule: "allow-" or "deny-" and the
// command with dashes for underscores, admitting or refusing that one
// command. Two exceptions: in "dialog", "allow-ask", "allow-confirm",
// "deny-ask" and "deny-confirm" admit or refuse `message`; in "opener",
// "allow-default-urls" names no command and carries the allowed scope of
// the four URL patterns mailto:*, tel:*, http://* and https://*. Every
// framework manifest has a default set and no other set; the commands listed
// for a facility are those of our framework (the ones the page may be
// granted are served by the framework's command table).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/framework/core/acl.h"

namespace tessary::desktop::config {

// The page commands, in the application manifest's order.
inline constexpr std::array<std::string_view, 33> kPageCommands = {
    "computer_account",       "computer_add_folder",         "computer_open",
    "computer_pair",          "computer_purge",              "computer_read_file",
    "computer_reload_credential", "computer_remove_folder",  "computer_retry_runtime",
    "computer_reveal",        "computer_status",             "computer_thumbnail",
    "computer_unpair",        "desktop_autostart",           "desktop_connect",
    "desktop_download_folder", "desktop_download_prepare",   "desktop_download_reveal",
    "desktop_downloads",      "desktop_gesture_files",       "desktop_info",
    "desktop_link",           "desktop_loaded",              "desktop_logs",
    "desktop_menu",           "desktop_notification_permission", "desktop_notification_settings",
    "desktop_open_logs",      "desktop_pick_files",          "desktop_settings",
    "desktop_update_check",   "desktop_update_install",      "desktop_update_status",
};

// The capability the site setup adds.
inline constexpr std::string_view kSiteCapability = "site";

// The 43 permissions of the capability "site", in order: the 33 page
// commands, then the framework's.
std::vector<std::string> SitePermissions();

// The capability "site": the window `main`, the site origin's pages and the
// program's own asset pages, SitePermissions().
framework::Capability SiteCapability(std::string_view site_origin);

// All 18 manifests.
std::vector<framework::Manifest> PermissionManifests();

}  // namespace tessary::desktop::config
