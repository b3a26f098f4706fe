// The portable half of every App: context, managed state, the permission
// authority, the pools, the per-user folders, events through the page's
// listeners, and the road of a call from a page (the ACL check, then the
// framework's or the program's dispatch). A backend derives from AppBase and
// adds the loop, the windows and the facilities.
//
// The road of a call (HandleInvoke, on the UI thread):
//   1. the command's manifest from its name ("plugin:window|close" →
//      core:window); the ACL check on the calling window and page URL; a
//      refusal answers "Command {name} not allowed by ACL";
//   2. framework commands go to the framework's table, the program's to its
//      dispatch; a name neither knows answers "Command {name} not found".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/framework/core/app.h"
#include "desktop/framework/core/dispatch.h"
#include "desktop/framework/core/events.h"
#include "desktop/framework/core/run_event.h"

namespace tessary::desktop::framework {

std::string NotAllowedText(std::string_view command);
std::string NotFoundText(std::string_view command);

// What the program installs before the loop runs.
struct AppSetup {
  Dispatch commands = {};  // the program's command dispatch
  // Called once on the UI thread when the loop is ready, before the ready
  // event; an error ends the program.
  std::function<Status(App&)> setup = {};
  // Every run event, on the UI thread.
  std::function<void(App&, RunEvent&)> on_run_event = {};
};

struct AppOptions {
  XdgEnvironment folders = {};
  WorkerPoolOptions tasks{.max_threads = 16};
  WorkerPoolOptions blocking{.max_threads = 64};
};

class AppBase : public App {
 public:
  const AppContext& context() const override { return context_; }
  StateRegistry& states() override { return states_; }
  Authority& acl() override { return acl_; }
  WorkerPool& tasks() override { return tasks_; }
  WorkerPool& blocking() override { return blocking_; }
  Result<std::filesystem::path> Folder(UserFolder folder) const override;

  void EmitTo(std::string_view label, std::string_view event, std::string payload_json) override;
  void EmitAll(std::string_view event, std::string payload_json) override;
  using App::EmitAll;
  using App::EmitTo;

  // A call from a page; on the UI thread.
  void HandleInvoke(Invoke call);
  EventHub& events() { return events_; }

 protected:
  AppBase(AppContext context, AppSetup setup, AppOptions options);

  // For the backend's loop, on the UI thread.
  Status RunSetup();
  void DeliverRunEvent(RunEvent& event);
  // Ends what could outlive the loop: stops the scheduler, drains the pools
  // and drops the managed state. Not from a pool's task.
  void Teardown();

 private:
  void Deliver(Window& window, std::string_view event, const std::string& payload_json);

  const AppContext context_;
  const AppOptions options_;
  AppSetup setup_;
  StateRegistry states_;
  Authority acl_;
  EventHub events_;
  const Dispatch framework_commands_;
  WorkerPool tasks_;
  WorkerPool blocking_;
};

}  // namespace tessary::desktop::framework
