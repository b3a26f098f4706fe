// The GTK backend against real windows: Xvfb with openbox, WebKitGTK web
// processes, pages from a loopback server.

// g++ 12 takes the defaulted optionals inside GtkAppOptions for possibly
// uninitialised where StartApp's default argument is copied (a known false
// positive of its optimiser); nothing here reads an unset optional.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "desktop/framework/gtk/gtk_app.h"

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "backend/platform/root_testing.h"
#include "backend/testsupport/archives.h"
#include "desktop/framework/gtk/gtk_testing.h"
#include "desktop/framework/gtk/gtk_window.h"
#include "desktop/testing/display.h"
#include "desktop/testing/page_server.h"

namespace tessary::desktop::framework::gtk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using desktop::testing::PageServer;
using gtk::testing::Call;
using gtk::testing::kPatience;
using gtk::testing::WaitForPage;

constexpr std::string_view kIdentifier = "com.tessary.gtk-test";
constexpr std::string_view kOfflinePage =
    "<!doctype html><title>Offline test</title><p>offline</p>";

// The asset table's bytes, compressed once for the process.
const std::vector<uint8_t>& OfflineBrotli() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(kOfflinePage.size()));
    size_t n = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, kOfflinePage.size(),
                          reinterpret_cast<const uint8_t*>(kOfflinePage.data()), &n, out.data());
    out.resize(n);
    return out;
  }();
  return bytes;
}

std::string AssetUrl() { return std::string(kLocalAssetOrigin) + "/offline.html"; }

AppContext TestContext(const std::string& url) {
  AppContext c;
  c.identity = {.product_name = "GtkTest", .version = "1.0.0", .identifier = std::string(kIdentifier)};
  WindowConfig main;
  main.label = "main";
  main.title = "Tessary test";
  main.url = WindowUrl{.kind = WindowUrl::Kind::kExternal, .value = url};
  main.width = 1280;
  main.height = 840;
  main.min_width = 768;
  main.min_height = 560;
  main.decorations = false;
  c.windows.push_back(main);
  c.assets = AssetTable({Asset{.key = "/offline.html",
                               .brotli = std::span<const uint8_t>(OfflineBrotli()),
                               .plain_size = kOfflinePage.size()}});
  c.manifests = {
      CommandManifest(std::string(kAppManifestKey), {"echo", "fail", "refuse", "raw", "slow"}, std::nullopt),
      CommandManifest("core:event", {"listen", "unlisten"}, std::nullopt),
      CommandManifest("core:window", {"start_dragging", "internal_toggle_maximize"}, std::nullopt),
      CommandManifest("core:webview", {"set_webview_zoom"}, std::nullopt),
  };
  return c;
}

Dispatch TestCommands() {
  std::vector<CommandEntry> t;
  t.push_back({.name = "echo", .runs = Runs::kAtOnce, .args = {ArgSpec::I64("a")}, .body = [](CommandCall& c) -> Outcome {
                 return Answer::Value(Json{{"a", c.args.I64("a")}, {"url", c.url}, {"window", c.window}});
               }});
  t.push_back({.name = "fail", .runs = Runs::kAtOnce, .body = [](CommandCall&) -> Outcome {
                 return std::unexpected(Rejection::Text("no"));
               }});
  t.push_back({.name = "refuse", .runs = Runs::kAtOnce, .body = [](CommandCall&) -> Outcome {
                 return std::unexpected(Rejection::Object(Json{{"code", "denied"}, {"message", "m"}}));
               }});
  t.push_back({.name = "raw", .runs = Runs::kAtOnce, .body = [](CommandCall&) -> Outcome {
                 return Answer::Raw({1, 2, 255, 0});
               }});
  // Answered from a pool thread, carried back to the UI thread.
  t.push_back({.name = "slow", .runs = Runs::kTask, .body = [](CommandCall&) -> Outcome {
                 return Answer::Value(Json(std::hash<std::thread::id>()(std::this_thread::get_id()) != 0));
               }});
  return Dispatch(std::move(t));
}

class GtkAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto display = desktop::testing::GtkTestDisplay();
    ASSERT_TRUE(display) << display.error().Text();
    display_ = *display;
    auto site = PageServer::Start();
    ASSERT_TRUE(site) << site.error().Text();
    site_ = std::move(*site);
    auto foreign = PageServer::Start();
    ASSERT_TRUE(foreign) << foreign.error().Text();
    foreign_ = std::move(*foreign);
  }

  void TearDown() override {
    if (app_ && !app_->ExitCode()) {
      app_->Exit(0);
      app_->RunUntil([&] { return app_->ExitCode().has_value(); }, kPatience);
    }
  }

  // Starts an app whose setup grants the site and the local pages the test
  // commands and builds `main` at `path` of the site.
  void StartApp(std::string_view path, WindowHooks hooks = {}, std::vector<std::string> init_scripts = {},
                GtkAppOptions options = {}) {
    AppSetup setup{
        .commands = TestCommands(),
        .setup = [this, hooks, init_scripts, url = site_->Url(path)](App& app) -> Status {
          Capability cap{.identifier = "test",
                         .local = true,
                         .remote_urls = {site_->Origin() + "/*"},
                         .windows = {"main"},
                         .permissions = {"allow-echo", "allow-fail", "allow-refuse", "allow-raw", "allow-slow",
                                         "core:event:allow-listen", "core:event:allow-unlisten",
                                         "core:window:allow-start-dragging", "core:webview:allow-set-webview-zoom"}};
          if (auto s = app.acl().AddCapability(cap); !s) return s;
          WindowSpec spec{.config = *app.context().FindWindow("main"), .init_scripts = init_scripts, .hooks = hooks};
          spec.config.url.value = url;
          auto w = app.BuildWindow(std::move(spec));
          if (!w) return Fail(w.error());
          return {};
        },
        .on_run_event = [this](App&, RunEvent& e) {
          if (e.kind == RunEventKind::kCloseRequested && prevent_close_) {
            prevent_close_ = false;
            e.PreventClose();
          }
          events_.push_back(e);
        }};
    options.app.folders = XdgFromEnvironment();
    options.argv = {"gtk-test"};
    auto app = GtkApp::Create(TestContext(site_->Url(path)), std::move(setup), std::move(options));
    ASSERT_TRUE(app) << app.error().Text();
    app_ = *app;
    ASSERT_TRUE(app_->Start());
    main_ = app_->FindGtkWindow("main");
    ASSERT_NE(main_, nullptr);
  }

  // The site page `path` with `body`, loaded in `main` and settled.
  void Load(std::string_view path, std::string body) {
    site_->Page(std::string(path), "<!doctype html><meta charset=utf-8><body>" + body + "<script>window.__ready = true</script>");
  }

  Result<std::string> Js(std::string body) { return Call(*app_, *main_, std::move(body)); }
  // The page's answer as a value: WebKit hands objects over without their
  // key order.
  Json JsValue(std::string body) {
    auto r = Js(std::move(body));
    if (!r) return Json(r.error().Text());
    return Json::parse(*r);
  }
  void WaitFor(std::string expression) {
    auto s = WaitForPage(*app_, *main_, std::move(expression));
    ASSERT_TRUE(s) << s.error().Text();
  }
  bool Mapped() { return gtk_widget_get_mapped(GTK_WIDGET(main_->gtk_window())); }
  std::pair<int, int> Size() {
    int w = 0, h = 0;
    gtk_window_get_size(main_->gtk_window(), &w, &h);
    return {w, h};
  }
  std::vector<RunEventKind> Kinds() {
    std::vector<RunEventKind> k;
    for (const auto& e : events_) k.push_back(e.kind);
    return k;
  }
  bool Saw(RunEventKind kind) {
    for (const auto& e : events_)
      if (e.kind == kind) return true;
    return false;
  }

  const desktop::testing::TestDisplay* display_ = nullptr;
  std::unique_ptr<PageServer> site_, foreign_;
  std::shared_ptr<GtkApp> app_;
  std::shared_ptr<GtkWebWindow> main_;
  std::vector<RunEvent> events_;
  bool prevent_close_ = false;
};

