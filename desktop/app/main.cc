// Tessary, the desktop program: the shell's start-up on the GTK backend.
// The process ends with the loop's exit code, or 101 when start-up stopped;
// it ends at once, without static destructors, since threads of the site
// setup (the update and keep-awake threads) live to the end.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/framework/gtk/builder.h"
#include "desktop/shell/lib.h"
#include "desktop/shell/logging.h"

int main(int argc, char** argv) {
  // A write to a child that has ended is an error of that write, not the
  // end of the program.
  ::signal(SIGPIPE, SIG_IGN);
  tessary::desktop::framework::gtk::GtkAppBuilder builder({.argv = std::vector<std::string>(argv, argv + argc)});
  const int code = tessary::desktop::shell::run_app(builder);
  tessary::desktop::shell::FlushLogs();
  std::fflush(nullptr);
  std::_Exit(code);
}
