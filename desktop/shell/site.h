// The site's main window.
#pragma once

#include "desktop/framework/core/app.h"

namespace tessary::desktop::shell {

// Unminimizes, shows and focuses the window "main"; failures are dropped.
void show_main_window(framework::App& app);

}  // namespace tessary::desktop::shell