TEST_F(GtkAppTest, TheWindowFollowsItsRecord) {
  Load("/", "<p>hi</p>");
  StartApp("/");
  // Shown, at its size as the window manager configured it.
  GdkRectangle frame{};
  ASSERT_TRUE(app_->RunUntil([&] {
    auto g = main_->Geometry();
    if (!Mapped() || g.width != 1280 || g.height != 840) return false;
    gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(main_->gtk_window())), &frame);
    return frame.width > 1;
  }, kPatience));
  EXPECT_FALSE(gtk_window_get_decorated(main_->gtk_window()));
  EXPECT_STREQ(gtk_window_get_title(main_->gtk_window()), "Tessary test");
  // The window manager drew no frame around it.
  EXPECT_EQ(frame.width, 1280);
  EXPECT_EQ(frame.height, 840);
  // It cannot be made smaller than its minimum.
  gtk_window_resize(main_->gtk_window(), 100, 100);
  ASSERT_TRUE(app_->RunUntil([&] { return Size() != std::pair(1280, 840); }, kPatience));
  EXPECT_EQ(Size(), std::pair(768, 560));
  EXPECT_TRUE(Saw(RunEventKind::kResized));
}

TEST_F(GtkAppTest, ScriptsRunAtDocumentStartInTheTopFrameOnly) {
  Load("/", R"(<script>window.__seen = window.__order.slice(); window.__frozen = Object.isFrozen(tessaryDesktop);
    window.__writable = (() => { try { tessaryDesktop = 1; } catch (_) {} return tessaryDesktop !== 1; })();</script>
    <iframe src="/frame"></iframe>)");
  site_->Page("/frame", "<script>parent.__frame = {order: window.__order === undefined, "
                        "bridge: window.tessaryDesktop === undefined};</script>");
  StartApp("/", {}, {"window.__order = (window.__order || []).concat(['first', typeof window.tessaryDesktop]);",
                     "window.__order.push('second');"});
  WaitFor("window.__frame");
  EXPECT_EQ(*Js("return window.__seen;"), R"(["first","object","second"])");
  EXPECT_EQ(*Js("return [window.__frozen, window.__writable];"), "[true,true]");
  EXPECT_EQ(JsValue("return window.__frame;"), Json::parse(R"({"order":true,"bridge":true})"));
}

TEST_F(GtkAppTest, CallsAreAnsweredOnceAndTheAclDecides) {
  Load("/", "");
  StartApp("/");
  WaitFor("window.__ready");
  EXPECT_EQ(JsValue("return await tessaryDesktop.invoke('echo', {a: 7});"),
            (Json{{"a", 7}, {"url", site_->Url("/")}, {"window", "main"}}));
  EXPECT_EQ(*Js("const r = await tessaryDesktop.invoke('raw'); return [r instanceof Uint8Array, Array.from(r)];"),
            "[true,[1,2,255,0]]");
  EXPECT_EQ(*Js("return await tessaryDesktop.invoke('slow');"), "true");
  const std::string rejected = "try { await tessaryDesktop.invoke(%s); return 'resolved'; } catch (e) { return e; }";
  auto reject = [&](std::string args) {
    std::string body = rejected;
    body.replace(body.find("%s"), 2, args);
    auto r = Js(body);
    return r ? *r : r.error().Text();
  };
  EXPECT_EQ(reject("'fail'"), R"("no")");
  EXPECT_EQ(Json::parse(reject("'refuse'")), Json::parse(R"({"code":"denied","message":"m"})"));
  EXPECT_EQ(reject("'echo', new Uint8Array([1, 2])"),
            R"("invalid args `a` for command `echo`: command echo expected a value for key a but the IPC call used a bytes payload")");
  EXPECT_EQ(reject("'echo', {}"), R"("invalid args `a` for command `echo`: command echo missing required key a")");
  EXPECT_EQ(reject("'nothing'"), R"("Command nothing not allowed by ACL")");

  // A page of another origin in the same window is granted nothing.
  foreign_->Page("/", "<script>window.__ready = true</script>");
  ASSERT_TRUE(main_->Navigate(foreign_->Url("/")));
  WaitFor("location.origin === '" + foreign_->Origin() + "' && window.__ready");
  EXPECT_EQ(reject("'echo', {a: 1}"), R"("Command echo not allowed by ACL")");

  // The program's own pages are covered by the capability.
  ASSERT_TRUE(main_->Navigate(AssetUrl()));
  WaitFor("document.title === 'Offline test'");
  auto local = Js("return (await tessaryDesktop.invoke('echo', {a: 1})).url;");
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_EQ(*local, "\"" + AssetUrl() + "\"");
}

