// The GTK backend's application: the web context, the facilities, the
// windows, the loop and the way out of it.
#include "desktop/framework/gtk/gtk_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "backend/pkg/errors/strcat.h"
#include "desktop/framework/core/url.h"
#include "desktop/framework/gtk/asset_scheme.h"
#include "desktop/framework/gtk/dialogs.h"
#include "desktop/framework/gtk/gtk_window.h"
#include "desktop/framework/gtk/log.h"
#include "desktop/framework/gtk/menus.h"
#include "desktop/framework/gtk/notifier.h"
#include "desktop/framework/gtk/opener.h"
#include "desktop/framework/gtk/tray.h"

namespace tessary::desktop::framework::gtk {

namespace {

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The web view's own data (storage, cookies) and cache, under the program's
// folders.
constexpr std::string_view kWebViewFolder = "webview";

}  // namespace

XdgEnvironment XdgFromEnvironment() {
  XdgEnvironment env;
  env.home = Env("HOME").value_or(g_get_home_dir() != nullptr ? g_get_home_dir() : "");
  env.config_home = Env("XDG_CONFIG_HOME");
  env.data_home = Env("XDG_DATA_HOME");
  env.cache_home = Env("XDG_CACHE_HOME");
  env.state_home = Env("XDG_STATE_HOME");
  env.runtime_dir = Env("XDG_RUNTIME_DIR");
  if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) env.downloads = d;
  return env;
}

GtkApp::GtkApp(AppContext context, AppSetup setup, GtkAppOptions options, std::shared_ptr<UiThread> ui)
    : AppBase(std::move(context), std::move(setup), options.app), options_(std::move(options)), ui_(std::move(ui)) {}

Result<std::shared_ptr<GtkApp>> GtkApp::Create(AppContext context, AppSetup setup, GtkAppOptions options) {
  auto ui = UiThread::Create();
  std::shared_ptr<GtkApp> app(new GtkApp(std::move(context), std::move(setup), std::move(options), std::move(ui)));
  if (auto s = app->Init(); !s) return Fail(s.error());
  return app;
}

Status GtkApp::Init() {
  const auto& id = context().identity;
  menus_ = std::make_unique<GtkMenus>(*this);
  tray_ = std::make_unique<GtkTray>(static_cast<GtkMenus&>(*menus_), ui_, Folder(UserFolder::kRuntime));
  notifier_ = std::make_unique<LibnotifyNotifier>(ui_, id.product_name);
  opener_ = std::make_unique<GioOpener>();
  dialogs_ = std::make_unique<GtkDialogs>(*this);
  deep_links_ = std::make_unique<ArgvDeepLinks>(DeepLinkSchemes(context()), options_.argv);

  if (options_.window_state) {
    auto config = Folder(UserFolder::kConfig);
    if (!config) return Fail(config.error());
    state_file_ = *config / options_.window_state->file_name;
    saved_states_ = ReadWindowStates(*state_file_);
  }

  auto data = Folder(UserFolder::kLocalData);
  auto cache = Folder(UserFolder::kCache);
  if (!data) return Fail(data.error());
  if (!cache) return Fail(cache.error());
  const std::string data_dir = (*data / kWebViewFolder).string(), cache_dir = (*cache / kWebViewFolder).string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_sandbox_enabled(web_context_, options_.sandbox);
  RegisterAssetScheme(web_context_, context().assets);
  g_signal_connect(web_context_, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer self) {
                     auto* app = static_cast<GtkApp*>(self);
                     WebKitWebView* view = webkit_download_get_web_view(download);
                     std::shared_ptr<GtkWebWindow> window;
                     {
                       std::lock_guard g(app->mu_);
                       for (const auto& w : app->windows_)
                         if (w->web_view() == view) window = w;
                     }
                     if (window) window->StartDownload(download);
                   }),
                   this);
  return {};
}

GtkApp::~GtkApp() {
  if (!finished_ && ui_->IsCurrent()) {
    // Never run to its exit (a test that ends early): end it quietly.
    exiting_ = true;
    Finish();
  }
  if (web_context_ != nullptr && ui_->IsCurrent()) {
    g_signal_handlers_disconnect_by_data(web_context_, this);
    g_object_unref(web_context_);
  }
}

// ---- the loop

Status GtkApp::Start() {
  ui_->Assert("GtkApp::Start");
  if (started_) return Fail(std::string("the application has started already"));
  started_ = true;
  if (auto s = RunSetup(); !s) return s;
  if (options_.instance) {
    options_.instance->Serve([this](const InstanceMessage& message) {
      if (exiting_) return;
      deep_links_->Arrive(message.argv);
      if (options_.on_second_start) options_.on_second_start(*this, message);
    });
  }
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    signal_sources_.push_back(g_unix_signal_add(sig, +[](gpointer self) -> gboolean {
      static_cast<GtkApp*>(self)->Exit(0);
      return G_SOURCE_CONTINUE;
    }, this));
  RunEvent ready{.kind = RunEventKind::kReady};
  DeliverRunEvent(ready);
  return {};
}

int GtkApp::Loop() {
  ui_->Assert("GtkApp::Loop");
  if (!finished_) gtk_main();
  return ExitCode().value_or(0);
}

