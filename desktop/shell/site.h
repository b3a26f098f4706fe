// The site setup: the one function that brings the running program into
// being once the loop is ready (the site's capability, the connection, the
// node child, keep-awake, downloads, updates, deep links, the notification
// and menu listeners, the frameless main window with its scripts and hooks,
// the offline watchdog, the local files), and the two operations on the
// main window that other modules use.
#pragma once

#include <string>
#include <string_view>

#include "backend/pkg/errors/errors.h"
#include "desktop/framework/core/app.h"
#include "desktop/framework/core/window.h"
#include "desktop/shell/services.h"

namespace tessary::desktop::shell {

// Start-up problems that stop the program (exit code 101).
inline constexpr std::string_view kNoMainWindow = "the configuration declares the main window";
inline constexpr std::string_view kMainWindowNotExternal = "the main window loads the website";

// Runs the steps in their order; the first error is returned as it is and
// nothing an earlier step started is undone.
Status setup_site(framework::App& app, const ShellServices& services);

// Brings the window "main" to the front: unminimized, shown, focused. Does
// nothing when there is none; failures are dropped.
void show_main_window(framework::App& app);

// Tells the page whether its window is full screen and maximized (the
// document element's data-desktop-fullscreen and data-desktop-maximized).
void mark_window_state(framework::Window& window);

// The script mark_window_state evaluates.
std::string window_state_script(bool fullscreen, bool maximized);

}  // namespace tessary::desktop::shell
