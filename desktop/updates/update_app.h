// The update module inside the running program: the UpdateApp (update.h)
// built over the framework's App and kept as its managed state, the site
// setup's update steps, and the bodies of the page's update commands.
//
// The UpdateApp reads the updater's endpoints and key from the
// configuration's updater entry and the version and product name from the
// application; it sends "desktop://update" to every webview, sleeps and
// reads the time on the App's scheduler, writes its records through the
// program's log facility under their targets, takes the package identity
// from the managed Package, stops the node child through the supervisor
// before an installer starts, asks the system for the proxy of each URL,
// and ends the process after flushing the logs once the installer runs.
// Its functions hold the App weakly: the UpdateApp lives in the App's
// state, and a thread that outlives the App finds nothing to act on.
#pragma once

#include <functional>
#include <memory>

#include "desktop/framework/core/app.h"
#include "desktop/framework/core/dispatch.h"
#include "desktop/updates/update.h"

namespace tessary::desktop::updates {

// The UpdateApp of `app`, built as above with the status "idle"; `adjust`
// (tests) changes it before it is used.
std::shared_ptr<UpdateApp> MakeUpdateApp(framework::App& app,
                                         const std::function<void(UpdateApp&)>& adjust = nullptr);

// The site setup's step: manages the UpdateApp of `app` (and its Updater)
// for the life of the program. A second call keeps the first.
void manage_updater(framework::App& app, const std::function<void(UpdateApp&)>& adjust = nullptr);

// The managed UpdateApp (manage_updater must have run).
AppHandle UpdateAppOf(framework::App& app);

// The page's commands, on the managed UpdateApp: the status (at once),
// an attempt and then the status (a task), and the install (a task; on the
// self-update road success ends the program, a failure rejects with its
// text; the Store road resolves with null once the exit is asked for).
framework::Outcome DesktopUpdateStatusCommand(framework::CommandCall& call);
framework::Outcome DesktopUpdateCheckCommand(framework::CommandCall& call);
framework::Outcome DesktopUpdateInstallCommand(framework::CommandCall& call);

}  // namespace tessary::desktop::updates
