// The update module: the one update record of the program (`Updater`: the
// status the page sees, the verified update waiting to be installed, and the
// flag that lets one attempt run at a time), the background schedule, one
// update attempt, and the page's commands.
//
// Every status change goes through set_update_status, which stores it under
// the status lock and sends "desktop://update" after releasing it. The
// status lock and the ready-update lock are never held together; the ready
// lock is held across a whole install. A verified package stays in memory
// until it is installed or a newer verified one replaces it.
//
// The module reaches the rest of the program only through UpdateApp, the
// parts of the application handle it uses, so the framework wires it in with
// a thin adapter and tests run it on fakes and a manual clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/pkg/errors/errors.h"
#include "desktop/updates/clock.h"
#include "desktop/updates/updater.h"

namespace tessary::desktop::updates {

inline constexpr std::string_view kUpdateEvent = "desktop://update";
inline constexpr std::string_view kUpdateLogTarget = "app_lib::update";
inline constexpr std::string_view kAttemptFailed = "check for a desktop update: ";
inline constexpr std::string_view kNoUpdateReady = "no update is ready to install";

enum class UpdateState { kIdle, kDownloading, kReady, kFailed };
// "idle", "downloading", "ready", "failed".
std::string_view UpdateStateName(UpdateState state);

struct UpdateStatus {
  UpdateState state = UpdateState::kIdle;
  std::string version;
  uint64_t received = 0;
  uint64_t total = 0;

  // {"state":...,"version":...,"received":...,"total":...} in that order:
  // the event payload and every command answer, written compactly by the
  // shared writer.
  nlohmann::ordered_json ToRecord() const;
  std::string ToJson() const;
  bool operator==(const UpdateStatus&) const = default;
};

// A verified package with the record it was downloaded for.
struct ReadyUpdate {
  UpdateRecord record;
  std::string bytes;
};

class Updater {
 public:
  // The ready update under its lock, for as long as the guard lives.
  class ReadyGuard {
   public:
    std::optional<ReadyUpdate>& operator*() { return slot_; }
    std::optional<ReadyUpdate>* operator->() { return &slot_; }
    void Unlock() { lock_.unlock(); }

   private:
    friend class Updater;
    ReadyGuard(std::mutex& mu, std::optional<ReadyUpdate>& slot) : lock_(mu), slot_(slot) {}
    std::unique_lock<std::mutex> lock_;
    std::optional<ReadyUpdate>& slot_;
  };

  // A copy of the status, taken under its lock.
  UpdateStatus CopyStatus() const;
  // Replaces the status under its lock; set_update_status also announces it.
  void StoreStatus(UpdateStatus status);
  ReadyGuard LockReady() { return ReadyGuard(ready_mu_, ready_); }

  // True while an update attempt runs; sequentially consistent operations
  // only.
  std::atomic<bool> in_progress{false};

 private:
  mutable std::mutex status_mu_;
  UpdateStatus status_;
  std::mutex ready_mu_;
  std::optional<ReadyUpdate> ready_;
};

// Timing of the update module.
struct UpdateTiming {
  std::chrono::seconds first_delay{30};
  std::chrono::seconds period{21'600};
  // Progress statuses of one download come at least this far apart.
  std::chrono::milliseconds progress_interval{250};
};

class StoreServices;
// The Store's services on this system (store.h): none on Linux.
std::shared_ptr<StoreServices> LinuxStoreServices();

// The parts of the application handle the update module uses. Functions
// must be safe to call from any thread.
struct UpdateApp {
  std::shared_ptr<Updater> updater = std::make_shared<Updater>();
  UpdaterSettings settings;
  UpdaterOptions options;
  UpdateTiming timing;
  std::shared_ptr<Clock> clock = Clock::Real();
  LogSink log;
  // Sends an event with a JSON payload to every webview; failures are
  // ignored by the callers.
  std::function<Status(std::string_view event, const std::string& payload)> emit_all;
  // The package family name when the program runs as a Store package.
  std::function<std::optional<std::string>()> package_family_name;
  // Stops the node child; blocks until it has ended (at most ~5 s).
  std::function<void()> stop_node;
  std::function<std::string(std::string_view url)> proxy_for_url;
  // Ends the process once the installer runs (flushes logs, exit code 0).
  std::function<void()> end_process;
  // The framework's requests: end the program with code 0 through its exit
  // handling; end it and start it again with the same command line.
  std::function<void()> exit_app;
  std::function<void()> restart_app;
  std::shared_ptr<StoreServices> store = LinuxStoreServices();
};
using AppHandle = std::shared_ptr<const UpdateApp>;

// Stores `status` and then sends it as "desktop://update".
void set_update_status(Updater& updater, const UpdateApp& app, UpdateStatus status);

// The page command: a copy of the current status.
UpdateStatus desktop_update_status(const Updater& updater);

// The update thread's body: the first attempt after timing.first_delay,
// then one timing.period after each attempt ends. Returns only when `stop`
// is requested (the program never does).
void update_check_loop(AppHandle app, std::stop_token stop);

// One update attempt, unless one runs already (then it returns at once).
// Its failure is logged as a warning and becomes the status "failed",
// unless the status is "ready"; it never escapes, nor does an exception.
void run_update_task(const AppHandle& app);

// The page command: runs an attempt, then answers the status of that
// moment.
UpdateStatus desktop_update_check(const AppHandle& app);

// One self-update attempt: check, and when a version other than the ready
// one is on offer, download and verify it with progress statuses, keep it
// as the ready update and set "ready".
Status check_and_download_update(const AppHandle& app, Updater& updater);

// The page command: installs the ready update (or leaves it to the Store).
// On the self-update path success ends the program; any failure is the
// rejection text, with the ready update and the status unchanged.
Status desktop_update_install(const AppHandle& app);

}  // namespace tessary::desktop::updates
