// Start-up on the fake: run_app's configuration thread, facilities and fatal
// paths; the setup steps in their order and an error at each of them; the run
// events (close with and without a tray icon, exit, resize) and menu clicks.
#include "desktop/shell/lib.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "desktop/shell/shell_testing.h"
#include "desktop/shell/site.h"

namespace tessary::desktop::shell {
namespace {

using framework::AppBuilder;
using framework::Facility;
using framework::RunEvent;
using framework::RunEventKind;
using framework::fake::FakeApp;
using framework::fake::Op;
using testing::Shell;
using testing::ShellOptions;

// ---- run_app ------------------------------------------------------------------

// A backend over the fake: the loop runs until the program exits, while
// `user` acts on the running program.
class FakeBuilder final : public AppBuilder {
 public:
  void Register(Facility facility) override { registered.push_back(std::move(facility)); }

  Result<int> Run(framework::AppContext context, framework::AppSetup setup) override {
    if (build_failure) return Fail(*build_failure);
    app = FakeApp::Create(std::move(context), std::move(setup),
                          framework::fake::FakeOptions{.folders = {.home = "/home/u"}});
    app->Manage(std::make_shared<Package>(std::make_shared<testing::FixedPackage>(std::nullopt)));
    if (auto s = app->Start(); !s) {
      app->Shutdown();
      return std::unexpected(s.error());
    }
    if (user) user(*app);
    bool exited = app->WaitForExit();
    auto code = app->ExitCode();
    app->Shutdown();
    if (!exited || !code) return Fail("the loop did not end");
    return *code;
  }

  Status InstallLog(framework::App&, const framework::LogSettings& settings) override {
    log = settings;
    return {};
  }

