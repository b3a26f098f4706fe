// The headless backend: a UI thread of its own, windows and facilities that
// record what is done to them, and the test's levers.
#include "desktop/framework/fake/fake.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "backend/pkg/errors/strcat.h"

namespace tessary::desktop::framework::fake {

// ---- journal and faults ---------------------------------------------------------

void Journal::Add(Op op) {
  {
    std::lock_guard g(mu_);
    ops_.push_back(std::move(op));
  }
  cv_.notify_all();
}

std::vector<Op> Journal::Snapshot() const {
  std::lock_guard g(mu_);
  return ops_;
}

std::vector<Op> Journal::Select(const std::function<bool(const Op&)>& match) const {
  std::vector<Op> out;
  std::lock_guard g(mu_);
  for (const auto& op : ops_)
    if (match(op)) out.push_back(op);
  return out;
}

std::optional<Op> Journal::WaitFor(const std::function<bool(const Op&)>& match) const {
  std::unique_lock lk(mu_);
  std::optional<Op> found;
  cv_.wait_for(lk, kPatience, [&] {
    for (const auto& op : ops_)
      if (match(op)) {
        found = op;
        return true;
      }
    return false;
  });
  return found;
}

void Journal::Clear() {
  std::lock_guard g(mu_);
  ops_.clear();
}

void Faults::FailNext(std::string op, std::string text) {
  std::lock_guard g(mu_);
  queued_[std::move(op)].push_back(std::move(text));
}

Status Faults::Take(std::string_view op) {
  std::lock_guard g(mu_);
  auto it = queued_.find(op);
  if (it == queued_.end() || it->second.empty()) return {};
  std::string text = std::move(it->second.front());
  it->second.pop_front();
  return Fail(std::move(text));
}

// ---- the clock --------------------------------------------------------------------

Scheduler::TimePoint ManualScheduler::Now() const {
  std::lock_guard g(mu_);
  return now_;
}

bool ManualScheduler::SleepFor(Duration d) {
  std::unique_lock lk(mu_);
  const TimePoint deadline = now_ + d;
  auto it = deadlines_.insert(deadline);
  cv_.notify_all();
  cv_.wait(lk, [&] { return stopped_ || now_ >= deadline; });
  deadlines_.erase(it);
  cv_.notify_all();
  return !stopped_;
}

void ManualScheduler::Stop() {
  {
    std::lock_guard g(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void ManualScheduler::Advance(Duration d) {
  std::unique_lock lk(mu_);
  now_ += d;
  cv_.notify_all();
  cv_.wait(lk, [&] { return stopped_ || deadlines_.empty() || *deadlines_.begin() > now_; });
}

bool ManualScheduler::WaitForSleepers(size_t n) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, kPatience, [&] { return deadlines_.size() >= n; });
}

size_t ManualScheduler::Sleepers() const {
  std::lock_guard g(mu_);
  return deadlines_.size();
}

// ---- windows ----------------------------------------------------------------------

FakeWindow::FakeWindow(FakeApp& app, WindowSpec spec, std::string url)
    : app_(app), label_(spec.config.label), spec_(std::move(spec)) {
  state_.url = std::move(url);
  state_.visible = spec_.config.visible;
  state_.maximized = spec_.config.maximized;
  state_.fullscreen = spec_.config.fullscreen;
}

FakeWindow::State FakeWindow::state() const {
  std::lock_guard g(mu_);
  return state_;
}

Status FakeWindow::Act(std::string_view name, std::string detail, const std::function<void(State&)>& change) {
  if (!app_.OnUiThread()) {
    // Stays the answer when the loop has already ended.
    Status result = Fail(std::string(kWindowGone));
    app_.OnUi([&] { result = Act(name, std::move(detail), change); });
    return result;
  }
  {
    std::lock_guard g(mu_);
    if (state_.destroyed) return Fail(std::string(kWindowGone));
  }
  if (auto s = app_.faults().Take(StrCat(label_, '.', name)); !s) return s;
  {
    std::lock_guard g(mu_);
    change(state_);
  }
  app_.journal().Add(Op{.target = label_, .name = std::string(name), .detail = std::move(detail)});
  return {};
}

namespace {
template <class T>
Result<T> Query(const FakeWindow::State& s, Faults& faults, std::string_view op, T value) {
  if (s.destroyed) return Fail(std::string(kWindowGone));
  if (auto f = faults.Take(op); !f) return std::unexpected(f.error());
  return value;
}
}  // namespace

Result<std::string> FakeWindow::Url() const {
  auto s = state();
  return Query(s, app_.faults(), StrCat(label_, ".url"), s.url);
}
Result<bool> FakeWindow::IsMaximized() const {
  auto s = state();
  return Query(s, app_.faults(), StrCat(label_, ".is_maximized"), s.maximized);
}
Result<bool> FakeWindow::IsFullscreen() const {
  auto s = state();
  return Query(s, app_.faults(), StrCat(label_, ".is_fullscreen"), s.fullscreen);
}
Result<bool> FakeWindow::IsVisible() const {
  auto s = state();
  return Query(s, app_.faults(), StrCat(label_, ".is_visible"), s.visible);
}

Status FakeWindow::Show() { return Act("show", "", [](State& s) { s.visible = true; }); }
Status FakeWindow::Hide() { return Act("hide", "", [](State& s) { s.visible = false; }); }
Status FakeWindow::SetFocus() { return Act("focus", "", [](State& s) { s.focused = true; }); }
Status FakeWindow::Minimize() { return Act("minimize", "", [](State& s) { s.minimized = true; }); }
Status FakeWindow::Unminimize() { return Act("unminimize", "", [](State& s) { s.minimized = false; }); }
Status FakeWindow::Maximize() { return Act("maximize", "", [](State& s) { s.maximized = true; }); }
Status FakeWindow::Unmaximize() { return Act("unmaximize", "", [](State& s) { s.maximized = false; }); }
Status FakeWindow::Eval(std::string_view script) { return Act("eval", std::string(script), [](State&) {}); }
Status FakeWindow::Navigate(std::string_view url) {
  return Act("navigate", std::string(url), [u = std::string(url)](State& s) { s.url = u; });
}
Status FakeWindow::StartDragging() { return Act("start_dragging", "", [](State&) {}); }
Status FakeWindow::SetZoom(double factor) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", factor);
  return Act("zoom", text, [factor](State& s) { s.zoom = factor; });
}

Status FakeWindow::Edit(EditCommand command) {
  constexpr std::string_view kNames[] = {"undo", "redo", "cut", "copy", "paste", "selectAll"};
  return Act("edit", std::string(kNames[static_cast<size_t>(command)]), [](State&) {});
}

Status FakeWindow::Close() {
  auto s = Act("close", "", [](State&) {});
  if (s) app_.OnUi([&] { CloseOnUi(/*ask=*/true); });
  return s;
}

Status FakeWindow::Destroy() {
  auto s = Act("destroy", "", [](State&) {});
  if (s) app_.OnUi([&] { CloseOnUi(/*ask=*/false); });
  return s;
}

void FakeWindow::UserClose() {
  app_.OnUi([&] { CloseOnUi(/*ask=*/true); });
}

void FakeWindow::CloseOnUi(bool ask) {
  {
    std::lock_guard g(mu_);
    if (state_.destroyed) return;
  }
  if (ask) {
    RunEvent request{.kind = RunEventKind::kCloseRequested, .window = label_};
    app_.DeliverRunEventOnUi(request);
    if (request.close_prevented) return;
  }
  {
    std::lock_guard g(mu_);
    state_.destroyed = true;
    state_.visible = false;
  }
  app_.WindowEnded(label_);
}

void FakeWindow::Deliver(const EventDelivery& d) {
  std::string ids;
  for (auto id : d.listeners) ids += StrCat(ids.empty() ? "" : ",", id);
  app_.journal().Add(Op{.target = label_, .name = "deliver", .detail = StrCat(d.event, ' ', ids), .payload = d.payload_json});
}

Status FakeWindow::ListenToPage(std::string channel, PageMessageHandler handler) {
  std::string name = channel;
  return Act("listen", std::move(name), [&](State&) { listeners_[std::move(channel)] = std::move(handler); });
}

Status FakeWindow::PostToPage(std::string_view channel, std::string json_text) {
  {
    std::lock_guard g(mu_);
    if (state_.destroyed) return Fail(std::string(kWindowGone));
  }
  if (auto s = app_.faults().Take(StrCat(label_, ".post_message")); !s) return s;
  app_.journal().Add(
      Op{.target = label_, .name = "post_message", .detail = std::string(channel), .payload = std::move(json_text)});
  return {};
}

std::optional<std::filesystem::path> FakeWindow::HandedOutFile(const PageFile& file) const {
  return handed_out_.Find(file);
}

bool FakeWindow::PostFromPage(const std::string& channel, const PageMessage& message) {
  bool heard = false;
  app_.OnUi([&] {
    PageMessageHandler handler;
    {
      std::lock_guard g(mu_);
      auto it = listeners_.find(channel);
      if (it == listeners_.end() || state_.destroyed) return;
      handler = it->second;
    }
    heard = true;
    handler(*this, message);
  });
  return heard;
}

std::optional<PageFile> FakeWindow::HandOut(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  PageFile key{.name = path.filename().string(),
               .size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size),
               .modified_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000};
  handed_out_.Add(path, key, S_ISDIR(st.st_mode));
  return key;
}

