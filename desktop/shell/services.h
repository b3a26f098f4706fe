// What the start-up and the site setup call in the modules beside the shell:
// the node supervisor, the keep-awake loop, the downloads, the updates and
// the local files, and the backend's log facility. The program uses
// DefaultServices(); a test replaces entries to watch the order of the steps
// or to make one fail.
//
// An empty entry is a step whose module is not part of the program yet: the
// site setup passes over it (see DefaultServices).
#pragma once

#include <functional>
#include <string_view>

#include "backend/pkg/errors/errors.h"
#include "desktop/framework/core/app.h"
#include "desktop/framework/core/builder.h"
#include "desktop/framework/core/url.h"
#include "desktop/framework/core/window.h"

namespace tessary::desktop::shell {

struct ShellServices {
  // Installs the log facility (the backend's).
  std::function<Status(framework::App&, const framework::LogSettings&)> install_log = {};
  // Starts the node child for the site origin; stops it and waits for it.
  std::function<Status(framework::App&, std::string_view site_origin)> start_node = {};
  std::function<void(framework::App&)> stop_node = {};
  // Makes the keep-awake channel, starts its thread and manages KeepAwake.
  std::function<void(framework::App&)> start_keep_awake = {};
  // Reads the download settings into the managed state.
  std::function<Status(framework::App&)> load_downloads = {};
  // Manages the update record with the status "idle".
  std::function<void(framework::App&)> manage_updater = {};
  // Asks the system to reopen the program after a Store update (packaged
  // only; reports its own failure).
  std::function<void(framework::App&)> register_store_restart = {};
  // Starts the update thread.
  std::function<void(framework::App&)> start_update_thread = {};
  // The main window's downloads: sets a new download's destination; whether
  // it may proceed. Empty: every download proceeds where the web view puts it.
  std::function<bool(framework::App&, framework::Window&, framework::DownloadEvent&)> handle_download = {};
  // The listener for the page's local-file messages in the main window.
  std::function<Status(framework::App&, framework::Window& main, const framework::Url& site)> install_local_files = {};
};

// The node supervisor's start_node and stop_node, keep-awake, the downloads,
// the updates (the UpdateApp, the Store's restart, the update thread) and
// install_local_files; install_log is the backend's (run_app sets it).
ShellServices DefaultServices();

}  // namespace tessary::desktop::shell
