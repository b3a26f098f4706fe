// Start at login, switched and asked by the page with `desktop_autostart`.
//
// How depends on how the program was installed, decided once per run by the
// package identity (package.h): a plain install uses the autostart store
// (on Linux the XDG autostart entry, platform/autostart_store.h), a packaged
// one the package's startup task "TessaryStartup", which the user may have
// switched off in the system's settings, so that enabling it only opens
// those settings for them. Nothing is kept in the program: the store and the
// task are the state, other tools change them too, and every call reads them
// afresh.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "backend/pkg/errors/errors.h"
#include "desktop/framework/core/app.h"
#include "desktop/framework/core/dispatch.h"
#include "desktop/platform/autostart_store.h"
#include "desktop/platform/startup_task.h"

namespace tessary::desktop::shell {

inline constexpr std::string_view kStartupTaskId = "TessaryStartup";
// The system's settings page of startup apps, opened when the user has
// switched the startup task off.
inline constexpr std::string_view kStartupAppsSettingsUri = "ms-settings:startupapps";

// Where start at login is kept. The program uses the defaults (the program
// manages none; the first use does); tests manage their own before the
// first use.
struct AutostartSystem {
  // A store for one call.
  std::function<std::unique_ptr<platform::AutostartStore>()> store = [] { return platform::MakeXdgAutostartStore(); };
  std::function<Result<std::unique_ptr<platform::StartupTask>>(std::string_view id)> open_startup_task =
      platform::OpenStartupTask;
};

// The package's startup task "TessaryStartup".
Result<std::unique_ptr<platform::StartupTask>> startup_task(framework::App& app);

// Switches start at login on or off. Packaged, enabling a task the user
// switched off opens the startup-apps settings and succeeds (the state read
// next tells the page it is still off).
Status set_autostart(framework::App& app, bool enabled);

// Whether the program starts at login (packaged: the task is enabled, by
// the user or by policy).
Result<bool> autostart_enabled(framework::App& app);

// The body of `desktop_autostart`: with `enabled`, switches first (a failure
// rejects with its text); then answers whether start at login is on. At
// once on the UI thread; the packaged branch blocks it while the system
// answers.
framework::Outcome desktop_autostart(framework::CommandCall& call);

}  // namespace tessary::desktop::shell