void FakeWindow::SetFullscreen(bool on) {
  std::lock_guard g(mu_);
  state_.fullscreen = on;
}

void FakeWindow::SetMaximized(bool on) {
  std::lock_guard g(mu_);
  state_.maximized = on;
}

void FakeWindow::FirePageLoad(const PageLoad& load) {
  if (load.phase == PageLoad::Phase::kStarted) {
    std::lock_guard g(mu_);
    state_.url = load.url;
  }
  app_.OnUi([&] {
    if (spec_.hooks.page_load) spec_.hooks.page_load(*this, load);
  });
}

NewWindowAnswer FakeWindow::FireNewWindow(std::string url) {
  NewWindowAnswer answer = NewWindowAnswer::kAllow;
  app_.OnUi([&] {
    if (spec_.hooks.new_window) answer = spec_.hooks.new_window(url);
  });
  return answer;
}

bool FakeWindow::FireDownload(DownloadEvent& event) {
  bool proceed = true;
  app_.OnUi([&] {
    if (spec_.hooks.download) proceed = spec_.hooks.download(*this, event);
  });
  return proceed;
}

PermissionAnswer FakeWindow::FirePermission(PermissionKind kind) {
  PermissionAnswer answer = PermissionAnswer::kDefault;
  app_.OnUi([&] {
    if (spec_.hooks.permission) answer = spec_.hooks.permission(*this, kind);
  });
  return answer;
}

