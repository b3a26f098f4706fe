// Desktop settings, the keep-awake channel and the keep-awake thread.
#include "desktop/shell/awake.h"

#include <spdlog/spdlog.h>

#include "desktop/platform/power_inhibitor.h"
#include "desktop/shell/lib.h"
#include "desktop/shell/logging.h"

namespace tessary::desktop::shell {

namespace rec = framework::record;
using framework::Json;

rec::Read<DesktopSettings> ReadDesktopSettings(const Json& v) {
  auto f = rec::Fields::Open(v, "struct DesktopSettings", 2);
  if (!f) return rec::Refuse(std::move(f.error()));
  auto tray = f->Required("tray", ReadTraySpec);
  if (!tray) return rec::Refuse(std::move(tray.error()));
  auto keep_awake = f->Required("keepAwake", rec::Bool);
  if (!keep_awake) return rec::Refuse(std::move(keep_awake.error()));
  if (auto end = f->End(); !end) return rec::Refuse(std::move(end.error()));
  return DesktopSettings{std::move(*tray), *keep_awake};
}

// ---- the channel

KeepAwake::~KeepAwake() {
  if (!queue_) return;
  {
    std::lock_guard g(queue_->mu);
    queue_->sender_gone = true;
  }
  queue_->cv.notify_all();
}

bool KeepAwake::Send(bool keep_awake) {
  {
    std::lock_guard g(queue_->mu);
    if (queue_->receiver_gone) return false;
    queue_->values.push_back(keep_awake);
  }
  queue_->cv.notify_all();
  return true;
}

KeepAwakeReceiver::~KeepAwakeReceiver() {
  if (!queue_) return;
  std::lock_guard g(queue_->mu);
  queue_->receiver_gone = true;
  queue_->values.clear();
}

std::optional<bool> KeepAwakeReceiver::Receive() {
  std::unique_lock lk(queue_->mu);
  queue_->cv.wait(lk, [&] { return !queue_->values.empty() || queue_->sender_gone; });
  if (queue_->values.empty()) return std::nullopt;
  bool v = queue_->values.front();
  queue_->values.pop_front();
  return v;
}

std::pair<KeepAwake, KeepAwakeReceiver> MakeKeepAwakeChannel() {
  auto queue = std::make_shared<detail::KeepAwakeQueue>();
  return {KeepAwake(queue), KeepAwakeReceiver(queue)};
}

// ---- the thread

namespace {

// Withdraws a hold however the loop is left.
class HoldGuard {
 public:
  explicit HoldGuard(platform::PowerInhibitor& inhibitor) : inhibitor_(inhibitor) {}
  ~HoldGuard() {
    if (held) inhibitor_.Release();
  }
  HoldGuard(const HoldGuard&) = delete;
  HoldGuard& operator=(const HoldGuard&) = delete;
  bool held = false;

 private:
  platform::PowerInhibitor& inhibitor_;
};

}  // namespace

void keep_awake_loop(KeepAwakeReceiver values, std::unique_ptr<platform::PowerInhibitor> inhibitor,
                     std::shared_ptr<spdlog::logger> log) {
  if (!log) log = spdlog::default_logger();
  HoldGuard hold(*inhibitor);
  while (auto keep_awake = values.Receive()) {
    if (*keep_awake && !hold.held) {
      if (inhibitor->Acquire()) {
        hold.held = true;
      } else {
        log->warn(kKeepAwakeWarning);
      }
    } else if (!*keep_awake && hold.held) {
      inhibitor->Release();
      hold.held = false;
    }
  }
}

void start_keep_awake(framework::App& app) {
  auto [keep_awake, values] = MakeKeepAwakeChannel();
  auto receiver = std::make_shared<KeepAwakeReceiver>(std::move(values));
  SpawnDetached([receiver] {
    keep_awake_loop(std::move(*receiver), platform::MakeLogindInhibitor(), LoggerFor(kAwakeLogTarget));
  });
  app.Manage(std::make_shared<KeepAwake>(std::move(keep_awake)));
}

// ---- the command

Status apply_desktop_settings(framework::App& app, const DesktopSettings& settings) {
  if (auto keep_awake = app.TryState<KeepAwake>()) (void)keep_awake->Send(settings.keep_awake);
  return apply_tray(app, settings.tray);
}

framework::Outcome desktop_settings(framework::CommandCall& call) {
  auto applied = apply_desktop_settings(*call.app, call.args.Record<DesktopSettings>("settings"));
  if (!applied) return std::unexpected(framework::Rejection::Text(applied.error().Text()));
  return framework::Answer::Null();
}

}  // namespace tessary::desktop::shell
