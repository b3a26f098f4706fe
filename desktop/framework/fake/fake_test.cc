// The headless backend and the framework's own commands on it: calls go
// through the real ACL to the framework's table, window operations from any
// thread land in order on the UI thread, close requests reach the run
// events, events reach the page's listeners, the clock moves only when told.
#include "desktop/framework/fake/fake.h"

#include <gtest/gtest.h>

#include <thread>

namespace tessary::desktop::framework::fake {
namespace {

constexpr char kPage[] = "https://site.example/app";

AppContext Context() {
  AppContext c;
  c.identity = {.product_name = "Tessary", .version = "1.0.5", .identifier = "com.tessary.tessary"};
  c.windows.push_back(WindowConfig{.label = "main", .title = "Tessary",
                                   .url = {.kind = WindowUrl::Kind::kExternal, .value = kPage}});
  c.manifests.push_back(CommandManifest(std::string(kAppManifestKey), {"ping"}, std::nullopt));
  c.manifests.push_back(CommandManifest("core:event", {"listen", "unlisten"}, std::vector<std::string>{}));
  c.manifests.push_back(CommandManifest("core:window", {"close", "destroy", "minimize", "toggle_maximize",
                                                        "start_dragging", "fly"},
                                        std::vector<std::string>{}));
  c.manifests.push_back(CommandManifest("core:webview", {"set_webview_zoom"}, std::vector<std::string>{}));
  c.manifests.push_back(CommandManifest("notification", {"notify", "request_permission", "cancel"},
                                        std::vector<std::string>{"notify", "request_permission", "cancel"}));
  return c;
}

struct Recorded {
  std::mutex mu;
  std::vector<std::pair<RunEventKind, std::string>> events;
  bool prevent_close = false;
};

class FakeAppTest : public testing::Test {
 protected:
  void SetUp() override {
    AppSetup setup;
    setup.setup = [](App& app) {
      return app.acl().AddCapability(Capability{
          .identifier = "site",
          .local = true,
          .remote_urls = {"https://site.example/*"},
          .windows = {"main"},
          .permissions = {"core:event:allow-listen", "core:event:allow-unlisten", "core:window:allow-close",
                          "core:window:allow-destroy", "core:window:allow-minimize",
                          "core:window:allow-toggle-maximize", "core:window:allow-start-dragging",
                          "core:window:allow-fly", "core:webview:allow-set-webview-zoom", "notification:default"}});
    };
    setup.on_run_event = [rec = recorded_](App&, RunEvent& e) {
      std::lock_guard g(rec->mu);
      rec->events.emplace_back(e.kind, e.window);
      if (e.kind == RunEventKind::kCloseRequested && rec->prevent_close) e.PreventClose();
    };
    app_ = FakeApp::Create(Context(), std::move(setup));
    ASSERT_TRUE(app_->Start());
    main_ = app_->AddWindow("main", kPage);
  }
  void TearDown() override { app_->Shutdown(); }

  Outcome Call(std::string command, Json args = Json::object(), std::string url = kPage) {
    return app_->Invoke("main", std::move(url), std::move(command), InvokePayload::FromJson(std::move(args)))->Wait();
  }