TEST_F(GtkAppTest, EventsReachTheirListenersUntilTheyUnlisten) {
  Load("/", "");
  StartApp("/");
  WaitFor("window.__ready");
  ASSERT_TRUE(Js("window.__got = []; window.__un = await tessaryDesktop.listen('ping', e => __got.push(e));"
                 "await tessaryDesktop.listen('sync', e => __got.push(e)); return true;"));
  app_->EmitTo("main", "ping", std::string(R"({"n":1})"));
  WaitFor("__got.length === 1");
  EXPECT_EQ(JsValue("return __got[0];"), Json::parse(R"({"event":"ping","payload":{"n":1}})"));
  ASSERT_TRUE(Js("await __un(); return true;"));
  EXPECT_TRUE(app_->events().Listeners("main", "ping").empty());
  app_->EmitTo("main", "ping", std::string(R"({"n":2})"));
  app_->EmitAll("sync", std::string("null"));
  WaitFor("__got.length === 2");
  EXPECT_EQ(*Js("return __got.map(e => e.event);"), R"(["ping","sync"])");
  // A new document starts with no listeners.
  ASSERT_FALSE(app_->events().Listeners("main", "sync").empty());
  Load("/next", "");
  ASSERT_TRUE(main_->Navigate(site_->Url("/next")));
  WaitFor("location.pathname === '/next' && window.__ready");
  EXPECT_TRUE(app_->events().Listeners("main", "sync").empty());
}

TEST_F(GtkAppTest, LocalAssetsAreTheProgramsAlone) {
  Load("/", "");
  std::vector<std::string> started;
  WindowHooks hooks{.page_load = [&](Window&, const PageLoad& l) {
    if (l.phase == PageLoad::Phase::kStarted) started.push_back(l.url);
  }};
  StartApp("/", hooks);
  WaitFor("window.__ready");
  // A remote page can load nothing from the asset origin...
  auto loaded = Js(R"(
      const img = await new Promise(r => { const i = new Image(); i.onload = () => r('loaded'); i.onerror = () => r('refused');
                                            i.src = ')" + AssetUrl() + R"('; });
      let fetched; try { await fetch(')" + AssetUrl() + R"('); fetched = 'loaded'; } catch (_) { fetched = 'refused'; }
      return [img, fetched];)");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(*loaded, R"(["refused","refused"])");
  // ...nor go there.
  site_->Page("/after", "<script>window.__after = true</script>");
  ASSERT_TRUE(Js("location.href = '" + AssetUrl() + "'; setTimeout(() => { location.href = '/after'; }, 0); return true;"));
  WaitFor("window.__after");
  for (const auto& u : started) EXPECT_THAT(u, ::testing::Not(HasSubstr(kLocalAssetScheme))) << u;
  // The program itself may.
  ASSERT_TRUE(main_->Navigate(AssetUrl()));
  WaitFor("document.title === 'Offline test'");
}

TEST_F(GtkAppTest, PageLoadsAreSeenBeforeTheNewPageRuns) {
  Load("/", "<a href='" + foreign_->Url("/target") + "'>out</a><a id=r href='/redirect'>round</a>");
  foreign_->Page("/target", "<script>window.__target = true</script>");
  site_->Redirect("/redirect", foreign_->Url("/target"));
  struct Seen {
    PageLoad::Phase phase;
    std::string url;
    std::string shown;  // what the window showed then
  };
  std::vector<Seen> seen;
  WindowHooks hooks{.page_load = [&](Window& w, const PageLoad& l) {
    seen.push_back({l.phase, l.url, w.Url().value_or("")});
  }};
  StartApp("/", hooks);
  WaitFor("window.__ready");
  seen.clear();
  ASSERT_TRUE(Js("document.querySelector('a').click(); return true;"));
  WaitFor("window.__target");
  ASSERT_TRUE(app_->RunUntil([&] { return !seen.empty() && seen.back().phase == PageLoad::Phase::kFinished; }, kPatience));
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front().phase, PageLoad::Phase::kStarted);
  EXPECT_EQ(seen.front().url, foreign_->Url("/target"));
  EXPECT_EQ(seen.front().shown, site_->Url("/"));  // the new page has not replaced it yet
  EXPECT_EQ(seen.back().url, foreign_->Url("/target"));

  // A server redirect is a start of the page it leads to.
  ASSERT_TRUE(main_->Navigate(site_->Url("/")));
  WaitFor("window.__ready");
  seen.clear();
  ASSERT_TRUE(Js("document.getElementById('r').click(); return true;"));
  WaitFor("window.__target");
  std::vector<std::string> starts;
  for (const auto& s : seen)
    if (s.phase == PageLoad::Phase::kStarted) starts.push_back(s.url);
  EXPECT_THAT(starts, ElementsAre(site_->Url("/redirect"), foreign_->Url("/target")));
}

