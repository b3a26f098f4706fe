// The Store road of updates: when the program runs as a Store package, the
// Store downloads the update silently (progress reported through the update
// status) and installs it. The Store's services sit behind StoreServices;
// on Linux nothing ever runs as a Store package, so LinuxStoreServices only
// says so and is never reached, and the road runs against a fake in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/pkg/errors/errors.h"
#include "desktop/updates/clock.h"
#include "desktop/updates/update.h"

namespace tessary::desktop::updates {

inline constexpr std::string_view kStoreLogTarget = "app_lib::update::store";
inline constexpr std::string_view kRestartFailed = "register to reopen after a Store update: ";
inline constexpr std::string_view kNoSilentDownload =
    "the Store won't download in the background (automatic updates off or a metered network)";
inline constexpr uint32_t kEFail = 0x80004005;
// The restart the Store may ask for: not after a crash, a hang or a reboot,
// only after the program was closed for an update.
inline constexpr uint32_t kRestartFlags = 1 | 2 | 8;
// StorePackageUpdateState's "Completed".
inline constexpr int32_t kStoreCompleted = 3;

// A failure of the Store's services: an HRESULT and a message. Its text is
// "message (0x80004005)", or the code alone when the message is empty.
struct StoreError {
  uint32_t hresult = kEFail;
  std::string message;

  std::string Text() const;
  Error ToError() const;  // with this as payload
};

struct PackageVersion {
  uint16_t major = 0, minor = 0, build = 0, revision = 0;
};

// One pending package update, as the services know it.
struct StorePackageUpdate {
  uint64_t id = 0;
};

// One report of a silent download, about one package.
struct StoreProgress {
  uint64_t bytes_downloaded = 0;
  uint64_t download_size = 0;
};
using StoreProgressFn = std::function<void(const StoreProgress&)>;

// A silent download the Store runs.
class StoreDownload {
 public:
  virtual ~StoreDownload() = default;
  // Attaches the progress handler; the Store calls it on threads of its own
  // choosing until the download ends (and possibly after).
  virtual Status SetProgress(StoreProgressFn handler) = 0;
  // Waits for the end; the overall state (kStoreCompleted on success).
  virtual Result<int32_t> Wait() = 0;
};

// The Store's services the update road uses. Every failure is an Error
// carrying a StoreError.
class StoreServices {
 public:
  virtual ~StoreServices() = default;
  virtual Status RegisterApplicationRestart(uint32_t flags) = 0;
  // Pending updates of the app's package and its optional packages.
  virtual Result<std::vector<StorePackageUpdate>> PendingUpdates() = 0;
  virtual Result<PackageVersion> VersionOf(const StorePackageUpdate& update) = 0;
  virtual Result<bool> CanSilentlyDownload() = 0;
  virtual Result<std::unique_ptr<StoreDownload>> StartSilentDownload(const std::vector<StorePackageUpdate>& updates) = 0;
  // Downloads and installs; waits for the end and gives the overall state.
  virtual Result<int32_t> SilentDownloadAndInstall(const std::vector<StorePackageUpdate>& updates) = 0;
};

// Linux has no Store: every call fails with E_FAIL and a text that says so.
std::shared_ptr<StoreServices> LinuxStoreServices();

// "major.minor.build" of the update's package version.
Result<std::string> store_update_version(StoreServices& store, const StorePackageUpdate& update);

// Once at start-up, in a Store package: the restart after an update; a
// failure is logged.
void register_store_restart(const UpdateApp& app);

// The Store road of an attempt: nothing pending, the same version already
// ready, or a completed silent download ("ready").
Status store_download_update(const AppHandle& app);

// The Store road of the install command: on completion asks the program to
// exit and succeeds.
Status store_install_update(const AppHandle& app);

// Forwards the Store's progress reports as "downloading" statuses, at most
// one every timing.progress_interval, counted from the handler's creation.
// Once Finish ran, later reports change nothing.
class StoreProgressHandler {
 public:
  StoreProgressHandler(AppHandle app, std::string version);
  void Invoke(const StoreProgress& report);
  // Stops forwarding and, under the handler's lock, sets `last` (if any):
  // no report can land after it.
  void Finish(std::optional<UpdateStatus> last);

 private:
  AppHandle app_;
  std::string version_;
  std::mutex mu_;
  Clock::TimePoint last_;
  bool done_ = false;
};

}  // namespace tessary::desktop::updates
