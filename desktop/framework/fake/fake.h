// The headless backend: an App with every facility faked, for tests that run
// the real core and shell code without a display.
//
// FakeApp runs a UI thread of its own (a queue served by one thread), so the
// core's rules about the UI thread hold as they do in the program: calls
// from pages are delivered there, at-once commands run there, hooks, menu,
// tray, notification and deep-link callbacks fire there, and window
// operations made on other threads are carried there and waited for.
//
// What a test can do:
//   - invoke any command as any page URL in any window (Invoke), and wait for
//     its answer (PendingCall);
//   - read, in order, every window operation, emitted event and facility
//     call the program made (Journal), or wait for one to appear;
//   - fire the hooks of a window (page load, new window, download,
//     permission), run events (a user closing a window), menu and tray
//     clicks, notification actions and arriving deep links;
//   - answer file dialogs, which block their caller until answered;
//   - post page messages as a window's top frame would, and hand files to
//     a window's page as its file chooser or a drop would;
//   - make the next call of any operation fail with a text (Faults);
//   - move the manual clock (ManualScheduler) and wait for sleepers.
// Every member is thread-safe. Call Shutdown() before the last handle of the
// FakeApp goes (it stops the clock, drains the pools and ends the UI thread).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "desktop/framework/core/app_base.h"
#include "desktop/framework/core/handed_out_files.h"

namespace tessary::desktop::framework::fake {

// How long a test waits for something that must happen before it fails
// instead of hanging; never a pace.
inline constexpr std::chrono::seconds kPatience{60};

// ---- journal and faults ---------------------------------------------------------

// One thing the program did: `target` is a window label, "*" for an event
// to every window, or a facility ("app", "menus", "tray", "notifier",
// "opener", "dialogs", "deep_links").
struct Op {
  std::string target = {};
  std::string name = {};     // "navigate", "emit", "show", "set_menu", ...
  std::string detail = {};   // the URL, the event name, the script, ...
  std::string payload = {};  // an event's payload JSON
  bool operator==(const Op&) const = default;
};

class Journal {
 public:
  void Add(Op op);
  std::vector<Op> Snapshot() const;
  // The ops for which `match` holds, in order.
  std::vector<Op> Select(const std::function<bool(const Op&)>& match) const;
  // Waits until an op for which `match` holds is in the journal (kPatience at
  // most) and answers it; nullopt when none came.
  std::optional<Op> WaitFor(const std::function<bool(const Op&)>& match) const;
  void Clear();

 private:
  mutable std::mutex mu_;  // guards ops_
  mutable std::condition_variable cv_;
  std::vector<Op> ops_;
};

// Injected failures: the next calls of an operation ("main.navigate",
// "tray.create", "menus.set", "app.build_window", ...) fail with the queued
// texts, one each.
class Faults {
 public:
  void FailNext(std::string op, std::string text);
  Status Take(std::string_view op);

 private:
  std::mutex mu_;  // guards queued_
  std::map<std::string, std::deque<std::string>, std::less<>> queued_;
};

// ---- the clock --------------------------------------------------------------------

class ManualScheduler final : public Scheduler {
 public:
  TimePoint Now() const override;
  bool SleepFor(Duration d) override;
  void Stop() override;

  // Moves the time forward and returns once every sleeper whose time has
  // come has woken.
  void Advance(Duration d);
  // Waits until at least `n` threads sleep (kPatience at most); false when
  // they did not.
  bool WaitForSleepers(size_t n) const;
  size_t Sleepers() const;

 private:
  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  TimePoint now_ = TimePoint(std::chrono::hours(1));
  std::multiset<TimePoint> deadlines_;  // one a sleeper
  bool stopped_ = false;
};

class FakeApp;

// ---- windows ----------------------------------------------------------------------

class FakeWindow final : public Window {
 public:
  FakeWindow(FakeApp& app, WindowSpec spec, std::string url);

