// The framework's own commands, invoked by the page as
// "plugin:{facility}|{command}" and admitted by the permissions of that
// facility's manifest:
//   plugin:event|listen {event}              → the listener's id
//   plugin:event|unlisten {event, id}        → null
//   plugin:window|minimize, toggle_maximize, internal_toggle_maximize,
//     close, destroy, start_dragging {label?} → null
//   plugin:webview|set_webview_zoom {label?, value} → null
//   plugin:notification|is_permission_granted → true
//   plugin:notification|request_permission, permission_state → "granted"
//   plugin:notification|notify {title, body?} → null
// `label` names the window acted on, the calling window when absent. All run
// at once on the UI thread; failures reject with their text. Notifications
// need no permission on this platform, so the permission commands answer as
// granted.
#pragma once

#include <vector>

#include "desktop/framework/core/dispatch.h"
#include "desktop/framework/core/events.h"

namespace tessary::desktop::framework {

// The framework's command table; `events` is the App's listener table.
std::vector<CommandEntry> FrameworkCommands(EventHub& events);

// What the notification permission commands answer.
inline constexpr std::string_view kNotificationGranted = "granted";

}  // namespace tessary::desktop::framework
