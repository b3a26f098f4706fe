// The GTK backend's AppBuilder: what the program's start-up registers, made
// into a GtkApp and run on the calling (main) thread.
//
// Run, in order: the single-instance lock before GTK starts (a second start
// hands its command line over and Run answers 0 at once), gtk_init, the
// application with its facilities (deep links, window state with the
// registered flags and file, the updater's place, dialogs, the opener,
// notifications), the setup step, the loop. The runtime folder of the
// single-instance facility is $XDG_RUNTIME_DIR/{identifier}; where the
// session has no runtime folder, the cache folder stands in (as GLib's own
// g_get_user_runtime_dir does), so two starts still find each other.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/framework/core/builder.h"
#include "desktop/framework/gtk/gtk_app.h"

namespace tessary::desktop::framework::gtk {

struct GtkBuilderOptions {
  // This start's command line, the program's path first.
  std::vector<std::string> argv = {};
  XdgEnvironment folders = XdgFromEnvironment();
  bool sandbox = true;
  SingleInstanceOptions instance = {};  // `folder` is filled in by Run
  // What turns the loop once the application has started: GtkApp::Loop, or
  // a test's own driver, which answers the exit code.
  std::function<int(GtkApp&)> loop = {};
};

class GtkAppBuilder final : public AppBuilder {
 public:
  explicit GtkAppBuilder(GtkBuilderOptions options = {}) : options_(std::move(options)) {}

  void Register(Facility facility) override;
  Result<int> Run(AppContext context, AppSetup setup) override;
  Status InstallLog(App& app, const LogSettings& settings) override;

  // The application Run made, while it lives.
  std::shared_ptr<GtkApp> app() const { return app_; }

 private:
  GtkBuilderOptions options_;
  std::vector<Facility> facilities_;
  std::shared_ptr<GtkApp> app_;
};

}  // namespace tessary::desktop::framework::gtk