  std::vector<Op> WindowOps(std::string_view label) {
    return app_->journal().Select([&](const Op& op) { return op.target == label; });
  }

  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
  std::shared_ptr<FakeApp> app_;
  std::shared_ptr<FakeWindow> main_;
};

TEST_F(FakeAppTest, WindowCommandsActOnTheCallingWindow) {
  EXPECT_TRUE(Call("plugin:window|minimize"));
  EXPECT_TRUE(Call("plugin:window|toggle_maximize", {{"label", "main"}}));
  EXPECT_TRUE(main_->state().maximized);
  EXPECT_TRUE(Call("plugin:window|toggle_maximize"));
  EXPECT_FALSE(main_->state().maximized);
  EXPECT_TRUE(Call("plugin:window|start_dragging"));
  EXPECT_TRUE(Call("plugin:webview|set_webview_zoom", {{"value", 1.25}}));
  EXPECT_EQ(main_->state().zoom, 1.25);
  std::vector<std::string> names;
  for (const auto& op : WindowOps("main")) names.push_back(op.name);
  EXPECT_EQ(names, (std::vector<std::string>{"minimize", "maximize", "unmaximize", "start_dragging", "zoom"}));

  // A failing operation rejects with its text; an unknown window too; a
  // permitted framework command that our framework does not have is not found.
  app_->faults().FailNext("main.minimize", "the window manager said no");
  EXPECT_EQ(Call("plugin:window|minimize").error().text(), "the window manager said no");
  EXPECT_EQ(Call("plugin:window|minimize", {{"label", "other"}}).error().text(), "no window labelled other");
  EXPECT_EQ(Call("plugin:webview|set_webview_zoom", {{"value", "big"}}).error().text(),
            "invalid args `value` for command `plugin:webview|set_webview_zoom`: invalid type: string \"big\", "
            "expected f64");
  EXPECT_EQ(Call("plugin:window|fly").error().text(), "Command plugin:window|fly not found");
  EXPECT_EQ(Call("plugin:notification|cancel").error().text(), "Command plugin:notification|cancel not found");
  EXPECT_EQ(Call("plugin:window|minimize", Json::object(), "https://other.example/").error().text(),
            "Command plugin:window|minimize not allowed by ACL");
  EXPECT_EQ(Call("ping").error().text(), "Command ping not allowed by ACL");
}

TEST_F(FakeAppTest, CloseIsARequestTheRunEventsMayPreventDestroyIsNot) {
  recorded_->prevent_close = true;
  EXPECT_TRUE(Call("plugin:window|close"));
  EXPECT_FALSE(main_->state().destroyed);
  recorded_->prevent_close = false;
  main_->UserClose();
  EXPECT_TRUE(main_->state().destroyed);
  EXPECT_EQ(app_->GetWindow("main"), nullptr);
  ASSERT_TRUE(app_->WaitForExit());
  EXPECT_EQ(app_->ExitCode(), 0);
  EXPECT_EQ(main_->Show().error().Text(), kWindowGone);
  std::lock_guard g(recorded_->mu);
  using K = RunEventKind;
  EXPECT_EQ(recorded_->events, (std::vector<std::pair<K, std::string>>{{K::kReady, ""},
                                                                       {K::kCloseRequested, "main"},
                                                                       {K::kCloseRequested, "main"},
                                                                       {K::kDestroyed, "main"},
                                                                       {K::kExitRequested, ""},
                                                                       {K::kExit, ""}}));
}

TEST_F(FakeAppTest, EventsReachTheListenersOfTheirWindow) {
  auto id = Call("plugin:event|listen", {{"event", "desktop://menu"}});
  ASSERT_TRUE(id);
  app_->EmitTo("main", "desktop://menu", Json("file:open"));
  app_->EmitTo("main", "desktop://tray", Json("x"));  // nobody listens
  app_->EmitAll("desktop://menu", Json(nullptr));
  EXPECT_TRUE(Call("plugin:event|unlisten", {{"event", "desktop://menu"}, {"id", std::stoi(id->json_text())}}));
  app_->EmitTo("main", "desktop://menu", Json("after"));
  auto deliveries = app_->journal().Select([](const Op& op) { return op.name == "deliver"; });
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].detail, "desktop://menu " + id->json_text());
  EXPECT_EQ(deliveries[0].payload, "\"file:open\"");
  EXPECT_EQ(deliveries[1].payload, "null");
  EXPECT_EQ(app_->journal().Select([](const Op& op) { return op.name == "emit"; }).size(), 4u);
}

