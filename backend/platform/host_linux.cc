// Host facts on Linux.
#include "backend/platform/host.h"

namespace tessary::platform {

std::string_view PlatformName() { return "linux"; }

}  // namespace tessary::platform
