// Tessary, the desktop program. Its window comes with the GTK backend; until
// then the program builds its configuration and command dispatch and says
// which build it is.
#include <cstdio>

#include "desktop/config/config.h"
#include "desktop/shell/lib.h"

int main() {
  namespace config = tessary::desktop::config;
  const auto context = config::BuildContext();
  const auto dispatch = tessary::desktop::shell::InvokeHandler();
  std::printf("%s %s\n", context.identity.product_name.c_str(), context.identity.version.c_str());
  return dispatch.Names().empty() ? 1 : 0;
}