  std::vector<Facility> registered;
  std::optional<std::string> build_failure;
  std::function<void(FakeApp&)> user;
  std::optional<framework::LogSettings> log;
  std::shared_ptr<FakeApp> app;
};

struct Run {
  int code = 0;
  std::vector<std::string> lines;
  int stop_node_calls = 0;
};

// run_app with the neighbours' steps that would start real processes left
// out, and its fatal lines collected.
Run RunApp(FakeBuilder& builder, RunOptions options = {},
           std::function<Status(framework::App&, std::string_view)> start_node = {}) {
  Run run;
  auto stops = std::make_shared<std::atomic<int>>(0);
  options.report = [&run](std::string_view line) { run.lines.emplace_back(line); };
  if (!options.build_context)
    options.build_context = [] { return config::BuildContext(config::Deployment{.site_origin = testing::kOrigin}); };
  // Only the node's two steps, neither starting anything: a thread or child
  // left running would outlive the test.
  options.services = ShellServices{
      .start_node = start_node ? std::move(start_node)
                               : [](framework::App&, std::string_view) -> Status { return {}; },
      .stop_node = [stops](framework::App&) { ++*stops; }};
  run.code = run_app(builder, std::move(options));
  run.stop_node_calls = stops->load();
  return run;
}

TEST(RunAppTest, RegistersTheFacilitiesInTheirOrder) {
  FakeBuilder builder;
  builder.user = [](FakeApp& app) { app.Exit(0); };
  ASSERT_EQ(RunApp(builder).code, 0);
  ASSERT_EQ(builder.registered.size(), 7u);
  // Single instance, deep links, window state, updater, dialogs, opener,
  // notifications.
  for (size_t i = 0; i < builder.registered.size(); ++i) EXPECT_EQ(builder.registered[i].index(), i);
  const auto& state = std::get<framework::WindowStateFacility>(builder.registered[2]);
  namespace ws = framework::window_state;
  EXPECT_EQ(state.flags, ws::kSize | ws::kPosition | ws::kMaximized);
  EXPECT_EQ(state.file_name, ".window-state.json");
  ASSERT_TRUE(builder.log);
  EXPECT_EQ(builder.log->level, framework::LogLevel::kInfo);
  EXPECT_TRUE(builder.log->to_stdout);
  EXPECT_EQ(builder.log->folder, "/home/u/.local/state/com.tessary.tessary/logs");
  EXPECT_EQ(builder.log->file_name, "Tessary.log");
  EXPECT_EQ(builder.log->max_file_bytes, 0x400000u);
  EXPECT_EQ(builder.log->rotated_files, 1);
}

TEST(RunAppTest, TheLoopsExitCodeEndsTheProcessAfterTheNodeStopped) {
  FakeBuilder builder;
  // No tray icon: closing the main window ends the program.
  builder.user = [](FakeApp& app) { app.FindFakeWindow("main")->UserClose(); };
  auto run = RunApp(builder);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.stop_node_calls, 1);
  EXPECT_TRUE(run.lines.empty());
}

TEST(RunAppTest, FatalPathsReportAndEndWith101) {
  {
    FakeBuilder builder;
    auto run = RunApp(builder, {},
                      [](framework::App&, std::string_view) -> Status { return Fail("node: no binary"); });
    EXPECT_EQ(run.code, kFatalExitCode);
    EXPECT_EQ(run.lines, std::vector<std::string>{"Failed to setup app: node: no binary"});
  }
  {
    FakeBuilder builder;
    builder.build_failure = "cannot open display";
    auto run = RunApp(builder);
    EXPECT_EQ(run.code, kFatalExitCode);
    EXPECT_EQ(run.lines, std::vector<std::string>{"error while building the application: cannot open display"});
  }
  {
    FakeBuilder builder;
    RunOptions options;
    options.build_context = []() -> framework::AppContext { throw std::runtime_error("boom"); };
    auto run = RunApp(builder, std::move(options));
    EXPECT_EQ(run.code, kFatalExitCode);
    EXPECT_EQ(run.lines, std::vector<std::string>{std::string(kContextPanicked)});
    EXPECT_TRUE(builder.registered.empty());
  }
  {
    FakeBuilder builder;
    RunOptions options;
    options.context_stack = size_t{1} << 50;  // more than the address space
    auto run = RunApp(builder, std::move(options));
    EXPECT_EQ(run.code, kFatalExitCode);
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_TRUE(run.lines[0].starts_with("unable to create thread with 8MiB stack: ")) << run.lines[0];
    EXPECT_TRUE(run.lines[0].ends_with(")")) << run.lines[0];
  }
}

TEST(RunAppTest, TheConfigurationIsBuiltOnAThreadWithAnEightMebibyteStack) {
  FakeBuilder builder;
  builder.user = [](FakeApp& app) { app.Exit(0); };
  size_t stack = 0;
  std::string name;
  bool on_caller = true;
  const pthread_t caller = pthread_self();
  RunOptions options;
  options.build_context = [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    on_caller = pthread_equal(caller, pthread_self()) != 0;
    return config::BuildContext(config::Deployment{.site_origin = testing::kOrigin});
  };
  ASSERT_EQ(RunApp(builder, std::move(options)).code, 0);
  EXPECT_FALSE(on_caller);
  EXPECT_GE(stack, config::kContextThreadStack);
  EXPECT_EQ(name, kContextThreadName);
}

// ---- the setup steps ----------------------------------------------------------

TEST(SetupTest, StepsRunInTheirOrder) {
  Shell shell;
  ASSERT_TRUE(shell.Start());
  EXPECT_EQ(shell.Steps(), (std::vector<std::string>{
                               "install_log",
                               "start_node https://site.example",
                               "start_keep_awake",
                               "load_downloads",
                               "manage_updater",
                               "start_update_thread",
                               "install_local_files main https://site.example/app",
                           }));
  // What the earlier steps had made when each ran.
  EXPECT_EQ(shell.SeenAt("install_log"), "- - - - 0");
  EXPECT_EQ(shell.SeenAt("start_node https://site.example"), "capability connection - - 0");
  EXPECT_EQ(shell.SeenAt("start_update_thread"), "capability connection - - 0");
  EXPECT_EQ(shell.SeenAt("install_local_files main https://site.example/app"), "capability connection links window 1");

  // The frameless main window at the site, with its two scripts.
  auto main = shell.Main();
  ASSERT_TRUE(main);
  const auto& spec = main->spec();
  EXPECT_FALSE(spec.config.decorations);
  EXPECT_EQ(spec.config.title, "Tessary");
  EXPECT_EQ(spec.config.url.value, testing::kSiteUrl);
  EXPECT_EQ(spec.init_scripts,
            (std::vector<std::string>{chrome_script(), loaded_script(*framework::ParseUrl(testing::kSiteUrl))}));
  EXPECT_EQ(main->state().url, testing::kSiteUrl);
  // The watchdog was armed once, for 2 s.
  EXPECT_TRUE(shell.app->clock().WaitForSleepers(1));
}

TEST(SetupTest, APackagedProgramRegistersTheStoreRestart) {
  Shell shell(ShellOptions{.package = "Tessary_8wekyb3d8bbwe"});
  ASSERT_TRUE(shell.Start());
  auto steps = shell.Steps();
  ASSERT_EQ(steps.size(), 8u);
  EXPECT_EQ(steps[4], "manage_updater");
  EXPECT_EQ(steps[5], "register_store_restart");
  EXPECT_EQ(steps[6], "start_update_thread");
}

TEST(SetupTest, AnErrorStopsTheSetupAndLeavesEarlierStepsRunning) {
  struct Case {
    std::string name;
    ShellOptions options;
    std::string error;
    std::vector<std::string> steps;  // those that ran
    std::string made;                // what the setup had made in the end
  };
  const std::string node = "start_node https://site.example";
  const std::string files = "install_local_files main https://site.example/app";
  std::vector<Case> cases = {
      {"log folder", ShellOptions{.folders = {}}, "", {}, "- - - - 0"},
      {"log facility",
       ShellOptions{.failing = {{"install_log", "log file: read-only"}}},
       "log file: read-only",
       {"install_log"},
       "- - - - 0"},
      {"capability",
       ShellOptions{.edit_context = [](framework::AppContext& c) { c.manifests.clear(); }},
       "",
       {"install_log"},
       "- - - - 0"},
      {"node",
       ShellOptions{.failing = {{node, "node: no binary"}}},
       "node: no binary",
       {"install_log", node},
       "capability connection - - 0"},
      {"downloads",
       ShellOptions{.failing = {{"load_downloads", "no config folder"}}},
       "no config folder",
       {"install_log", node, "start_keep_awake", "load_downloads"},
       "capability connection - - 0"},
      {"notifications",
       ShellOptions{},
       "no notification server",
       {"install_log", node, "start_keep_awake", "load_downloads", "manage_updater", "start_update_thread"},
       "capability connection links - 0"},
      {"window",
       ShellOptions{},
       "no display",
       {"install_log", node, "start_keep_awake", "load_downloads", "manage_updater", "start_update_thread"},
       "capability connection links - 0"},
      {"local files",
       ShellOptions{.failing = {{files, "local files: no listener"}}},
       "local files: no listener",
       {"install_log", node, "start_keep_awake", "load_downloads", "manage_updater", "start_update_thread", files},
       "capability connection links window 1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell(std::move(c.options));
    if (c.name == "notifications") shell.app->faults().FailNext("notifier.on_action", c.error);
    if (c.name == "window") shell.app->faults().FailNext("app.build_window", c.error);
    auto s = shell.Start();
    ASSERT_FALSE(s);
    if (!c.error.empty()) {
      EXPECT_EQ(s.error().Text(), c.error);
    }
    EXPECT_EQ(shell.Steps(), c.steps);
    EXPECT_EQ(shell.Made(), c.made);
    // Nothing was undone.
    EXPECT_EQ(shell.stop_node_calls(), 0);
    // The menu listener comes after the notification listener and before
    // the window.
    shell.app->fake_menus().Click("help:about");
    EXPECT_EQ(shell.Emitted(kMenuEvent).size(), c.name == "window" || c.name == "local files" ? 1u : 0u);
  }
}

TEST(SetupTest, AMainWindowThatDoesNotLoadTheWebsiteStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto local = [](framework::AppContext& c) {
    c.windows[0].url = framework::WindowUrl{.kind = framework::WindowUrl::Kind::kApp, .value = "offline.html"};
  };
  EXPECT_EXIT(
      {
        Shell shell(ShellOptions{.edit_context = local});
        (void)shell.Start();
      },
      ::testing::ExitedWithCode(kFatalExitCode), "the main window loads the website");
  auto none = [](framework::AppContext& c) { c.windows.clear(); };
  EXPECT_EXIT(
      {
        Shell shell(ShellOptions{.edit_context = none});
        (void)shell.Start();
      },
      ::testing::ExitedWithCode(kFatalExitCode), "the configuration declares the main window");
}

// ---- run events and menu clicks -----------------------------------------------

class RunningShell : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shell_.Start());
    main_ = shell_.Main();
    ASSERT_TRUE(main_);
  }
  void ShowTrayIcon(bool host) {
    shell_.app->OnUi(
        [&] { ASSERT_TRUE(shell_.app->tray().Create({.id = "main", .tooltip = "Tessary", .on_click = nullptr})); });
    shell_.app->fake_tray().SetHostPresent(host);
  }

  Shell shell_;
  std::shared_ptr<framework::fake::FakeWindow> main_;
};

