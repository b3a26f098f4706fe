// Stand-in of the tray (see tray.h).
#include "desktop/shell/tray.h"

namespace tessary::desktop::shell {

bool tray_active(framework::App& app) { return app.tray().Shown(kTrayIcon); }

bool handle_tray_menu(framework::App&, std::string_view) { return false; }

}  // namespace tessary::desktop::shell
