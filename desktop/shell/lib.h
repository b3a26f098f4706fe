// Start-up and the run loop, and the page command table.
//
// run_app builds the configuration on a thread with an 8 MiB stack,
// registers the facilities on the backend's builder in their order (single
// instance, deep links, window state, updater, dialogs, opener,
// notifications), hands it the command dispatch and the setup step, and runs
// the loop. When the loop is ready the setup step (setup_app) installs the
// log facility and runs the site setup. on_run_event stops the node child at
// exit, tells the page the main window's state after a resize, and hides the
// main window instead of closing it while the tray icon exists.
// on_menu_event gives tray ids to the tray and sends every other menu id to
// the page as "desktop://menu".
//
// The command table: every page command with how it runs (at once on the UI
// thread, or as a task), the page arguments it reads in order, and its body.
// A command whose body is not built yet has an entry without a body, and the
// dispatch leaves it out: the page gets "Command {name} not found", as for
// any name the dispatch does not know (desktop_gesture_files, which the
// permissions grant, has no entry at all). Bodies answer `computer_`
// commands' failures with an error object and `desktop_` commands' with a
// text; argument failures are texts for every command (dispatch.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "backend/pkg/errors/errors.h"
#include "desktop/config/config.h"
#include "desktop/framework/core/app.h"
#include "desktop/framework/core/app_base.h"
#include "desktop/framework/core/builder.h"
#include "desktop/framework/core/dispatch.h"
#include "desktop/framework/core/run_event.h"
#include "desktop/shell/services.h"

namespace tessary::desktop::shell {

// The exit code of every way start-up stops the program.
inline constexpr int kFatalExitCode = 101;
inline constexpr std::string_view kSetupFailed = "Failed to setup app: ";
inline constexpr std::string_view kBuildFailed = "error while building the application: ";
inline constexpr std::string_view kContextPanicked = "the creation of the generated configuration panicked";
inline constexpr std::string_view kContextThreadName = "build-context";
inline constexpr std::string_view kSpawnFailed = "failed to spawn thread";
inline constexpr std::string_view kMenuEvent = "desktop://menu";

// The log facility's settings.
inline constexpr uint64_t kLogMaxFileBytes = 0x400000;
inline constexpr int kLogRotatedFiles = 1;
inline constexpr std::string_view kLogExtension = ".log";

// Every entry, in the table's order, with a body where one is built.
std::vector<framework::CommandEntry> PageCommandTable();

// The dispatch the program installs: the entries that have a body.
framework::Dispatch InvokeHandler();

// The facilities, in the order run_app registers them.
std::vector<framework::Facility> facilities();

// The setup step: the package identity (unless managed already), the log
// facility in the application log folder, then the site setup. Errors are
// returned unchanged.
Status setup_app(framework::App& app, const ShellServices& services);
void on_run_event(framework::App& app, framework::RunEvent& event, const ShellServices& services);
void on_menu_event(framework::App& app, std::string_view id);

// The dispatch, setup_app and on_run_event with `services`.
framework::AppSetup app_setup(ShellServices services);

struct RunOptions {
  // Builds the application's configuration (config::BuildContext).
  std::function<framework::AppContext()> build_context = {};
  size_t context_stack = config::kContextThreadStack;
  // Where the line of a fatal start-up problem goes (standard error).
  std::function<void(std::string_view line)> report = {};
  // install_log empty: the builder's log facility.
  ShellServices services = DefaultServices();
};

// The program's start-up: answers the code the process ends with, the
// loop's own, or kFatalExitCode after reporting why start-up stopped (the
// configuration thread could not be made or its build threw; the
// application could not be built; the setup step failed: "Failed to setup
// app: " and the error's text).
int run_app(framework::AppBuilder& builder, RunOptions options = {});

// Stops the program at once: writes `message` on standard error, flushes
// the logs and ends the process with kFatalExitCode. For start-up problems
// that leave the program unusable.
[[noreturn]] void Fatal(std::string_view message);

// Runs `body` on a new detached thread; stops the program ("failed to spawn
// thread") when none can be started.
void SpawnDetached(std::function<void()> body);

// The site setup's last update step: the update thread, running the update
// loop on the managed UpdateApp for the rest of the program.
void start_update_thread(framework::App& app);

}  // namespace tessary::desktop::shell