TEST_F(GtkAppTest, PagesOpenNoWindow) {
  Load("/", "");
  std::vector<std::string> asked;
  WindowHooks hooks{.new_window = [&](std::string_view url) {
    asked.emplace_back(url);
    return NewWindowAnswer::kDeny;
  }};
  StartApp("/", hooks);
  WaitFor("window.__ready");
  EXPECT_EQ(*Js("return window.open('/popup') === null;"), "true");
  EXPECT_THAT(asked, ElementsAre(site_->Url("/popup")));
  EXPECT_EQ(app_->AllWindows().size(), 1u);
  GList* toplevels = gtk_window_list_toplevels();
  int shown = 0;
  for (GList* t = toplevels; t != nullptr; t = t->next)
    if (gtk_widget_get_visible(GTK_WIDGET(t->data))) ++shown;
  g_list_free(toplevels);
  EXPECT_EQ(shown, 1);
}

TEST_F(GtkAppTest, PermissionRequestsReachTheHook) {
  Load("/", "");
  std::vector<PermissionKind> asked;
  WindowHooks hooks{.permission = [&](Window& w, PermissionKind kind) {
    asked.push_back(kind);
    auto url = w.Url();
    return url && url->starts_with(site_->Origin()) ? PermissionAnswer::kAllow : PermissionAnswer::kDefault;
  }};
  StartApp("/", hooks);
  WaitFor("window.__ready");
  EXPECT_EQ(*Js("return await Notification.requestPermission();"), R"("granted")");
  auto geo = Js("return await new Promise(r => navigator.geolocation.getCurrentPosition(() => r('allowed'), e => r(e.code)));");
  ASSERT_TRUE(geo) << geo.error().Text();
  // Left to WebKit, which refuses: elsewhere than the site.
  foreign_->Page("/", "<script>window.__ready = true</script>");
  ASSERT_TRUE(main_->Navigate(foreign_->Url("/")));
  WaitFor("location.origin === '" + foreign_->Origin() + "' && window.__ready");
  EXPECT_EQ(*Js("return await Notification.requestPermission();"), R"("denied")");
  EXPECT_THAT(asked, ElementsAre(PermissionKind::kNotifications, PermissionKind::kGeolocation,
                                 PermissionKind::kNotifications));
}

TEST_F(GtkAppTest, DownloadsReachTheHookAtTheirStartAndEnd) {
  tessary::platform::testing::TempTree dir;
  // A body sent as it is, a chunked one, and a coded one shorter than its
  // coding: each complete, none mistaken for a body cut short.
  struct Case {
    std::string path, body, content;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Case cases[] = {
      {"/file.txt", "hello", "hello", {}},
      {"/chunked.txt", "in chunks", "in chunks", {{"Transfer-Encoding", "chunked"}}},
      {"/coded.txt", testsupport::Gzip("hi"), "hi", {{"Content-Encoding", "gzip"}}},
  };
  std::string links;
  for (const auto& c : cases) {
    auto headers = c.headers;
    headers.emplace_back("Content-Disposition", "attachment; filename=\"" + c.path.substr(1) + "\"");
    site_->Page(c.path, c.body, "text/plain", headers);
    links += "<a href='" + c.path + "' download>get</a>";
  }
  Load("/", links);
  std::vector<std::string> seen;
  std::optional<DownloadFinished> finished;
  WindowHooks hooks{.download = [&](Window&, DownloadEvent& e) {
    if (auto* r = std::get_if<DownloadRequested>(&e)) {
      seen.push_back(r->url + " " + r->destination.filename().string());
      // Into a folder that is not there yet: it is made.
      r->destination = dir.At("new/" + r->destination.filename().string());
    } else {
      finished = std::get<DownloadFinished>(e);
    }
    return true;
  }};
  StartApp("/", hooks);
  WaitFor("window.__ready");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    finished.reset();
    ASSERT_TRUE(Js("document.querySelectorAll('a')[" + std::to_string(i) + "].click(); return true;"));
    ASSERT_TRUE(app_->RunUntil([&] { return finished.has_value(); }, kPatience)) << c.path;
    EXPECT_EQ(seen.back(), site_->Url(c.path) + " " + c.path.substr(1));
    EXPECT_TRUE(finished->success) << c.path;
    EXPECT_EQ(finished->url, site_->Url(c.path));
    ASSERT_TRUE(finished->path);
    EXPECT_EQ(finished->path->string(), dir.At("new" + c.path));
    EXPECT_EQ(dir.Read("new" + c.path), c.content);
  }
  EXPECT_EQ(seen.size(), std::size(cases));
}