TEST_F(FakeAppTest, OperationsFromOtherThreadsLandOnTheUiThreadInOrder) {
  std::thread worker([&] {
    EXPECT_FALSE(app_->OnUiThread());
    EXPECT_TRUE(main_->Navigate("https://site.example/a"));
    EXPECT_TRUE(main_->Eval("1+1"));
    EXPECT_TRUE(main_->Show());
  });
  worker.join();
  auto ops = WindowOps("main");
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0], (Op{.target = "main", .name = "navigate", .detail = "https://site.example/a"}));
  EXPECT_EQ(ops[1].name, "eval");
  EXPECT_EQ(main_->Url(), "https://site.example/a");
  bool on_ui = false;
  app_->OnUi([&] { on_ui = app_->OnUiThread(); });
  EXPECT_TRUE(on_ui);
}

TEST_F(FakeAppTest, TheClockMovesOnlyWhenAdvanced) {
  std::atomic<int> woke = 0;
  std::thread sleeper([&] {
    EXPECT_TRUE(app_->clock().SleepFor(std::chrono::seconds(2)));
    ++woke;
    EXPECT_FALSE(app_->clock().SleepFor(std::chrono::hours(6)));  // ended by Stop
  });
  ASSERT_TRUE(app_->clock().WaitForSleepers(1));
  const auto before = app_->clock().Now();
  app_->clock().Advance(std::chrono::seconds(1));
  EXPECT_EQ(woke, 0);
  EXPECT_EQ(app_->clock().Sleepers(), 1u);
  app_->clock().Advance(std::chrono::seconds(1));
  ASSERT_TRUE(app_->clock().WaitForSleepers(1));  // asleep again, on the long sleep
  EXPECT_EQ(woke, 1);
  EXPECT_EQ(app_->clock().Now() - before, std::chrono::seconds(2));
  app_->clock().Stop();
  sleeper.join();
}

TEST_F(FakeAppTest, DialogsBlockUntilAnsweredAndHooksFireOnTheUiThread) {
  auto [tx, rx] = MakeOneShot<std::optional<PickedItem>>();
  std::thread task([&, tx = std::move(tx)]() mutable {
    tx.Send(app_->dialogs().PickFolder(DialogOptions{.parent = "main"}));
  });
  ASSERT_TRUE(app_->fake_dialogs().WaitForRequests(1));
  EXPECT_EQ(app_->fake_dialogs().Requests()[0].options.parent, "main");
  app_->fake_dialogs().Answer(std::optional<PickedItem>(PickedItem{.path = "/home/u/Downloads"}));
  auto picked = rx.Wait();
  task.join();
  ASSERT_TRUE(picked && *picked);
  EXPECT_EQ((*picked)->path, "/home/u/Downloads");

  WindowSpec spec{.config = *app_->context().FindWindow("main")};
  spec.config.label = "second";
  bool hook_on_ui = false;
  spec.hooks.permission = [&](Window&, PermissionKind k) {
    hook_on_ui = app_->OnUiThread();
    return k == PermissionKind::kMicrophone ? PermissionAnswer::kAllow : PermissionAnswer::kDefault;
  };
  Result<std::shared_ptr<Window>> built = std::unexpected(Error::New("not run"));
  app_->OnUi([&] { built = app_->BuildWindow(spec); });
  ASSERT_TRUE(built);
  auto second = app_->FindFakeWindow("second");
  EXPECT_EQ(second->FirePermission(PermissionKind::kMicrophone), PermissionAnswer::kAllow);
  EXPECT_TRUE(hook_on_ui);
  EXPECT_EQ(second->FireNewWindow("https://x.example/"), NewWindowAnswer::kAllow);  // no hook: the default
  app_->faults().FailNext("app.build_window", "no display");
  app_->OnUi([&] { built = app_->BuildWindow(spec); });
  EXPECT_EQ(built.error().Text(), "no display");
}

}  // namespace
}  // namespace tessary::desktop::framework::fake