  const std::string& Label() const override { return label_; }
  Result<std::string> Url() const override;
  Status Show() override;
  Status Hide() override;
  Status SetFocus() override;
  Status Minimize() override;
  Status Unminimize() override;
  Status Maximize() override;
  Status Unmaximize() override;
  Result<bool> IsMaximized() const override;
  Result<bool> IsFullscreen() const override;
  Result<bool> IsVisible() const override;
  Status Eval(std::string_view script) override;
  Status Navigate(std::string_view url) override;
  Status StartDragging() override;
  Status SetZoom(double factor) override;
  Status Edit(EditCommand command) override;
  Status Close() override;
  Status Destroy() override;
  void Deliver(const EventDelivery& delivery) override;
  Status ListenToPage(std::string channel, PageMessageHandler handler) override;
  Status PostToPage(std::string_view channel, std::string json_text) override;
  std::optional<std::filesystem::path> HandedOutFile(const PageFile& file) const override;

  // ---- for tests
  const WindowSpec& spec() const { return spec_; }
  struct State {
    std::string url;
    bool visible = true, minimized = false, maximized = false, fullscreen = false, focused = false;
    double zoom = 1.0;
    bool destroyed = false;
  };
  State state() const;
  // What the user or the window manager does.
  void SetFullscreen(bool on);
  void SetMaximized(bool on);
  // Fires a hook on the UI thread and answers what it answered (the web
  // view's own default when the window has no such hook).
  void FirePageLoad(const PageLoad& load);
  NewWindowAnswer FireNewWindow(std::string url);
  bool FireDownload(DownloadEvent& event);
  PermissionAnswer FirePermission(PermissionKind kind);
  // The user asks the window to close (its close button).
  void UserClose();
  // The page's top frame posts `message` on `channel`, delivered on the UI
  // thread; false when nothing listens there.
  bool PostFromPage(const std::string& channel, const PageMessage& message);
  // The window hands `path` to its page (a pick of its file chooser, a
  // drop), described as the web view describes the File; the description,
  // or nothing when the path cannot be examined.
  std::optional<PageFile> HandOut(const std::filesystem::path& path);

 private:
  friend class FakeApp;
  // Runs `op` on the UI thread under the window's rules: the fault queue of
  // "{label}.{name}", a destroyed window failing, a journal entry.
  Status Act(std::string_view name, std::string detail, const std::function<void(State&)>& change);
  // The close path on the UI thread: the request (unless destroying), then
  // the end of the window.
  void CloseOnUi(bool ask);

  FakeApp& app_;
  const std::string label_;
  const WindowSpec spec_;
  mutable std::mutex mu_;  // guards state_ and listeners_
  State state_;
  std::map<std::string, PageMessageHandler, std::less<>> listeners_;
  HandedOutFiles handed_out_;
};

// ---- facilities -------------------------------------------------------------------

class FakeMenus final : public Menus {
  friend class FakeApp;
 public:
  explicit FakeMenus(FakeApp& app) : app_(app) {}
  Status SetApplicationMenu(const MenuBar& menu) override;
  void AddListener(MenuListener listener) override;

  std::optional<MenuBar> Installed() const;
  // A click on the entry `id` of any native menu, delivered on the UI thread.
  void Click(std::string id);
  // The user chooses the installed application menu's standard entry for
  // `role` in the window `label`, which carries it out on the UI thread.
  // False, doing nothing, when the menu has no such entry or shows it greyed
  // out (DescribeSystemRole), or the window does not exist.
  bool ChooseRole(SystemRole role, std::string_view label = "main");

 private:
  FakeApp& app_;
  mutable std::mutex mu_;  // guards both members
  std::optional<MenuBar> installed_;
  std::vector<MenuListener> listeners_;
};

class FakeTray final : public Tray {
  friend class FakeApp;
 public:
  explicit FakeTray(FakeApp& app) : app_(app) {}
  bool Has(std::string_view id) const override;
  bool Shown(std::string_view id) const override;
  Status Create(TrayIconSpec spec) override;
  Status SetMenu(std::string_view id, std::vector<MenuItem> menu) override;
  Status SetIcon(std::string_view id, std::optional<Icon> icon) override;
  void Remove(std::string_view id) override;