TEST_F(GtkAppTest, ADownloadThatEndsBeforeItHasADestinationReachesNoHook) {
  Load("/", "");
  int events = 0;
  StartApp("/", WindowHooks{.download = [&](Window&, DownloadEvent&) {
             ++events;
             return true;
           }});
  WaitFor("window.__ready");
  // A port WebKit never connects to: it fails the download before asking
  // where it goes.
  WebKitDownload* download = webkit_web_view_download_uri(main_->web_view(), "http://127.0.0.1:1/file.txt");
  bool failed = false, ended = false;
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, gpointer p) {
                     *static_cast<bool*>(p) = true;
                   }), &failed);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer p) {
                     *static_cast<bool*>(p) = true;
                   }), &ended);
  ASSERT_TRUE(app_->RunUntil([&] { return ended; }, kPatience));
  g_object_unref(download);
  EXPECT_TRUE(failed);
  EXPECT_EQ(events, 0);
}

TEST_F(GtkAppTest, TheLastClosedWindowEndsTheProgram) {
  Load("/", "");
  StartApp("/");
  ASSERT_TRUE(app_->RunUntil([&] { return Mapped(); }, kPatience));
  ASSERT_TRUE(main_->Maximize());
  ASSERT_TRUE(app_->RunUntil([&] { return main_->IsMaximized().value_or(false); }, kPatience));
  EXPECT_TRUE(Saw(RunEventKind::kResized));

  // A close that the run events prevent leaves the window.
  prevent_close_ = true;
  events_.clear();
  ASSERT_TRUE(main_->Close());
  EXPECT_THAT(Kinds(), ElementsAre(RunEventKind::kCloseRequested));
  EXPECT_FALSE(main_->destroyed());

  // The next one ends it, and with it the program.
  events_.clear();
  ASSERT_TRUE(main_->Close());
  ASSERT_TRUE(app_->RunUntil([&] { return app_->ExitCode().has_value(); }, kPatience));
  EXPECT_EQ(*app_->ExitCode(), 0);
  EXPECT_THAT(Kinds(), ElementsAre(RunEventKind::kCloseRequested, RunEventKind::kDestroyed,
                                   RunEventKind::kExitRequested, RunEventKind::kExit));
  EXPECT_FALSE(events_[2].exit_code.has_value());
  EXPECT_EQ(main_->Show().error().Text(), kWindowGone);
}

TEST_F(GtkAppTest, ExitEndsTheLoopWithItsCode) {
  Load("/", "");
  StartApp("/");
  ASSERT_TRUE(app_->RunUntil([&] { return Mapped(); }, kPatience));
  events_.clear();
  // From another thread, as a tray's Quit would: exit requested, exit, and
  // the window ends without events of its own.
  std::thread([app = app_] { app->Exit(7); }).join();
  ASSERT_TRUE(app_->RunUntil([&] { return app_->ExitCode().has_value(); }, kPatience));
  EXPECT_EQ(*app_->ExitCode(), 7);
  EXPECT_THAT(Kinds(), ElementsAre(RunEventKind::kExitRequested, RunEventKind::kExit));
  EXPECT_EQ(events_[0].exit_code, 7);
  EXPECT_TRUE(main_->destroyed());
  Status from_thread;
  std::thread([&] { from_thread = main_->Show(); }).join();
  EXPECT_EQ(from_thread.error().Text(), kWindowGone);
}

