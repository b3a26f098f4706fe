#include "desktop/updates/update.h"

#include <exception>

#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/json/json.h"
#include "desktop/updates/endpoint.h"
#include "desktop/updates/install.h"
#include "desktop/updates/package.h"
#include "desktop/updates/store.h"

namespace tessary::desktop::updates {
namespace {

bool IsStorePackage(const UpdateApp& app) { return app.package_family_name && app.package_family_name().has_value(); }

// Clears the one-attempt flag however the attempt ends.
class AttemptGuard {
 public:
  explicit AttemptGuard(std::atomic<bool>& flag) : flag_(flag) {}
  ~AttemptGuard() { flag_.store(false); }
  AttemptGuard(const AttemptGuard&) = delete;
  AttemptGuard& operator=(const AttemptGuard&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

std::string_view UpdateStateName(UpdateState state) {
  switch (state) {
    case UpdateState::kIdle: return "idle";
    case UpdateState::kDownloading: return "downloading";
    case UpdateState::kReady: return "ready";
    case UpdateState::kFailed: return "failed";
  }
  return "idle";
}

nlohmann::ordered_json UpdateStatus::ToRecord() const {
  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  r["state"] = UpdateStateName(state);
  r["version"] = version;
  r["received"] = received;
  r["total"] = total;
  return r;
}

std::string UpdateStatus::ToJson() const { return json::Dump(ToRecord()); }

UpdateStatus Updater::CopyStatus() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

void Updater::StoreStatus(UpdateStatus status) {
  std::lock_guard lock(status_mu_);
  status_ = std::move(status);
}

void set_update_status(Updater& updater, const UpdateApp& app, UpdateStatus status) {
  std::string payload = status.ToJson();
  updater.StoreStatus(std::move(status));
  if (app.emit_all) (void)app.emit_all(kUpdateEvent, payload);
}

UpdateStatus desktop_update_status(const Updater& updater) { return updater.CopyStatus(); }

void update_check_loop(AppHandle app, std::stop_token stop) {
  if (!app->clock->Sleep(app->timing.first_delay, stop)) return;
  do {
    run_update_task(app);
  } while (app->clock->Sleep(app->timing.period, stop));
}

void run_update_task(const AppHandle& app) {
  Updater& updater = *app->updater;
  if (updater.in_progress.exchange(true)) return;
  AttemptGuard guard(updater.in_progress);
  Status result;
  try {
    result = IsStorePackage(*app) ? store_download_update(app) : check_and_download_update(app, updater);
  } catch (const std::exception& e) {
    result = Fail(StrCat("the update attempt ended unexpectedly: ", e.what()));
  } catch (...) {
    result = Fail("the update attempt ended unexpectedly");
  }
  if (result) return;
  if (app->log) app->log(LogLevel::kWarn, kUpdateLogTarget, StrCat(kAttemptFailed, result.error().Text()));
  UpdateStatus now = updater.CopyStatus();
  if (now.state != UpdateState::kReady)
    set_update_status(updater, *app, UpdateStatus{UpdateState::kFailed, std::move(now.version), 0, 0});
}

UpdateStatus desktop_update_check(const AppHandle& app) {
  run_update_task(app);
  return desktop_update_status(*app->updater);
}

Status check_and_download_update(const AppHandle& app, Updater& updater) {
  // stop_node_hook: a copy of the supervisor's stop, run before the
  // installer starts.
  UpdaterHooks hooks{app->proxy_for_url, app->log, app->stop_node, app->end_process};
  auto self = SelfUpdater::Build(app->settings, app->options, std::move(hooks));
  if (!self) return Fail(self.error());
  auto record = CheckForUpdate(*self);
  if (!record) return Fail(record.error());
  if (!*record) return {};
  const std::string version = (*record)->version;
  {
    auto ready = updater.LockReady();
    if (*ready && (*ready)->record.version == version) return {};
  }
  set_update_status(updater, *app, UpdateStatus{UpdateState::kDownloading, version, 0, 0});

  uint64_t received = 0;
  Clock& clock = *app->clock;
  Clock::TimePoint last_report = clock.Now();
  auto on_chunk = [&](size_t length, std::optional<uint64_t> announced) {
    received += length;
    Clock::TimePoint now = clock.Now();
    if (now - last_report < app->timing.progress_interval) return;
    last_report = now;
    set_update_status(updater, *app, UpdateStatus{UpdateState::kDownloading, version, received, announced.value_or(0)});
  };
  auto bytes = download_update_package(**record, on_chunk, [] {});
  if (!bytes) return Fail(bytes.error());

  const uint64_t size = bytes->size();
  {
    auto ready = updater.LockReady();
    *ready = ReadyUpdate{std::move(**record), std::move(*bytes)};
  }
  set_update_status(updater, *app, UpdateStatus{UpdateState::kReady, version, size, size});
  return {};
}

Status desktop_update_install(const AppHandle& app) {
  if (IsStorePackage(*app)) return store_install_update(app);
  auto ready = app->updater->LockReady();
  if (!*ready) return Fail(std::string(kNoUpdateReady));
  if (auto st = install_update((*ready)->record, (*ready)->bytes); !st) return st;
  ready.Unlock();
  if (app->restart_app) app->restart_app();
  return {};
}

}  // namespace tessary::desktop::updates
