// The tray icon and its menu.
//
// Stand-in until the tray lands: the icon "main" counts as active while a
// tray host shows it, and no menu id is a tray id.
#pragma once

#include <string_view>

#include "desktop/framework/core/app.h"

namespace tessary::desktop::shell {

// The id of the program's one tray icon.
inline constexpr std::string_view kTrayIcon = "main";

// Whether the tray icon exists (a tray host shows it): then closing the main
// window hides it instead.
bool tray_active(framework::App& app);
// Carries out a click on a tray menu entry; false when `id` is not a tray id.
bool handle_tray_menu(framework::App& app, std::string_view id);

}  // namespace tessary::desktop::shell