TEST_F(GtkAppTest, WindowStateIsRestoredBeforeTheFirstShowAndSavedAtExit) {
  const std::string folder = std::string(std::getenv("XDG_CONFIG_HOME")) + "/" + std::string(kIdentifier);
  std::filesystem::create_directories(folder);
  const std::string file = folder + "/.window-state.json";
  {
    std::ofstream out(file);
    out << R"({"main":{"width":1000,"height":700,"x":40,"y":50,"prev_x":0,"prev_y":0,"maximized":false,)"
           R"("visible":false,"decorated":true,"fullscreen":true},"other":{"width":1,"height":2,"x":3,"y":4,)"
           R"("prev_x":3,"prev_y":4,"maximized":true,"visible":false,"decorated":false,"fullscreen":false}})";
  }
  Load("/", "");
  StartApp("/");
  // The geometry as the window manager reports it back.
  auto at = [&](int x, int y, uint32_t w, uint32_t h) {
    return app_->RunUntil([&] {
      auto g = main_->Geometry();
      return Mapped() && g.x == x && g.y == y && g.width == w && g.height == h;
    }, kPatience);
  };
  ASSERT_TRUE(at(40, 50, 1000, 700));
  EXPECT_FALSE(main_->IsFullscreen().value_or(true));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(main_->gtk_window())));
  // Moved, then saved at exit, the other record kept.
  gtk_window_move(main_->gtk_window(), 120, 130);
  ASSERT_TRUE(at(120, 130, 1000, 700));
  app_->Exit(0);
  ASSERT_TRUE(app_->RunUntil([&] { return app_->ExitCode().has_value(); }, kPatience));
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  auto states = ParseWindowStates(text.str());
  ASSERT_TRUE(states.contains("main"));
  EXPECT_EQ(states["main"].width, 1000u);
  EXPECT_EQ(states["main"].height, 700u);
  EXPECT_EQ(states["main"].x, 120);
  EXPECT_EQ(states["main"].y, 130);
  EXPECT_FALSE(states["main"].maximized);
  EXPECT_TRUE(states.contains("other"));
  EXPECT_THAT(text.str(), HasSubstr(R"("visible":false,"decorated":false,"fullscreen":false)"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(GtkAppTest, ASavedMaximizedWindowOpensMaximized) {
  const std::string folder = std::string(std::getenv("XDG_CONFIG_HOME")) + "/" + std::string(kIdentifier);
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/.window-state.json")
      << R"({"main":{"width":900,"height":600,"x":10,"y":10,"prev_x":10,"prev_y":10,"maximized":true,)"
         R"("visible":true,"decorated":false,"fullscreen":false}})";
  Load("/", "");
  StartApp("/");
  ASSERT_TRUE(app_->RunUntil([&] { return Mapped() && main_->IsMaximized().value_or(false); }, kPatience));
  // Restored, it comes back at its saved size.
  ASSERT_TRUE(main_->Unmaximize());
  ASSERT_TRUE(app_->RunUntil([&] { return !main_->IsMaximized().value_or(true) && Size() == std::pair(900, 600); },
                             kPatience));
}

TEST_F(GtkAppTest, TheDragRegionMovesTheWindowAndZoomApplies) {
  Load("/", "<div data-tessary-drag-region style='height:60px;background:#345'></div>"
            "<script>addEventListener('mousedown', () => { window.__pressed = true; });</script>");
  StartApp("/");
  WaitFor("window.__ready");
  ASSERT_TRUE(app_->RunUntil([&] { return Mapped(); }, kPatience));
  int x0 = 0, y0 = 0;
  gtk_window_get_position(main_->gtk_window(), &x0, &y0);
  auto run = [&](std::vector<std::string> argv) {
    auto r = display_->Run(std::move(argv));
    ASSERT_TRUE(r) << r.error().Text();
  };
  run({"xdotool", "mousemove", std::to_string(x0 + 200), std::to_string(y0 + 30), "mousedown", "1"});
  WaitFor("window.__pressed");
  int x = x0, y = y0;
  // The window follows the pointer once the window manager has the drag.
  bool moved = false;
  for (int step = 1; step <= 20 && !moved; ++step) {
    run({"xdotool", "mousemove", std::to_string(x0 + 200 + step * 10), std::to_string(y0 + 30 + step * 8)});
    moved = app_->RunUntil([&] {
      gtk_window_get_position(main_->gtk_window(), &x, &y);
      return x != x0 || y != y0;
    }, std::chrono::milliseconds(250));
  }
  run({"xdotool", "mouseup", "1"});
  EXPECT_TRUE(moved);

  ASSERT_TRUE(Js("await tessaryDesktop.invoke('set_webview_zoom', {value: 1.5}); return true;"));
  EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(main_->web_view()), 1.5);
}

}  // namespace
}  // namespace tessary::desktop::framework::gtk