// ---- facilities -------------------------------------------------------------------

Status FakeMenus::SetApplicationMenu(const MenuBar& menu) {
  if (auto s = app_.faults().Take("menus.set"); !s) return s;
  {
    std::lock_guard g(mu_);
    installed_ = menu;
  }
  app_.journal().Add(Op{.target = "menus", .name = "set_menu", .detail = StrCat(menu.submenus.size())});
  return {};
}

void FakeMenus::AddListener(MenuListener listener) {
  std::lock_guard g(mu_);
  listeners_.push_back(std::move(listener));
}

std::optional<MenuBar> FakeMenus::Installed() const {
  std::lock_guard g(mu_);
  return installed_;
}

void FakeMenus::Click(std::string id) {
  std::vector<MenuListener> listeners;
  {
    std::lock_guard g(mu_);
    listeners = listeners_;
  }
  app_.OnUi([&] {
    for (auto& l : listeners) l(id);
  });
}

bool FakeMenus::ChooseRole(SystemRole role, std::string_view label) {
  bool shown = false;
  {
    std::lock_guard g(mu_);
    if (installed_)
      for (const auto& submenu : installed_->submenus)
        for (const auto& item : submenu.items) shown |= item.kind == MenuItem::Kind::kSystem && item.role == role;
  }
  auto window = app_.GetWindow(label);
  if (!shown || !window || !DescribeSystemRole(role).enabled) return false;
  app_.journal().Add(Op{.target = "menus", .name = "choose_role",
                        .detail = std::string(kSystemRoleNames[static_cast<size_t>(role)])});
  app_.OnUi([&] { PerformSystemRole(app_, *window, role); });
  return true;
}

