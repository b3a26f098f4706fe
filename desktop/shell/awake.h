// The page's desktop settings and keeping the computer awake.
//
// `desktop_settings` hands over the whole DesktopSettings record on each
// call; nothing of it is kept. The keep-awake value goes first, as a message
// to the keep-awake thread, then the tray is applied (tray.h): a tray that
// fails still leaves the keep-awake value sent.
//
// The keep-awake thread is the only user of the power inhibitor, and the
// channel the only link to it, so the command never waits for the system.
// The site setup makes the channel, starts the thread with the receiving end
// and keeps KeepAwake, the sending end, in the managed state:
//
//   auto [keep_awake, values] = MakeKeepAwakeChannel();
//   std::thread(keep_awake_loop, std::move(values), platform::MakeLogindInhibitor(), logger).detach();
//   app.Manage(std::make_shared<KeepAwake>(std::move(keep_awake)));
//
// The channel closes when KeepAwake goes with the managed state at teardown;
// the thread then withdraws a hold it keeps and ends.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "backend/pkg/errors/errors.h"
#include "desktop/framework/core/app.h"
#include "desktop/framework/core/dispatch.h"
#include "desktop/framework/core/record.h"
#include "desktop/platform/power_inhibitor.h"
#include "desktop/shell/tray.h"

namespace spdlog {
class logger;
}

namespace tessary::desktop::shell {

// The log target of the keep-awake thread.
inline constexpr std::string_view kAwakeLogTarget = "app_lib::awake";
// Its warning when the system refuses to stay awake.
inline constexpr std::string_view kKeepAwakeWarning = "keep the computer awake: SetThreadExecutionState failed";

// The settings record ("struct DesktopSettings").
struct DesktopSettings {
  TraySpec tray;
  bool keep_awake = false;  // "keepAwake"
  bool operator==(const DesktopSettings&) const = default;
};

framework::record::Read<DesktopSettings> ReadDesktopSettings(const framework::Json& v);

// ---- the keep-awake channel: unbounded, first in first out ----------------------

namespace detail {
struct KeepAwakeQueue {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::deque<bool> values;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

// The sending end, kept in the managed state. Destroying it closes the
// channel.
class KeepAwake {
 public:
  explicit KeepAwake(std::shared_ptr<detail::KeepAwakeQueue> queue) : queue_(std::move(queue)) {}
  KeepAwake(KeepAwake&&) noexcept = default;
  KeepAwake& operator=(KeepAwake&&) = delete;
  ~KeepAwake();

  // Queues one value; never blocks. False when the thread is gone.
  bool Send(bool keep_awake);

 private:
  std::shared_ptr<detail::KeepAwakeQueue> queue_;
};

// The receiving end, the keep-awake thread's.
class KeepAwakeReceiver {
 public:
  explicit KeepAwakeReceiver(std::shared_ptr<detail::KeepAwakeQueue> queue) : queue_(std::move(queue)) {}
  KeepAwakeReceiver(KeepAwakeReceiver&&) noexcept = default;
  KeepAwakeReceiver& operator=(KeepAwakeReceiver&&) = delete;
  ~KeepAwakeReceiver();

  // The next value in the order sent; nullopt once the channel is closed
  // and every value sent before has been taken.
  std::optional<bool> Receive();

 private:
  std::shared_ptr<detail::KeepAwakeQueue> queue_;
};

std::pair<KeepAwake, KeepAwakeReceiver> MakeKeepAwakeChannel();

// The keep-awake thread: one state, held or released, starting released;
// each value is handled in order, none skipped or merged. Released and true:
// ask `inhibitor` for a hold; held on success, else a warning (kKeepAwakeWarning
// on `log`, the default logger when null) and still released, so the next
// true asks again. Held and false: release. Repeated values do nothing.
// Returns when the channel closes, releasing a hold it keeps; a hold is also
// released when the loop leaves any other way.
void keep_awake_loop(KeepAwakeReceiver values, std::unique_ptr<platform::PowerInhibitor> inhibitor,
                     std::shared_ptr<spdlog::logger> log);

// The site setup's keep-awake step: makes the channel, starts the keep-awake
// thread on logind (stopping the program when no thread can be started) and
// manages KeepAwake.
void start_keep_awake(framework::App& app);

// ---- the command ----------------------------------------------------------------

// Sends the keep-awake value to the thread (a failed send, or a program
// without KeepAwake, is dropped), then applies the tray and returns its
// outcome. On the UI thread.
Status apply_desktop_settings(framework::App& app, const DesktopSettings& settings);

// The body of `desktop_settings`: null, or the tray's failure as a text.
framework::Outcome desktop_settings(framework::CommandCall& call);

}  // namespace tessary::desktop::shell