TEST_F(RunningShell, CloseHidesTheWindowWhileTheTrayIconIsShown) {
  ShowTrayIcon(/*host=*/true);
  main_->UserClose();
  EXPECT_FALSE(main_->state().destroyed);
  EXPECT_FALSE(main_->state().visible);
  EXPECT_FALSE(shell_.app->ExitCode());
  EXPECT_EQ(shell_.stop_node_calls(), 0);
  // Shown again, the same window with the same page.
  show_main_window(*shell_.app);
  EXPECT_TRUE(main_->state().visible);
  EXPECT_EQ(main_->state().url, testing::kSiteUrl);
}

TEST_F(RunningShell, CloseEndsTheProgramWithoutATrayIconSomeoneSees) {
  // An icon that no tray host shows counts as none.
  ShowTrayIcon(/*host=*/false);
  main_->UserClose();
  ASSERT_TRUE(shell_.app->WaitForExit());
  EXPECT_TRUE(main_->state().destroyed);
  EXPECT_EQ(shell_.app->ExitCode(), 0);
  EXPECT_EQ(shell_.stop_node_calls(), 1);
}

TEST_F(RunningShell, QuitStopsTheNodeOnce) {
  shell_.app->Exit(0);
  shell_.app->Exit(0);
  EXPECT_EQ(shell_.app->ExitCode(), 0);
  EXPECT_EQ(shell_.stop_node_calls(), 1);
}

