// Start at login: the unpackaged store and the packaged startup task.
#include "desktop/shell/autostart.h"

#include "desktop/shell/package.h"

namespace tessary::desktop::shell {

using platform::StartupTaskState;

namespace {

AutostartSystem& System(framework::App& app) {
  // The first use manages the defaults, unless a test managed its own.
  if (!app.TryState<AutostartSystem>()) app.Manage(std::make_shared<AutostartSystem>());
  return app.State<AutostartSystem>();
}

bool Packaged(framework::App& app) { return PackageFamilyName(app).has_value(); }

}  // namespace

Result<std::unique_ptr<platform::StartupTask>> startup_task(framework::App& app) {
  auto task = System(app).open_startup_task(kStartupTaskId);
  if (!task) return std::unexpected(task.error());
  if (!*task) return Fail("the package has no startup task " + std::string(kStartupTaskId));
  return task;
}

Status set_autostart(framework::App& app, bool enabled) {
  if (!Packaged(app)) return System(app).store()->SetEnabled(enabled);
  auto task = startup_task(app);
  if (!task) return Fail(task.error());
  if (!enabled) return (*task)->Disable();
  auto state = (*task)->RequestEnable();
  if (!state) return Fail(state.error());
  if (*state == StartupTaskState::kDisabledByUser) return app.opener().OpenUrl(kStartupAppsSettingsUri);
  return {};
}

Result<bool> autostart_enabled(framework::App& app) {
  if (!Packaged(app)) return System(app).store()->Enabled();
  auto task = startup_task(app);
  if (!task) return std::unexpected(task.error());
  auto state = (*task)->State();
  if (!state) return std::unexpected(state.error());
  return *state == StartupTaskState::kEnabled || *state == StartupTaskState::kEnabledByPolicy;
}

framework::Outcome desktop_autostart(framework::CommandCall& call) {
  auto reject = [](const Error& e) { return std::unexpected(framework::Rejection::Text(e.Text())); };
  if (auto enabled = call.args.OptionalBool("enabled"))
    if (auto set = set_autostart(*call.app, *enabled); !set) return reject(set.error());
  auto on = autostart_enabled(*call.app);
  if (!on) return reject(on.error());
  return framework::Answer::Value(*on);
}

}  // namespace tessary::desktop::shell
