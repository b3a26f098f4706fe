// From the registered facilities to a running GtkApp.
#include "desktop/framework/gtk/builder.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include "backend/pkg/errors/strcat.h"
#include "desktop/framework/gtk/log.h"

namespace tessary::desktop::framework::gtk {

namespace {

template <class T>
const T* Find(const std::vector<Facility>& all) {
  for (const auto& f : all)
    if (const T* t = std::get_if<T>(&f)) return t;
  return nullptr;
}

log::Level LevelOf(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace: return log::Level::kTrace;
    case LogLevel::kDebug: return log::Level::kDebug;
    case LogLevel::kInfo: return log::Level::kInfo;
    case LogLevel::kWarn: return log::Level::kWarn;
    case LogLevel::kError: return log::Level::kError;
  }
  return log::Level::kInfo;
}

std::string WorkingFolder() {
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return {};
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

}  // namespace

void GtkAppBuilder::Register(Facility facility) {
  // One of a kind: a later registration replaces the earlier one in its place.
  for (auto& f : facilities_)
    if (f.index() == facility.index()) {
      f = std::move(facility);
      return;
    }
  facilities_.push_back(std::move(facility));
}

Result<int> GtkAppBuilder::Run(AppContext context, AppSetup setup) {
  GtkAppOptions options;
  options.app.folders = options_.folders;
  options.argv = options_.argv;
  options.sandbox = options_.sandbox;

  if (const auto* single = Find<SingleInstanceFacility>(facilities_)) {
    auto folder = ResolveUserFolder(UserFolder::kRuntime, context.identity.identifier, options_.folders);
    if (!folder) folder = ResolveUserFolder(UserFolder::kCache, context.identity.identifier, options_.folders);
    if (!folder) return Fail(folder.error());
    SingleInstanceOptions instance = options_.instance;
    instance.folder = *folder;
    auto acquired = SingleInstance::Acquire(instance, {.argv = options_.argv, .cwd = WorkingFolder()});
    if (!acquired) return Fail(Error::Prefix("single instance", acquired.error()));
    // Another start runs: it has our command line now.
    if (!*acquired) return 0;
    options.instance = std::move(*acquired);
    options.on_second_start = [on = single->on_second_start](App& app, const InstanceMessage& m) {
      if (on) on(app, SecondStart{.args = m.argv, .cwd = m.cwd});
    };
  }
  if (const auto* state = Find<WindowStateFacility>(facilities_))
    options.window_state = GtkAppOptions::WindowState{.flags = state->flags, .file_name = state->file_name};
  else
    options.window_state.reset();

  if (!gtk_init_check(nullptr, nullptr)) return Fail(std::string("cannot open the display"));
  auto app = GtkApp::Create(std::move(context), std::move(setup), std::move(options));
  if (!app) return Fail(app.error());
  app_ = *app;
  if (auto started = app_->Start(); !started) return Fail(started.error());
  return options_.loop ? options_.loop(*app_) : app_->Loop();
}

Status GtkAppBuilder::InstallLog(App&, const LogSettings& settings) {
  return log::Install({.folder = settings.folder,
                       .file_name = settings.file_name,
                       .max_file_bytes = static_cast<size_t>(settings.max_file_bytes),
                       .rotated_files = static_cast<size_t>(std::max(settings.rotated_files, 0)),
                       .level = LevelOf(settings.level),
                       .to_stdout = settings.to_stdout});
}

}  // namespace tessary::desktop::framework::gtk