  // Whether a tray host runs (true at start).
  void SetHostPresent(bool present);
  std::optional<TrayIconSpec> IconSpec(std::string_view id) const;
  // A click on the icon, delivered on the UI thread.
  void Click(std::string_view id, TrayClick click);

 private:
  // The fault queue of "tray.{op}", the change to an existing icon, a
  // journal entry.
  Status Update(std::string_view id, std::string_view op, const std::function<void(TrayIconSpec&)>& change);

  FakeApp& app_;
  mutable std::mutex mu_;  // guards both members
  std::map<std::string, TrayIconSpec, std::less<>> icons_;
  bool host_ = true;
};

class FakeNotifier final : public Notifier {
  friend class FakeApp;
 public:
  explicit FakeNotifier(FakeApp& app) : app_(app) {}
  Status Show(const Notification& notification) override;
  Status OnAction(std::function<void(std::string_view)> listener) override;
  // The user acts on a notification, delivered on the UI thread.
  void Act(std::string action);

 private:
  FakeApp& app_;
  std::mutex mu_;  // guards listeners_
  std::vector<std::function<void(std::string_view)>> listeners_;
};

class FakeOpener final : public Opener {
 public:
  explicit FakeOpener(FakeApp& app) : app_(app) {}
  Status OpenUrl(std::string_view url) override;
  Status OpenPath(const std::filesystem::path& path) override;
  Status RevealPath(const std::filesystem::path& path) override;

 private:
  Status Record(std::string_view name, std::string detail);
  FakeApp& app_;
};

class FakeDialogs final : public Dialogs {
 public:
  explicit FakeDialogs(FakeApp& app) : app_(app) {}
  std::optional<PickedItem> PickFolder(const DialogOptions& options) override;
  std::optional<std::vector<PickedItem>> PickFiles(const DialogOptions& options) override;
  std::optional<PickedItem> SaveFile(const DialogOptions& options) override;

  struct Request {
    std::string kind;  // "folder", "files", "save"
    DialogOptions options;
  };
  // Answers for the dialogs, in order of their arrival; nullopt cancels. A
  // dialog waits until its answer is given.
  using AnswerValue = std::variant<std::optional<PickedItem>, std::optional<std::vector<PickedItem>>>;
  void Answer(AnswerValue answer);
  std::vector<Request> Requests() const;
  // Waits until `n` dialogs were shown (kPatience at most).
  bool WaitForRequests(size_t n) const;

 private:
  AnswerValue Show(std::string kind, const DialogOptions& options);
  FakeApp& app_;
  mutable std::mutex mu_;  // guards both members
  mutable std::condition_variable cv_;
  std::vector<Request> requests_;
  std::deque<AnswerValue> answers_;
};

class FakeDeepLinks final : public DeepLinks {
  friend class FakeApp;
 public:
  explicit FakeDeepLinks(FakeApp& app) : app_(app) {}
  Result<std::vector<std::string>> CurrentLinks() override;
  void OnNewLinks(DeepLinkListener listener) override;

  void SetCurrentLinks(Result<std::vector<std::string>> links);
  // Links arrive while the program runs, delivered on the UI thread.
  void Arrive(std::vector<std::string> links);

 private:
  FakeApp& app_;
  std::mutex mu_;  // guards both members
  Result<std::vector<std::string>> current_ = std::vector<std::string>{};
  std::vector<DeepLinkListener> listeners_;
};

// ---- the application --------------------------------------------------------------

// A call made by a test, and its answer once it comes.
class PendingCall {
 public:
  // The answer (kPatience at most; then a rejection saying none came).
  Outcome Wait();
  bool Answered() const;

