// The GTK 3 + WebKitGTK 4.1 backend of the App.
//
// GtkApp is made and run on the main thread after gtk_init; that thread is
// the UI thread from then on. Its facilities, in the order the program
// relies on them:
//   1. single instance: the lock taken before GTK started (single_instance.h);
//      each later start's command line first reaches the deep links, then
//      `on_second_start`;
//   2. deep links from command lines (deep_links.h);
//   3. window state: ".window-state.json" in the config folder, applied
//      before a window is first shown, written when a window ends and at
//      exit (window_state.h);
//   4. dialogs (GtkFileChooserNative), 5. the opener (GIO), 6. notifications
//      (libnotify), and the menus and the tray.
// One WebKitWebContext serves every window: its data and cache under the
// program's folders, its web processes sandboxed, the embedded assets on
// the local asset scheme.
//
// The loop: Start runs the setup step and the ready event; Loop turns the
// loop until the program exits (builder.h does both for the program). Exit(code), and the close of the last window, go
// exit requested → exit → clean-up (the windows' state saved, the windows
// destroyed, the core torn down) → the loop ends with the code (0 when the
// last window closed). SIGTERM, SIGINT and SIGHUP (the session ending, a
// terminal's Ctrl-C) ask for exit with 0 the same way, so the node child is
// stopped and the windows' state kept. No run event is delivered after exit.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/framework/core/app_base.h"
#include "desktop/framework/core/builder.h"
#include "desktop/framework/gtk/deep_links.h"
#include "desktop/framework/gtk/single_instance.h"
#include "desktop/framework/gtk/ui_thread.h"
#include "desktop/framework/gtk/window_state.h"

namespace tessary::desktop::framework::gtk {

class GtkWebWindow;

// The per-user folders as this process's environment names them.
XdgEnvironment XdgFromEnvironment();

struct GtkAppOptions {
  AppOptions app = {};
  // This start's command line, the program's path first.
  std::vector<std::string> argv = {};
  // Held for the program's life; nullptr runs without (tests).
  std::unique_ptr<SingleInstance> instance = {};
  // A later start of the program, after its links reached the deep links;
  // on the UI thread.
  std::function<void(App&, const InstanceMessage&)> on_second_start = {};
  // Sandboxed web processes (bubblewrap).
  bool sandbox = true;
  // Which geometry the window-state file keeps and restores (the size, the
  // position and the maximized flag; no other flag is applied), and its name
  // in the config folder. nullopt: none.
  struct WindowState {
    unsigned flags = window_state::kSize | window_state::kPosition | window_state::kMaximized;
    std::string file_name = std::string(window_state::kDefaultFileName);
  };
  std::optional<WindowState> window_state = WindowState{};
};

class GtkApp final : public AppBase {
 public:
  static Result<std::shared_ptr<GtkApp>> Create(AppContext context, AppSetup setup, GtkAppOptions options);
  ~GtkApp() override;

  // The setup step, then the ready event; an error of the setup step is
  // returned and nothing else runs (nothing the setup started is undone).
  // Once.
  Status Start();
  // Turns the loop until the program exits; the exit code.
  int Loop();
  // Turns the loop until `done` answers true (asked after every event and
  // every `poll`), the program has exited, or `timeout` has passed; whether
  // `done` answered true. For tests.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll = std::chrono::milliseconds(20));
  std::optional<int> ExitCode() const;

  std::shared_ptr<GtkWebWindow> FindGtkWindow(std::string_view label);
  const std::shared_ptr<UiThread>& ui() const { return ui_; }
  WebKitWebContext* web_context() const { return web_context_; }
  ArgvDeepLinks& argv_deep_links() { return *deep_links_; }

  // ---- App
  void RunOnUi(std::move_only_function<void()> work) override;
  bool OnUiThread() const override;
  void Exit(int code) override;
  std::shared_ptr<Window> GetWindow(std::string_view label) override;
  std::vector<std::shared_ptr<Window>> AllWindows() override;
  Result<std::shared_ptr<Window>> BuildWindow(WindowSpec spec) override;
  Menus& menus() override { return *menus_; }
  Tray& tray() override { return *tray_; }
  Notifier& notifier() override { return *notifier_; }
  Opener& opener() override { return *opener_; }
  Dialogs& dialogs() override { return *dialogs_; }
  DeepLinks& deep_links() override { return *deep_links_; }
  Scheduler& scheduler() override { return scheduler_; }

 private:
  friend class GtkWebWindow;
  GtkApp(AppContext context, AppSetup setup, GtkAppOptions options, std::shared_ptr<UiThread> ui);
  Status Init();
  // For windows, on the UI thread.
  void DeliverWindowEvent(RunEvent& event);
  void WindowEnded(GtkWebWindow& window);
  void SaveWindowState(const std::vector<std::shared_ptr<GtkWebWindow>>& windows);
  void BeginExit(std::optional<int> code);
  // Ends the windows and the core; on the UI thread.
  void Finish();

  GtkAppOptions options_;
  const std::shared_ptr<UiThread> ui_;
  SystemScheduler scheduler_;
  std::unique_ptr<Menus> menus_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<Notifier> notifier_;
  std::unique_ptr<Opener> opener_;
  std::unique_ptr<Dialogs> dialogs_;
  std::unique_ptr<ArgvDeepLinks> deep_links_;
  WebKitWebContext* web_context_ = nullptr;
  std::optional<std::filesystem::path> state_file_;
  WindowStates saved_states_;  // UI thread

  mutable std::mutex mu_;  // guards the two below
  std::vector<std::shared_ptr<GtkWebWindow>> windows_;
  std::optional<int> exit_code_;

  bool started_ = false, exiting_ = false, finished_ = false;  // UI thread
  std::vector<guint> signal_sources_;                         // UI thread
};

}  // namespace tessary::desktop::framework::gtk
