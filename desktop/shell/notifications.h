// The notifications permission commands. No permission stands between the
// program and its notifications here, so both answer fixed results:
// `desktop_notification_permission` is "granted" whatever `request` says,
// and `desktop_notification_settings` always rejects.
#pragma once

#include <string_view>

#include "desktop/framework/core/app.h"

namespace tessary::desktop::shell {

inline constexpr std::string_view kNotificationSettingsError = "only macOS asks before showing notifications";

enum class NotificationPermission { kGranted, kDenied, kPrompt };

// "granted", "denied", "prompt".
std::string_view NotificationPermissionText(NotificationPermission permission);

// Runs the permission step on the blocking pool and waits for it; a step
// that does not deliver its answer counts as granted too.
NotificationPermission DesktopNotificationPermission(framework::App& app, bool request);

}  // namespace tessary::desktop::shell
