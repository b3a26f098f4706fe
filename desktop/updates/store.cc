#include "desktop/updates/store.h"

#include "backend/pkg/errors/strcat.h"

namespace tessary::desktop::updates {
namespace {

std::string Hex8(uint32_t v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 15];
  return out;
}

Error Own(std::string message) { return StoreError{kEFail, std::move(message)}.ToError(); }

class NoStore final : public StoreServices {
 public:
  Status RegisterApplicationRestart(uint32_t) override { return Fail(Missing()); }
  Result<std::vector<StorePackageUpdate>> PendingUpdates() override { return Fail(Missing()); }
  Result<PackageVersion> VersionOf(const StorePackageUpdate&) override { return Fail(Missing()); }
  Result<bool> CanSilentlyDownload() override { return Fail(Missing()); }
  Result<std::unique_ptr<StoreDownload>> StartSilentDownload(const std::vector<StorePackageUpdate>&) override {
    return Fail(Missing());
  }
  Result<int32_t> SilentDownloadAndInstall(const std::vector<StorePackageUpdate>&) override { return Fail(Missing()); }

 private:
  static Error Missing() { return Own("there is no Microsoft Store on this system"); }
};

}  // namespace

std::string StoreError::Text() const { return message.empty() ? Hex8(hresult) : StrCat(message, " (", Hex8(hresult), ")"); }

Error StoreError::ToError() const { return Error::WithPayload(Text(), *this); }

std::shared_ptr<StoreServices> LinuxStoreServices() { return std::make_shared<NoStore>(); }

Result<std::string> store_update_version(StoreServices& store, const StorePackageUpdate& update) {
  auto v = store.VersionOf(update);
  if (!v) return Fail(v.error());
  return StrCat(v->major, ".", v->minor, ".", v->build);
}

void register_store_restart(const UpdateApp& app) {
  auto st = app.store->RegisterApplicationRestart(kRestartFlags);
  if (!st && app.log) app.log(LogLevel::kWarn, kStoreLogTarget, StrCat(kRestartFailed, st.error().Text()));
}

Status store_download_update(const AppHandle& app) {
  StoreServices& store = *app->store;
  Updater& updater = *app->updater;
  auto updates = store.PendingUpdates();
  if (!updates) return Fail(updates.error());
  if (updates->empty()) return {};
  auto version = store_update_version(store, updates->front());
  if (!version) return Fail(version.error());
  if (UpdateStatus now = updater.CopyStatus(); now.state == UpdateState::kReady && now.version == *version) return {};
  auto silent = store.CanSilentlyDownload();
  if (!silent) return Fail(silent.error());
  if (!*silent) return Fail(Own(std::string(kNoSilentDownload)));

  set_update_status(updater, *app, UpdateStatus{UpdateState::kDownloading, *version, 0, 0});
  auto download = store.StartSilentDownload(*updates);
  if (!download) return Fail(download.error());
  auto handler = std::make_shared<StoreProgressHandler>(app, *version);
  if (auto st = (*download)->SetProgress([handler](const StoreProgress& p) { handler->Invoke(p); }); !st) {
    handler->Finish(std::nullopt);
    return Fail(st.error());
  }
  auto state = (*download)->Wait();
  if (!state) {
    handler->Finish(std::nullopt);
    return Fail(state.error());
  }
  if (*state != kStoreCompleted) {
    handler->Finish(std::nullopt);
    return Fail(Own(StrCat("the Store stopped downloading the update (state ", *state, ")")));
  }
  handler->Finish(UpdateStatus{UpdateState::kReady, *version, 0, 0});
  return {};
}

Status store_install_update(const AppHandle& app) {
  StoreServices& store = *app->store;
  auto updates = store.PendingUpdates();
  if (!updates) return Fail(updates.error());
  auto state = store.SilentDownloadAndInstall(*updates);
  if (!state) return Fail(state.error());
  if (*state != kStoreCompleted) return Fail(Own(StrCat("the Store didn't install the update (state ", *state, ")")));
  if (app->exit_app) app->exit_app();
  return {};
}

StoreProgressHandler::StoreProgressHandler(AppHandle app, std::string version)
    : app_(std::move(app)), version_(std::move(version)), last_(app_->clock->Now()) {}

void StoreProgressHandler::Invoke(const StoreProgress& report) {
  std::lock_guard lock(mu_);
  if (done_) return;
  Clock::TimePoint now = app_->clock->Now();
  if (now - last_ < app_->timing.progress_interval) return;
  last_ = now;
  set_update_status(*app_->updater, *app_,
                    UpdateStatus{UpdateState::kDownloading, version_, report.bytes_downloaded, report.download_size});
}

void StoreProgressHandler::Finish(std::optional<UpdateStatus> last) {
  std::lock_guard lock(mu_);
  done_ = true;
  if (last) set_update_status(*app_->updater, *app_, std::move(*last));
}

}  // namespace tessary::desktop::updates