bool FakeTray::Has(std::string_view id) const {
  std::lock_guard g(mu_);
  return icons_.contains(id);
}

bool FakeTray::Shown(std::string_view id) const {
  std::lock_guard g(mu_);
  return host_ && icons_.contains(id);
}

Status FakeTray::Create(TrayIconSpec spec) {
  if (auto s = app_.faults().Take("tray.create"); !s) return s;
  std::string id = spec.id;
  {
    std::lock_guard g(mu_);
    icons_.insert_or_assign(id, std::move(spec));
  }
  app_.journal().Add(Op{.target = "tray", .name = "create", .detail = id});
  return {};
}

Status FakeTray::Update(std::string_view id, std::string_view op, const std::function<void(TrayIconSpec&)>& change) {
  if (auto s = app_.faults().Take(StrCat("tray.", op)); !s) return s;
  {
    std::lock_guard g(mu_);
    auto it = icons_.find(id);
    if (it == icons_.end()) return Fail(StrCat("no tray icon ", id));
    change(it->second);
  }
  app_.journal().Add(Op{.target = "tray", .name = std::string(op), .detail = std::string(id)});
  return {};
}

Status FakeTray::SetMenu(std::string_view id, std::vector<MenuItem> menu) {
  return Update(id, "set_menu", [&](TrayIconSpec& s) { s.menu = std::move(menu); });
}

Status FakeTray::SetIcon(std::string_view id, std::optional<framework::Icon> icon) {
  return Update(id, "set_icon", [&](TrayIconSpec& s) { s.icon = std::move(icon); });
}

void FakeTray::Remove(std::string_view id) {
  size_t erased;
  {
    std::lock_guard g(mu_);
    auto it = icons_.find(id);
    erased = it == icons_.end() ? 0 : 1;
    if (erased) icons_.erase(it);
  }
  if (erased) app_.journal().Add(Op{.target = "tray", .name = "remove", .detail = std::string(id)});
}

void FakeTray::SetHostPresent(bool present) {
  std::lock_guard g(mu_);
  host_ = present;
}

std::optional<TrayIconSpec> FakeTray::IconSpec(std::string_view id) const {
  std::lock_guard g(mu_);
  auto it = icons_.find(id);
  if (it == icons_.end()) return std::nullopt;
  return it->second;
}

void FakeTray::Click(std::string_view id, TrayClick click) {
  std::function<void(TrayClick)> handler;
  {
    std::lock_guard g(mu_);
    auto it = icons_.find(id);
    if (it != icons_.end()) handler = it->second.on_click;
  }
  app_.OnUi([&] {
    if (handler) handler(click);
  });
}

Status FakeNotifier::Show(const Notification& n) {
  if (auto s = app_.faults().Take("notifier.show"); !s) return s;
  app_.journal().Add(Op{.target = "notifier", .name = "show", .detail = n.title, .payload = n.body});
  return {};
}

Status FakeNotifier::OnAction(std::function<void(std::string_view)> listener) {
  if (auto s = app_.faults().Take("notifier.on_action"); !s) return s;
  std::lock_guard g(mu_);
  listeners_.push_back(std::move(listener));
  return {};
}

