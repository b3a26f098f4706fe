// Start-up, the run loop and the page command table.
#include "desktop/shell/lib.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "backend/pkg/errors/strcat.h"
#include "desktop/shell/autostart.h"
#include "desktop/shell/awake.h"
#include "desktop/shell/connect.h"
#include "desktop/shell/link.h"
#include "desktop/shell/logging.h"
#include "desktop/shell/menu.h"
#include "desktop/shell/notifications.h"
#include "desktop/shell/package.h"
#include "desktop/shell/site.h"
#include "desktop/shell/tray.h"
#include "desktop/supervisor/commands.h"
#include "desktop/supervisor/diagnostics.h"
#include "desktop/supervisor/local_files.h"
#include "desktop/supervisor/node.h"
#include "desktop/updates/downloads.h"
#include "desktop/updates/store.h"
#include "desktop/updates/update_app.h"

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
      {.name = "desktop_loaded", .runs = at_once, .args = {}, .body = desktop_loaded},
      {.name = "desktop_connect", .runs = at_once, .args = {}, .body = desktop_connect},
      {.name = "desktop_info", .runs = at_once, .args = {}, .body = DesktopInfo},
      {.name = "desktop_autostart", .runs = at_once, .args = {ArgSpec::OptionalBool("enabled")}, .body = desktop_autostart},
      {.name = "desktop_link", .runs = at_once, .args = {}, .body = desktop_link},
      {.name = "desktop_notification_settings", .runs = at_once, .args = {}, .body = DesktopNotificationSettings},
      {.name = "desktop_update_status", .runs = at_once, .args = {}, .body = updates::DesktopUpdateStatusCommand},
      {.name = "desktop_downloads",
       .runs = at_once,
       .args = {ArgSpec::OptionalBool("ask")},
       .body = updates::DesktopDownloadsCommand},
      {.name = "desktop_pick_files", .runs = task, .args = {}, .body = supervisor::desktop_pick_files},
      {.name = "desktop_logs", .runs = task, .args = {}, .body = supervisor::desktop_logs},
      {.name = "desktop_open_logs", .runs = task, .args = {}, .body = supervisor::desktop_open_logs},
      {.name = "desktop_notification_permission",
       .runs = task,
       .args = {ArgSpec::Bool("request")},
       .body = DesktopNotificationPermissionCommand},
      {.name = "desktop_update_check", .runs = task, .args = {}, .body = updates::DesktopUpdateCheckCommand},
      {.name = "desktop_update_install", .runs = task, .args = {}, .body = updates::DesktopUpdateInstallCommand},
      {.name = "desktop_download_folder", .runs = task, .args = {}, .body = updates::DesktopDownloadFolderCommand},
      {.name = "desktop_download_prepare",
       .runs = task,
       .args = {ArgSpec::String("name"), ArgSpec::Bool("open")},
       .body = updates::DesktopDownloadPrepareCommand},
      {.name = "desktop_download_reveal",
       .runs = task,
       .args = {ArgSpec::String("path")},
       .body = updates::DesktopDownloadRevealCommand},
      {.name = "computer_status", .runs = task, .args = {}, .body = supervisor::computer_status},
      {.name = "computer_account", .runs = task, .args = {ArgSpec::String("account")}, .body = supervisor::computer_account},
      {.name = "computer_reload_credential", .runs = task, .args = {}, .body = supervisor::computer_reload_credential},
      {.name = "computer_pair", .runs = task, .args = {ArgSpec::String("code")}, .body = supervisor::computer_pair},
      {.name = "computer_unpair", .runs = task, .args = {}, .body = supervisor::computer_unpair},
      {.name = "computer_add_folder", .runs = task, .args = {}, .body = supervisor::computer_add_folder},
      {.name = "computer_remove_folder", .runs = task, .args = {ArgSpec::String("path")}, .body = supervisor::computer_remove_folder},
      {.name = "computer_retry_runtime", .runs = task, .args = {}, .body = supervisor::computer_retry_runtime},
      {.name = "computer_purge", .runs = task, .args = {}, .body = supervisor::computer_purge},
      {.name = "computer_read_file",
       .runs = task,
       .args = {ArgSpec::String("path"), ArgSpec::I64("offset"), ArgSpec::I64("length")},
       .body = supervisor::computer_read_file},
      {.name = "computer_reveal", .runs = task, .args = {ArgSpec::String("path")}, .body = supervisor::computer_reveal},
      {.name = "computer_open", .runs = task, .args = {ArgSpec::String("path")}, .body = supervisor::computer_open},
      {.name = "computer_thumbnail",
       .runs = task,
       .args = {ArgSpec::String("path"), ArgSpec::U32("size")},
       .body = supervisor::computer_thumbnail},
  };
}

framework::Dispatch InvokeHandler() { return framework::Dispatch(PageCommandTable()); }

ShellServices DefaultServices() {
  return ShellServices{.start_node = supervisor::start_node,
                       .stop_node = supervisor::stop_node,
                       .start_keep_awake = start_keep_awake,
                       .load_downloads = [](framework::App& app) { return updates::load_downloads(app); },
                       .manage_updater = [](framework::App& app) { updates::manage_updater(app); },
                       .register_store_restart =
                           [](framework::App& app) { updates::register_store_restart(*updates::UpdateAppOf(app)); },
                       .start_update_thread = start_update_thread,
                       .handle_download = updates::handle_download,
                       .install_local_files = supervisor::install_local_files};
}

// ---- start-up ---------------------------------------------------------------------

