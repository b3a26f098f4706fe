#include "desktop/updates/update_app.h"

#include <spdlog/spdlog.h>

#include "desktop/config/config.h"
#include "desktop/platform/launcher.h"
#include "desktop/shell/logging.h"
#include "desktop/shell/package.h"
#include "desktop/supervisor/node.h"
#include "desktop/supervisor/proxy.h"

namespace tessary::desktop::updates {
namespace {

using framework::Answer;
using framework::App;
using framework::Outcome;
using framework::Rejection;

// The update module's time: the App's scheduler, so the program's sleeps
// end at teardown and tests move a manual clock.
class SchedulerClock final : public Clock {
 public:
  explicit SchedulerClock(std::weak_ptr<App> app) : app_(std::move(app)) {}
  TimePoint Now() override {
    auto app = app_.lock();
    return app ? app->scheduler().Now() : std::chrono::steady_clock::now();
  }
  bool Sleep(Duration d, std::stop_token stop) override {
    auto app = app_.lock();
    return app && app->scheduler().SleepFor(d) && !stop.stop_requested();
  }

 private:
  std::weak_ptr<App> app_;
};

spdlog::level::level_enum SpdlogLevel(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return spdlog::level::debug;
    case LogLevel::kInfo: return spdlog::level::info;
    case LogLevel::kWarn: return spdlog::level::warn;
    case LogLevel::kError: return spdlog::level::err;
  }
  return spdlog::level::err;
}

// The configuration's updater entry: {"endpoints": [...], "pubkey": "..."}.
void ReadUpdaterEntry(const framework::Json& plugins, UpdaterSettings& s) {
  auto entry = plugins.find("updater");
  if (entry == plugins.end() || !entry->is_object()) return;
  if (auto e = entry->find("endpoints"); e != entry->end() && e->is_array())
    for (const auto& url : *e)
      if (url.is_string()) s.endpoints.push_back(url.get<std::string>());
  if (auto k = entry->find("pubkey"); k != entry->end() && k->is_string()) s.pubkey = k->get<std::string>();
}

}  // namespace

std::shared_ptr<UpdateApp> MakeUpdateApp(App& app, const std::function<void(UpdateApp&)>& adjust) {
  auto u = std::make_shared<UpdateApp>();
  const framework::AppContext& context = app.context();
  ReadUpdaterEntry(context.plugins, u->settings);
  u->settings.current_version = context.identity.version;
  u->settings.product_name = context.package.package_name;
  u->settings.program_args = platform::ProgramArguments();
  // A development build may check a plain-http devcloud on loopback.
  u->settings.insecure_transport = config::BuiltInDeployment().development;

  std::weak_ptr<App> weak = app.Handle();
  u->clock = std::make_shared<SchedulerClock>(weak);
  u->log = [](LogLevel level, std::string_view target, std::string_view message) {
    shell::LoggerFor(target)->log(SpdlogLevel(level), "{}", message);
  };
  u->emit_all = [weak](std::string_view event, const std::string& payload) -> Status {
    auto a = weak.lock();
    if (!a) return Fail("the program is ending");
    a->EmitAll(event, payload);
    return {};
  };
  u->package_family_name = [weak]() -> std::optional<std::string> {
    auto a = weak.lock();
    return a ? shell::PackageFamilyName(*a) : std::nullopt;
  };
  // The before-exit action: the node child stops before the installer runs.
  u->stop_node = [weak] {
    if (auto a = weak.lock()) supervisor::stop_node(*a);
  };
  u->proxy_for_url = [](std::string_view url) { return supervisor::system_proxy_for_url(url); };
  u->end_process = [] { platform::EndProcessNow(shell::FlushLogs); };
  u->exit_app = [weak] {
    if (auto a = weak.lock()) a->Exit(0);
  };
  // No restart request exists here, nor is one needed: a started installer
  // always ends the process (end_process does not return).
  u->restart_app = nullptr;
  if (adjust) adjust(*u);
  return u;
}

void manage_updater(App& app, const std::function<void(UpdateApp&)>& adjust) {
  auto u = MakeUpdateApp(app, adjust);
  app.Manage(u->updater);
  app.Manage(std::move(u));
}

AppHandle UpdateAppOf(App& app) {
  auto u = app.TryState<UpdateApp>();
  if (!u) (void)app.State<UpdateApp>();  // a programming error: stops the program naming the type
  return u;
}

Outcome DesktopUpdateStatusCommand(framework::CommandCall& call) {
  return Answer::Record(desktop_update_status(call.app->State<Updater>()).ToRecord());
}

Outcome DesktopUpdateCheckCommand(framework::CommandCall& call) {
  return Answer::Record(desktop_update_check(UpdateAppOf(*call.app)).ToRecord());
}

Outcome DesktopUpdateInstallCommand(framework::CommandCall& call) {
  auto st = desktop_update_install(UpdateAppOf(*call.app));
  if (!st) return std::unexpected(Rejection::Text(st.error().Text()));
  return Answer::Null();
}

}  // namespace tessary::desktop::updates