void FakeNotifier::Act(std::string action) {
  std::vector<std::function<void(std::string_view)>> listeners;
  {
    std::lock_guard g(mu_);
    listeners = listeners_;
  }
  app_.OnUi([&] {
    for (auto& l : listeners) l(action);
  });
}

Status FakeOpener::Record(std::string_view name, std::string detail) {
  if (auto s = app_.faults().Take(StrCat("opener.", name)); !s) return s;
  app_.journal().Add(Op{.target = "opener", .name = std::string(name), .detail = std::move(detail)});
  return {};
}

Status FakeOpener::OpenUrl(std::string_view url) { return Record("open_url", std::string(url)); }
Status FakeOpener::OpenPath(const std::filesystem::path& p) { return Record("open_path", p.string()); }
Status FakeOpener::RevealPath(const std::filesystem::path& p) { return Record("reveal_path", p.string()); }

FakeDialogs::AnswerValue FakeDialogs::Show(std::string kind, const DialogOptions& options) {
  if (app_.OnUiThread()) {
    std::fputs("a file dialog was called on the UI thread, which must show it\n", stderr);
    std::abort();
  }
  app_.journal().Add(Op{.target = "dialogs", .name = kind, .detail = options.parent});
  std::unique_lock lk(mu_);
  requests_.push_back(Request{.kind = std::move(kind), .options = options});
  cv_.notify_all();
  if (!cv_.wait_for(lk, kPatience, [&] { return !answers_.empty(); })) return std::optional<PickedItem>();
  AnswerValue a = std::move(answers_.front());
  answers_.pop_front();
  return a;
}

std::optional<PickedItem> FakeDialogs::PickFolder(const DialogOptions& options) {
  auto a = Show("folder", options);
  auto* v = std::get_if<std::optional<PickedItem>>(&a);
  return v ? *v : std::nullopt;
}

std::optional<std::vector<PickedItem>> FakeDialogs::PickFiles(const DialogOptions& options) {
  auto a = Show("files", options);
  auto* v = std::get_if<std::optional<std::vector<PickedItem>>>(&a);
  return v ? *v : std::nullopt;
}

std::optional<PickedItem> FakeDialogs::SaveFile(const DialogOptions& options) {
  auto a = Show("save", options);
  auto* v = std::get_if<std::optional<PickedItem>>(&a);
  return v ? *v : std::nullopt;
}

void FakeDialogs::Answer(AnswerValue answer) {
  {
    std::lock_guard g(mu_);
    answers_.push_back(std::move(answer));
  }
  cv_.notify_all();
}

std::vector<FakeDialogs::Request> FakeDialogs::Requests() const {
  std::lock_guard g(mu_);
  return requests_;
}

bool FakeDialogs::WaitForRequests(size_t n) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, kPatience, [&] { return requests_.size() >= n; });
}

Result<std::vector<std::string>> FakeDeepLinks::CurrentLinks() {
  if (auto s = app_.faults().Take("deep_links.current"); !s) return std::unexpected(s.error());
  std::lock_guard g(mu_);
  return current_;
}

void FakeDeepLinks::OnNewLinks(DeepLinkListener listener) {
  std::lock_guard g(mu_);
  listeners_.push_back(std::move(listener));
}

void FakeDeepLinks::SetCurrentLinks(Result<std::vector<std::string>> links) {
  std::lock_guard g(mu_);
  current_ = std::move(links);
}

void FakeDeepLinks::Arrive(std::vector<std::string> links) {
  std::vector<DeepLinkListener> listeners;
  {
    std::lock_guard g(mu_);
    listeners = listeners_;
  }
  app_.OnUi([&] {
    for (auto& l : listeners) l(links);
  });
}

// ---- the application --------------------------------------------------------------

Outcome PendingCall::Wait() {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, kPatience, [&] { return outcome_.has_value(); }))
    return std::unexpected(Rejection::Text("the call was not answered"));
  return *outcome_;
}

