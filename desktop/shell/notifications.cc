// The notifications permission commands' bodies.
#include "desktop/shell/notifications.h"

namespace tessary::desktop::shell {

std::string_view NotificationPermissionText(NotificationPermission p) {
  switch (p) {
    case NotificationPermission::kGranted: return "granted";
    case NotificationPermission::kDenied: return "denied";
    case NotificationPermission::kPrompt: return "prompt";
  }
  return "granted";
}

NotificationPermission DesktopNotificationPermission(framework::App& app, bool /*request*/) {
  // The step asks nothing of the system: notifications are always allowed.
  auto answer = framework::RunBlocking(app.blocking(), [] { return NotificationPermission::kGranted; });
  return answer.value_or(NotificationPermission::kGranted);
}

}  // namespace tessary::desktop::shell