namespace {

void WriteLine(std::string_view line) {
  std::string text = StrCat(line, "\n");
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

struct ContextJob {
  std::function<framework::AppContext()> build = {};
  std::optional<framework::AppContext> context = {};
  bool threw = false;
};

void* RunContextJob(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), std::string(kContextThreadName).c_str());
  try {
    job->context = job->build();
  } catch (...) {
    job->threw = true;
  }
  return nullptr;
}

// The configuration, built on a thread of its own: it is one very large
// function. The error is the line that stops start-up.
std::expected<framework::AppContext, std::string> BuildContextOnThread(std::function<framework::AppContext()> build,
                                                                       size_t stack) {
  ContextJob job{.build = std::move(build)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, RunContextJob, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return std::unexpected(
        StrCat(config::kContextThreadFailure, ": ", std::system_category().message(rc), " (os error ", rc, ")"));
  pthread_join(thread, nullptr);
  if (job.threw || !job.context) return std::unexpected(std::string(kContextPanicked));
  return std::move(*job.context);
}

}  // namespace

std::vector<framework::Facility> facilities() {
  using namespace framework;
  return {
      SingleInstanceFacility{.on_second_start = [](App& app, const SecondStart&) { show_main_window(app); }},
      DeepLinkFacility{},
      WindowStateFacility{.flags = window_state::kSize | window_state::kPosition | window_state::kMaximized},
      UpdaterFacility{},
      DialogFacility{},
      OpenerFacility{},
      NotificationFacility{},
  };
}

Status setup_app(framework::App& app, const ShellServices& services) {
  app.Manage(std::make_shared<Package>(platform::SystemPackageIdentity()));
  auto folder = AppLogDir(app);
  if (!folder) return std::unexpected(folder.error());
  if (services.install_log) {
    framework::LogSettings log{.level = framework::LogLevel::kInfo,
                               .to_stdout = true,
                               .folder = *folder,
                               .file_name = StrCat(app.context().identity.product_name, kLogExtension),
                               .max_file_bytes = kLogMaxFileBytes,
                               .rotated_files = kLogRotatedFiles};
    if (auto s = services.install_log(app, log); !s) return s;
  }
  return setup_site(app, services);
}

void on_run_event(framework::App& app, framework::RunEvent& event, const ShellServices& services) {
  using framework::RunEventKind;
  switch (event.kind) {
    case RunEventKind::kExit:
      if (services.stop_node) services.stop_node(app);
      return;
    case RunEventKind::kResized:
      if (event.window != config::kMainWindow) return;
      if (auto main = app.GetWindow(config::kMainWindow)) mark_window_state(*main);
      return;
    case RunEventKind::kCloseRequested:
      // Without a tray icon nobody could bring a hidden window back: it
      // closes, and with the last window the program ends.
      if (event.window != config::kMainWindow || !tray_active(app)) return;
      event.PreventClose();
      if (auto main = app.GetWindow(config::kMainWindow)) (void)main->Hide();
      return;
    default:
      return;
  }
}

void on_menu_event(framework::App& app, std::string_view id) {
  if (handle_tray_menu(app, id)) return;
  app.EmitTo(config::kMainWindow, kMenuEvent, framework::Json(std::string(id)));
}

framework::AppSetup app_setup(ShellServices services) {
  auto shared = std::make_shared<const ShellServices>(std::move(services));
  return framework::AppSetup{
      .commands = InvokeHandler(),
      .setup = [shared](framework::App& app) { return setup_app(app, *shared); },
      .on_run_event = [shared](framework::App& app, framework::RunEvent& event) { on_run_event(app, event, *shared); }};
}

int run_app(framework::AppBuilder& builder, RunOptions options) {
  auto report = options.report ? std::move(options.report) : WriteLine;
  auto build = options.build_context ? std::move(options.build_context) : [] { return config::BuildContext(); };
  auto context = BuildContextOnThread(std::move(build), options.context_stack);
  if (!context) {
    report(context.error());
    return kFatalExitCode;
  }
  for (auto& facility : facilities()) builder.Register(std::move(facility));
  ShellServices services = std::move(options.services);
  if (!services.install_log)
    services.install_log = [&builder](framework::App& app, const framework::LogSettings& log) {
      return builder.InstallLog(app, log);
    };
  framework::AppSetup setup = app_setup(std::move(services));
  // The builder reports a setup failure like a failed build; the setup step
  // itself says which it was.
  auto setup_error = std::make_shared<std::optional<Error>>();
  setup.setup = [inner = std::move(setup.setup), setup_error](framework::App& app) {
    auto s = inner(app);
    if (!s) *setup_error = s.error();
    return s;
  };
  auto code = builder.Run(std::move(*context), std::move(setup));
  if (code) return *code;
  report(*setup_error ? StrCat(kSetupFailed, (*setup_error)->Text()) : StrCat(kBuildFailed, code.error().Text()));
  return kFatalExitCode;
}

void Fatal(std::string_view message) {
  WriteLine(message);
  FlushLogs();
  // Other threads still run: no static destructor may run under them.
  std::_Exit(kFatalExitCode);
}

void start_update_thread(framework::App& app) {
  // The loop ends only with the process (the scheduler's sleeps end at
  // teardown); nothing ever asks it to stop.
  SpawnDetached([u = updates::UpdateAppOf(app)] { updates::update_check_loop(u, std::stop_token()); });
}

void SpawnDetached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    Fatal(kSpawnFailed);
  }
}

}  // namespace tessary::desktop::shell