bool PendingCall::Answered() const {
  std::lock_guard g(mu_);
  return outcome_.has_value();
}

void PendingCall::Set(Outcome outcome) {
  {
    std::lock_guard g(mu_);
    outcome_ = std::move(outcome);
  }
  cv_.notify_all();
}

std::shared_ptr<FakeApp> FakeApp::Create(AppContext context, AppSetup setup, FakeOptions options) {
  return std::shared_ptr<FakeApp>(new FakeApp(std::move(context), std::move(setup), std::move(options)));
}

FakeApp::FakeApp(AppContext context, AppSetup setup, FakeOptions options)
    : AppBase(std::move(context), std::move(setup),
              AppOptions{.folders = std::move(options.folders), .tasks = options.tasks, .blocking = options.blocking}) {
  ui_ = std::thread([this] { UiLoop(); });
  ui_id_ = ui_.get_id();
}

FakeApp::~FakeApp() { Shutdown(); }

void FakeApp::UiLoop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return ui_stop_ || !queue_.empty(); });
    if (queue_.empty()) break;
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    work();
    work = nullptr;
    lk.lock();
  }
}

void FakeApp::RunOnUi(std::move_only_function<void()> work) {
  {
    std::lock_guard g(mu_);
    if (ui_stop_) return;  // the loop has ended; the work is dropped
    queue_.push_back(std::move(work));
  }
  cv_.notify_all();
}

bool FakeApp::OnUiThread() const { return std::this_thread::get_id() == ui_id_; }

void FakeApp::OnUi(std::move_only_function<void()> work) {
  if (OnUiThread()) {
    work();
    return;
  }
  auto [tx, rx] = MakeOneShot<bool>();
  RunOnUi([work = std::move(work), tx = std::move(tx)]() mutable {
    work();
    tx.Send(true);
  });
  rx.Wait();
}

Status FakeApp::Start() {
  Status result;
  OnUi([&] {
    result = RunSetup();
    if (!result) return;
    RunEvent ready{.kind = RunEventKind::kReady};
    DeliverRunEvent(ready);
  });
  return result;
}

std::shared_ptr<PendingCall> FakeApp::Invoke(std::string window, std::string url, std::string command,
                                             InvokePayload payload) {
  auto pending = std::make_shared<PendingCall>();
  framework::Invoke call{
      .request = InvokeRequest{.command = std::move(command), .payload = std::move(payload), .window = std::move(window),
                               .url = std::move(url)},
      .resolver = Resolver([pending](Outcome o) { pending->Set(std::move(o)); })};
  RunOnUi([this, call = std::move(call)]() mutable { HandleInvoke(std::move(call)); });
  return pending;
}

void FakeApp::FireRunEvent(RunEvent event) {
  OnUi([&] { DeliverRunEvent(event); });
}

void FakeApp::EmitTo(std::string_view label, std::string_view event, std::string payload_json) {
  journal_.Add(Op{.target = std::string(label), .name = "emit", .detail = std::string(event), .payload = payload_json});
  AppBase::EmitTo(label, event, std::move(payload_json));
}

void FakeApp::EmitAll(std::string_view event, std::string payload_json) {
  journal_.Add(Op{.target = "*", .name = "emit", .detail = std::string(event), .payload = payload_json});
  AppBase::EmitAll(event, std::move(payload_json));
}

void FakeApp::Exit(int code) {
  OnUi([&] {
    {
      std::lock_guard g(mu_);
      if (exit_code_) return;
    }
    journal_.Add(Op{.target = "app", .name = "exit", .detail = StrCat(code)});
    RunEvent requested{.kind = RunEventKind::kExitRequested, .exit_code = code};
    DeliverRunEvent(requested);
    RunEvent exit{.kind = RunEventKind::kExit, .exit_code = code};
    DeliverRunEvent(exit);
    {
      std::lock_guard g(mu_);
      exit_code_ = code;
    }
    cv_.notify_all();
  });
}

