// Facts about the machine the program runs on, for values that reach a peer
// and for rules that depend on the platform (how path segments compare).
#pragma once

#include <string_view>

namespace tessary::platform {

// The operating system's name as the path rules know it: "linux" here,
// "windows" or "darwin" on those systems.
std::string_view PlatformName();

}  // namespace tessary::platform
