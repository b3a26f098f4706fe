// No startup tasks on Linux: no program here has a package identity.
#include "desktop/platform/startup_task.h"

namespace tessary::desktop::platform {

Result<std::unique_ptr<StartupTask>> OpenStartupTask(std::string_view) { return Fail(std::string(kNoStartupTaskText)); }

}  // namespace tessary::desktop::platform
