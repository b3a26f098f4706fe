// Helpers for tests of real windows on the GTK backend: reading a page back
// while the loop turns. With desktop/testing/display.h (the display) and
// page_server.h (pages on loopback).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "backend/pkg/errors/errors.h"
#include "desktop/framework/gtk/gtk_app.h"
#include "desktop/framework/gtk/gtk_window.h"

namespace tessary::desktop::framework::gtk::testing {

// How long a test waits for what must happen; never a pace.
inline constexpr std::chrono::milliseconds kPatience{30000};

// Creates and starts an app whose setup runs `setup` and then builds the
// window "main" at `url`; per-user folders from the environment, no window
// state file.
Result<std::shared_ptr<GtkApp>> StartWithMain(AppContext context, std::string url, std::function<Status(App&)> setup);
// Asks a running app to exit and turns the loop until it has.
void EndApp(GtkApp& app);

// Runs `body` as a function in the window's page (GtkWebWindow::CallFunction)
// and turns the loop until its result, as JSON text, comes.
Result<std::string> Call(GtkApp& app, GtkWebWindow& window, std::string body,
                         std::chrono::milliseconds timeout = kPatience);

// Turns the loop until `expression` is truthy in the window's page, asking
// again whenever the loop has turned a while; fails at the timeout with the
// last answer.
Status WaitForPage(GtkApp& app, GtkWebWindow& window, std::string expression,
                   std::chrono::milliseconds timeout = kPatience);

// The file chooser dialog on screen (GTK's own, as a native chooser shows
// without a portal), or nullptr.
GtkFileChooser* VisibleFileChooser();

}  // namespace tessary::desktop::framework::gtk::testing