bool GtkApp::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds poll) {
  ui_->Assert("GtkApp::RunUntil");
  bool timed_out = false;
  guint deadline = g_timeout_add(static_cast<guint>(timeout.count()), +[](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }, &timed_out);
  guint ticker = g_timeout_add(static_cast<guint>(poll.count()), +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
                               nullptr);
  bool met = done();
  while (!met && !timed_out && !finished_) {
    g_main_context_iteration(nullptr, TRUE);
    met = done();
  }
  g_source_remove(ticker);
  if (!timed_out) g_source_remove(deadline);
  return met;
}

std::optional<int> GtkApp::ExitCode() const {
  std::lock_guard g(mu_);
  return exit_code_;
}

void GtkApp::RunOnUi(std::move_only_function<void()> work) { ui_->Post(std::move(work)); }

bool GtkApp::OnUiThread() const { return ui_->IsCurrent(); }

void GtkApp::Exit(int code) {
  auto self = std::static_pointer_cast<GtkApp>(Handle());
  ui_->Post([self, code] { self->BeginExit(code); });
}

void GtkApp::BeginExit(std::optional<int> code) {
  if (exiting_) return;
  exiting_ = true;
  // From here no other thread waits on the loop: what is queued is dropped
  // and later work refused, so nothing can hang on a loop that is ending.
  ui_->Stop();
  RunEvent requested{.kind = RunEventKind::kExitRequested, .exit_code = code};
  DeliverRunEvent(requested);
  RunEvent exit{.kind = RunEventKind::kExit, .exit_code = code};
  DeliverRunEvent(exit);
  {
    std::lock_guard g(mu_);
    exit_code_ = code.value_or(0);
  }
  Finish();
}

void GtkApp::Finish() {
  if (finished_) return;
  std::vector<std::shared_ptr<GtkWebWindow>> windows;
  {
    std::lock_guard g(mu_);
    windows = windows_;
  }
  SaveWindowState(windows);
  static_cast<GtkDialogs&>(*dialogs_).CloseAll();
  static_cast<GtkTray&>(*tray_).Shutdown();
  for (auto& w : windows)
    if (!w->destroyed()) gtk_widget_destroy(GTK_WIDGET(w->gtk_window()));
  if (!ui_->Stopped()) ui_->Stop();
  for (guint source : std::exchange(signal_sources_, {})) g_source_remove(source);
  Teardown();
  finished_ = true;
  if (gtk_main_level() > 0) gtk_main_quit();
}

// ---- windows

std::shared_ptr<GtkWebWindow> GtkApp::FindGtkWindow(std::string_view label) {
  std::lock_guard g(mu_);
  for (const auto& w : windows_)
    if (w->Label() == label) return w;
  return nullptr;
}

std::shared_ptr<Window> GtkApp::GetWindow(std::string_view label) { return FindGtkWindow(label); }

std::vector<std::shared_ptr<Window>> GtkApp::AllWindows() {
  std::lock_guard g(mu_);
  return {windows_.begin(), windows_.end()};
}

Result<std::shared_ptr<Window>> GtkApp::BuildWindow(WindowSpec spec) {
  ui_->Assert("GtkApp::BuildWindow");
  if (exiting_) return Fail(std::string("the program is ending"));
  const WindowConfig& c = spec.config;
  if (FindGtkWindow(c.label)) return Fail(StrCat("a window labelled ", c.label, " exists already"));
  std::string url;
  if (c.url.kind == WindowUrl::Kind::kExternal) {
    auto parsed = ParseUrl(c.url.value);
    if (!parsed) return Fail(Error::Prefix(StrCat("the window ", c.label, "'s URL"), parsed.error()));
    url = Serialize(*parsed);
  } else {
    std::string_view path = c.url.value;
    while (path.starts_with('/')) path.remove_prefix(1);
    url = StrCat(kLocalAssetOrigin, "/", path);
  }
  std::optional<SavedGeometry> saved;
  if (auto it = saved_states_.find(c.label); it != saved_states_.end())
    saved = SavedGeometry{.geometry = it->second, .flags = options_.window_state->flags};
  std::string label = c.label;
  auto w = GtkWebWindow::Create(*this, std::move(spec), std::move(url), saved);
  if (!w) return Fail(w.error());
  {
    std::lock_guard g(mu_);
    windows_.push_back(*w);
  }
  static_cast<GtkMenus&>(*menus_).ShowIn(**w);
  return std::shared_ptr<Window>(*w);
}

void GtkApp::DeliverWindowEvent(RunEvent& event) {
  if (exiting_) return;
  DeliverRunEvent(event);
}

void GtkApp::WindowEnded(GtkWebWindow& window) {
  std::shared_ptr<GtkWebWindow> ended;
  bool last = false;
  {
    std::lock_guard g(mu_);
    for (auto it = windows_.begin(); it != windows_.end(); ++it)
      if (it->get() == &window) {
        ended = *it;
        windows_.erase(it);
        break;
      }
    last = windows_.empty();
  }
  if (!ended || exiting_) return;
  SaveWindowState({ended});
  if (last) {
    // The close of the last window ends the program once its handlers ran.
    auto self = std::static_pointer_cast<GtkApp>(Handle());
    ui_->Post([self] { self->BeginExit(std::nullopt); });
  }
}

void GtkApp::SaveWindowState(const std::vector<std::shared_ptr<GtkWebWindow>>& windows) {
  if (!state_file_ || windows.empty()) return;
  for (const auto& w : windows) saved_states_.insert_or_assign(w->Label(), w->Geometry());
  if (auto s = WriteWindowStates(*state_file_, saved_states_); !s)
    log::Warn(log::kFrameworkTarget, StrCat("save the window state: ", s.error().Text()));
}

}  // namespace tessary::desktop::framework::gtk
