// The page command table.
#include "desktop/shell/lib.h"

#include "desktop/shell/autostart.h"
#include "desktop/shell/awake.h"
#include "desktop/shell/menu.h"
#include "desktop/shell/notifications.h"
#include "desktop/shell/package.h"
#include "desktop/updates/downloads.h"

namespace tessary::desktop::shell {

namespace {

using framework::Answer;
using framework::ArgSpec;
using framework::CommandCall;
using framework::CommandEntry;
using framework::Outcome;
using framework::Rejection;
using framework::Runs;

Outcome DesktopInfo(CommandCall& call) { return Answer::Value(DesktopInfoValue(*call.app)); }

Outcome DesktopNotificationSettings(CommandCall&) {
  return std::unexpected(Rejection::Text(std::string(kNotificationSettingsError)));
}

Outcome DesktopNotificationPermissionCommand(CommandCall& call) {
  auto p = DesktopNotificationPermission(*call.app, call.args.Bool("request"));
  return Answer::Value(std::string(NotificationPermissionText(p)));
}

}  // namespace

std::vector<CommandEntry> PageCommandTable() {
  const auto at_once = Runs::kAtOnce;
  const auto task = Runs::kTask;
  return {
      {.name = "desktop_menu", .runs = at_once, .args = {ArgSpec::Record("menu", ReadMenu)}, .body = desktop_menu},
      {.name = "desktop_settings", .runs = at_once, .args = {ArgSpec::Record("settings", ReadDesktopSettings)}, .body = desktop_settings},
      {.name = "desktop_loaded", .runs = at_once, .args = {}, .body = nullptr},
      {.name = "desktop_connect", .runs = at_once, .args = {}, .body = nullptr},
      {.name = "desktop_info", .runs = at_once, .args = {}, .body = DesktopInfo},
      {.name = "desktop_autostart", .runs = at_once, .args = {ArgSpec::OptionalBool("enabled")}, .body = desktop_autostart},
      {.name = "desktop_link", .runs = at_once, .args = {}, .body = nullptr},
      {.name = "desktop_notification_settings", .runs = at_once, .args = {}, .body = DesktopNotificationSettings},
      {.name = "desktop_update_status", .runs = at_once, .args = {}, .body = nullptr},
      {.name = "desktop_downloads",
       .runs = at_once,
       .args = {ArgSpec::OptionalBool("ask")},
       .body = updates::DesktopDownloadsCommand},
      {.name = "desktop_pick_files", .runs = task, .args = {}, .body = nullptr},
      {.name = "desktop_logs", .runs = task, .args = {}, .body = nullptr},
      {.name = "desktop_open_logs", .runs = task, .args = {}, .body = nullptr},
      {.name = "desktop_notification_permission",
       .runs = task,
       .args = {ArgSpec::Bool("request")},
       .body = DesktopNotificationPermissionCommand},
      {.name = "desktop_update_check", .runs = task, .args = {}, .body = nullptr},
      {.name = "desktop_update_install", .runs = task, .args = {}, .body = nullptr},
      {.name = "desktop_download_folder", .runs = task, .args = {}, .body = updates::DesktopDownloadFolderCommand},
      {.name = "desktop_download_prepare",
       .runs = task,
       .args = {ArgSpec::String("name"), ArgSpec::Bool("open")},
       .body = updates::DesktopDownloadPrepareCommand},
      {.name = "desktop_download_reveal",
       .runs = task,
       .args = {ArgSpec::String("path")},
       .body = updates::DesktopDownloadRevealCommand},
      {.name = "computer_status", .runs = task, .args = {}, .body = nullptr},
      {.name = "computer_account", .runs = task, .args = {ArgSpec::String("account")}, .body = nullptr},
      {.name = "computer_reload_credential", .runs = task, .args = {}, .body = nullptr},
      {.name = "computer_pair", .runs = task, .args = {ArgSpec::String("code")}, .body = nullptr},
      {.name = "computer_unpair", .runs = task, .args = {}, .body = nullptr},
      {.name = "computer_add_folder", .runs = task, .args = {}, .body = nullptr},
      {.name = "computer_remove_folder", .runs = task, .args = {ArgSpec::String("path")}, .body = nullptr},
      {.name = "computer_retry_runtime", .runs = task, .args = {}, .body = nullptr},
      {.name = "computer_purge", .runs = task, .args = {}, .body = nullptr},
      {.name = "computer_read_file",
       .runs = task,
       .args = {ArgSpec::String("path"), ArgSpec::I64("offset"), ArgSpec::I64("length")},
       .body = nullptr},
      {.name = "computer_reveal", .runs = task, .args = {ArgSpec::String("path")}, .body = nullptr},
      {.name = "computer_open", .runs = task, .args = {ArgSpec::String("path")}, .body = nullptr},
      {.name = "computer_thumbnail",
       .runs = task,
       .args = {ArgSpec::String("path"), ArgSpec::U32("size")},
       .body = nullptr},
  };
}

framework::Dispatch InvokeHandler() { return framework::Dispatch(PageCommandTable()); }

}  // namespace tessary::desktop::shell