std::optional<int> FakeApp::ExitCode() const {
  std::lock_guard g(mu_);
  return exit_code_;
}

bool FakeApp::WaitForExit() const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, kPatience, [&] { return exit_code_.has_value(); });
}

std::shared_ptr<Window> FakeApp::GetWindow(std::string_view label) { return FindFakeWindow(label); }

std::shared_ptr<FakeWindow> FakeApp::FindFakeWindow(std::string_view label) {
  std::lock_guard g(mu_);
  for (const auto& w : windows_)
    if (w->Label() == label) return w;
  return nullptr;
}

std::vector<std::shared_ptr<Window>> FakeApp::AllWindows() {
  std::lock_guard g(mu_);
  return {windows_.begin(), windows_.end()};
}

Result<std::shared_ptr<Window>> FakeApp::BuildWindow(WindowSpec spec) {
  if (auto s = faults_.Take("app.build_window"); !s) return std::unexpected(s.error());
  if (FindFakeWindow(spec.config.label)) return Fail(StrCat("a window labelled ", spec.config.label, " exists"));
  std::string url = spec.config.url.kind == WindowUrl::Kind::kExternal
                        ? spec.config.url.value
                        : StrCat(kLocalAssetOrigin, '/', spec.config.url.value);
  std::string label = spec.config.label;
  auto w = std::make_shared<FakeWindow>(*this, std::move(spec), url);
  {
    std::lock_guard g(mu_);
    windows_.push_back(w);
  }
  journal_.Add(Op{.target = "app", .name = "build_window", .detail = label, .payload = url});
  return w;
}

std::shared_ptr<FakeWindow> FakeApp::AddWindow(std::string_view label, std::string url) {
  WindowSpec spec;
  if (const WindowConfig* c = context().FindWindow(label)) spec.config = *c;
  spec.config.label = std::string(label);
  auto w = std::make_shared<FakeWindow>(*this, std::move(spec), std::move(url));
  std::lock_guard g(mu_);
  windows_.push_back(w);
  return w;
}

void FakeApp::WindowEnded(const std::string& label) {
  std::shared_ptr<FakeWindow> ended;
  bool last;
  {
    std::lock_guard g(mu_);
    for (auto it = windows_.begin(); it != windows_.end(); ++it)
      if ((*it)->Label() == label) {
        ended = *it;
        windows_.erase(it);
        break;
      }
    last = windows_.empty();
  }
  RunEvent destroyed{.kind = RunEventKind::kDestroyed, .window = label};
  DeliverRunEvent(destroyed);
  if (last) Exit(0);
}

void FakeApp::Shutdown() {
  {
    std::lock_guard g(mu_);
    if (shut_down_) return;
    shut_down_ = true;
  }
  Teardown();
  {
    std::lock_guard g(mu_);
    ui_stop_ = true;
  }
  cv_.notify_all();
  if (OnUiThread()) ui_.detach();
  else if (ui_.joinable()) ui_.join();
  // Hooks and listeners may hold handles of the App; dropping them here ends
  // the cycles.
  std::vector<std::shared_ptr<FakeWindow>> windows;
  {
    std::lock_guard g(mu_);
    windows.swap(windows_);
  }
  std::vector<MenuListener> menu_listeners;
  std::map<std::string, TrayIconSpec, std::less<>> icons;
  std::vector<std::function<void(std::string_view)>> actions;
  std::vector<DeepLinkListener> links;
  {
    std::lock_guard g(menus_.mu_);
    menu_listeners.swap(menus_.listeners_);
  }
  {
    std::lock_guard g(tray_.mu_);
    icons.swap(tray_.icons_);
  }
  {
    std::lock_guard g(notifier_.mu_);
    actions.swap(notifier_.listeners_);
  }
  {
    std::lock_guard g(deep_links_.mu_);
    links.swap(deep_links_.listeners_);
  }
}

}  // namespace tessary::desktop::framework::fake