 private:
  friend class FakeApp;
  void Set(Outcome outcome);
  mutable std::mutex mu_;  // guards outcome_
  mutable std::condition_variable cv_;
  std::optional<Outcome> outcome_;
};

struct FakeOptions {
  XdgEnvironment folders = {};
  WorkerPoolOptions tasks{.max_threads = 8, .idle = std::chrono::milliseconds(200)};
  WorkerPoolOptions blocking{.max_threads = 8, .idle = std::chrono::milliseconds(200)};
};

class FakeApp final : public AppBase {
 public:
  static std::shared_ptr<FakeApp> Create(AppContext context, AppSetup setup, FakeOptions options = {});
  ~FakeApp() override;

  // Runs the setup step on the UI thread, then the ready event.
  Status Start();
  // Calls `command` as the page at `url` in the window `window`.
  std::shared_ptr<PendingCall> Invoke(std::string window, std::string url, std::string command,
                                      InvokePayload payload = {});
  // Runs `work` on the UI thread and waits for it.
  void OnUi(std::move_only_function<void()> work);
  // Adds a window as if built from the context's record `label` at `url`.
  std::shared_ptr<FakeWindow> AddWindow(std::string_view label, std::string url);
  std::shared_ptr<FakeWindow> FindFakeWindow(std::string_view label);
  // Delivers a run event to the program's handler on the UI thread.
  void FireRunEvent(RunEvent event);
  // The code the program exited with, once it did.
  std::optional<int> ExitCode() const;
  bool WaitForExit() const;
  void Shutdown();

  Journal& journal() { return journal_; }
  Faults& faults() { return faults_; }
  ManualScheduler& clock() { return scheduler_; }
  FakeMenus& fake_menus() { return menus_; }
  FakeTray& fake_tray() { return tray_; }
  FakeNotifier& fake_notifier() { return notifier_; }
  FakeDialogs& fake_dialogs() { return dialogs_; }
  FakeDeepLinks& fake_deep_links() { return deep_links_; }

  // ---- App
  void EmitTo(std::string_view label, std::string_view event, std::string payload_json) override;
  void EmitAll(std::string_view event, std::string payload_json) override;
  using AppBase::EmitAll;
  using AppBase::EmitTo;
  void RunOnUi(std::move_only_function<void()> work) override;
  bool OnUiThread() const override;
  void Exit(int code) override;
  std::shared_ptr<Window> GetWindow(std::string_view label) override;
  std::vector<std::shared_ptr<Window>> AllWindows() override;
  Result<std::shared_ptr<Window>> BuildWindow(WindowSpec spec) override;
  Menus& menus() override { return menus_; }
  Tray& tray() override { return tray_; }
  Notifier& notifier() override { return notifier_; }
  Opener& opener() override { return opener_; }
  Dialogs& dialogs() override { return dialogs_; }
  DeepLinks& deep_links() override { return deep_links_; }
  Scheduler& scheduler() override { return scheduler_; }

 private:
  friend class FakeWindow;
  FakeApp(AppContext context, AppSetup setup, FakeOptions options);
  void UiLoop();
  // A window ended: out of the list, its destroyed event, and the exit when
  // it was the last one.
  void WindowEnded(const std::string& label);
  void DeliverRunEventOnUi(RunEvent& event) { DeliverRunEvent(event); }

  Journal journal_;
  Faults faults_;
  ManualScheduler scheduler_;
  FakeMenus menus_{*this};
  FakeTray tray_{*this};
  FakeNotifier notifier_{*this};
  FakeOpener opener_{*this};
  FakeDialogs dialogs_{*this};
  FakeDeepLinks deep_links_{*this};

  mutable std::mutex mu_;  // guards the queue, the windows, the exit code and `ui_stop_`
  mutable std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::shared_ptr<FakeWindow>> windows_;
  std::optional<int> exit_code_;
  bool ui_stop_ = false;
  bool shut_down_ = false;
  std::thread ui_;
  std::thread::id ui_id_;
};

}  // namespace tessary::desktop::framework::fake
