// The application as shell code sees it: one interface over the real
// backend (GTK and WebKitGTK) and the headless fake that tests drive.
//
// An App gives
//   - the application context (context());
//   - managed state by type (Manage<T> once, State<T>; see state.h);
//   - events to the page: EmitTo a window label, EmitAll to every window; the
//     payload is JSON text, or a Json / RecordJson written by the shared
//     writer; failures are dropped;
//   - the UI thread: RunOnUi queues work there from any thread (the only way
//     other threads reach a window's toolkit), OnUiThread tells where a
//     caller runs;
//   - Exit(code): exit requested, exit, clean-up, and the loop ends with code;
//   - windows: lookup by label (nullptr when none), every window, and
//     BuildWindow from a spec (on the UI thread);
//   - the facilities: menus, tray, notifier, opener, dialogs, deep links, the
//     scheduler (clock), the task pool and the blocking pool, the permission
//     authority;
//   - the per-user folders (folders.h).
// An App is always owned by a shared_ptr: a thread that outlives the loop
// holds Handle() and so never touches freed memory; after teardown the
// scheduler's sleeps answer false and the pools take no work, so such a
// thread ends without acting. Every member is thread-safe unless its comment
// says where it belongs.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/pkg/errors/errors.h"
#include "desktop/framework/core/acl.h"
#include "desktop/framework/core/context.h"
#include "desktop/framework/core/deep_links.h"
#include "desktop/framework/core/dialogs.h"
#include "desktop/framework/core/folders.h"
#include "desktop/framework/core/json.h"
#include "desktop/framework/core/menus.h"
#include "desktop/framework/core/notifier.h"
#include "desktop/framework/core/opener.h"
#include "desktop/framework/core/pool.h"
#include "desktop/framework/core/scheduler.h"
#include "desktop/framework/core/state.h"
#include "desktop/framework/core/tray.h"
#include "desktop/framework/core/window.h"

namespace tessary::desktop::framework {

class App : public std::enable_shared_from_this<App> {
 public:
  virtual ~App() = default;

  virtual const AppContext& context() const = 0;

  // ---- managed state
  virtual StateRegistry& states() = 0;
  template <class T>
  bool Manage(std::shared_ptr<T> value) {
    return states().Manage<T>(std::move(value));
  }
  template <class T>
  T& State() {
    return states().Get<T>();
  }
  template <class T>
  std::shared_ptr<T> TryState() {
    return states().TryGet<T>();
  }

  // ---- events to the page
  virtual void EmitTo(std::string_view label, std::string_view event, std::string payload_json) = 0;
  virtual void EmitAll(std::string_view event, std::string payload_json) = 0;
  void EmitTo(std::string_view label, std::string_view event, const Json& payload) {
    EmitTo(label, event, ToJsonText(payload));
  }
  void EmitTo(std::string_view label, std::string_view event, const RecordJson& payload) {
    EmitTo(label, event, ToJsonText(payload));
  }
  void EmitAll(std::string_view event, const Json& payload) { EmitAll(event, ToJsonText(payload)); }
  void EmitAll(std::string_view event, const RecordJson& payload) { EmitAll(event, ToJsonText(payload)); }

  // ---- the UI thread and the loop
  virtual void RunOnUi(std::move_only_function<void()> work) = 0;
  virtual bool OnUiThread() const = 0;
  virtual void Exit(int code) = 0;

  // ---- windows
  virtual std::shared_ptr<Window> GetWindow(std::string_view label) = 0;
  virtual std::vector<std::shared_ptr<Window>> AllWindows() = 0;
  // On the UI thread. Fails when the spec cannot be built (an invalid URL,
  // a label in use) or the toolkit refuses the window.
  virtual Result<std::shared_ptr<Window>> BuildWindow(WindowSpec spec) = 0;

  // ---- facilities
  virtual Authority& acl() = 0;
  virtual Menus& menus() = 0;
  virtual Tray& tray() = 0;
  virtual Notifier& notifier() = 0;
  virtual Opener& opener() = 0;
  virtual Dialogs& dialogs() = 0;
  virtual DeepLinks& deep_links() = 0;
  virtual Scheduler& scheduler() = 0;
  virtual WorkerPool& tasks() = 0;
  virtual WorkerPool& blocking() = 0;

  // ---- per-user folders
  virtual Result<std::filesystem::path> Folder(UserFolder folder) const = 0;

  std::shared_ptr<App> Handle() { return shared_from_this(); }
};

}  // namespace tessary::desktop::framework
