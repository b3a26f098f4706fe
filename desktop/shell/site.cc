// The site's main window.
#include "desktop/shell/site.h"

namespace tessary::desktop::shell {

void show_main_window(framework::App& app) {
  auto main = app.GetWindow("main");
  if (!main) return;
  (void)main->Unminimize();
  (void)main->Show();
  (void)main->SetFocus();
}

}  // namespace tessary::desktop::shell