TEST_F(RunningShell, OnlyTheMainWindowsEventsAreHandled) {
  ShowTrayIcon(/*host=*/true);
  auto other = shell_.app->AddWindow("other", testing::kSiteUrl);
  other->UserClose();
  EXPECT_TRUE(other->state().destroyed);
  shell_.app->FireRunEvent(RunEvent{.kind = RunEventKind::kResized, .window = "other"});
  main_->SetMaximized(true);
  shell_.app->FireRunEvent(RunEvent{.kind = RunEventKind::kResized, .window = "main"});
  main_->SetMaximized(false);
  main_->SetFullscreen(true);
  shell_.app->FireRunEvent(RunEvent{.kind = RunEventKind::kResized, .window = "main"});
  auto evals = shell_.app->journal().Select([](const Op& op) { return op.name == "eval"; });
  ASSERT_EQ(evals.size(), 2u);
  EXPECT_EQ(evals[0].target, "main");
  EXPECT_EQ(evals[0].detail,
            "document.documentElement.toggleAttribute('data-desktop-fullscreen', false);"
            "document.documentElement.toggleAttribute('data-desktop-maximized', true);");
  EXPECT_EQ(evals[1].detail, window_state_script(true, false));
  // A window that cannot answer counts as neither.
  shell_.app->faults().FailNext("main.is_fullscreen", "gone");
  mark_window_state(*main_);
  EXPECT_EQ(shell_.app->journal().Select([](const Op& op) { return op.name == "eval"; }).back().detail,
            window_state_script(false, false));
}

TEST_F(RunningShell, MenuClicksReachThePageAndNotificationTapsShowTheWindow) {
  shell_.app->fake_menus().Click("view:reload");
  auto menu = shell_.Emitted(kMenuEvent);
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_EQ(menu[0].target, "main");
  EXPECT_EQ(menu[0].payload, R"("view:reload")");

  (void)main_->Minimize();
  (void)main_->Hide();
  shell_.app->journal().Clear();
  shell_.app->fake_notifier().Act("snooze");
  EXPECT_TRUE(shell_.app->journal().Snapshot().empty());
  shell_.app->fake_notifier().Act("tap");
  std::vector<std::string> ops;
  for (const auto& op : shell_.app->journal().Snapshot()) ops.push_back(op.target + "." + op.name);
  EXPECT_EQ(ops, (std::vector<std::string>{"main.unminimize", "main.show", "main.focus"}));
}

TEST_F(RunningShell, ShowingTheMainWindowTriesEveryStep) {
  shell_.app->faults().FailNext("main.unminimize", "no");
  shell_.app->faults().FailNext("main.show", "no");
  (void)main_->Hide();
  shell_.app->journal().Clear();
  show_main_window(*shell_.app);
  auto ops = shell_.app->journal().Snapshot();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].name, "focus");
  // Without a main window nothing happens.
  (void)main_->Destroy();
  show_main_window(*shell_.app);
}

}  // namespace
}  // namespace tessary::desktop::shell
