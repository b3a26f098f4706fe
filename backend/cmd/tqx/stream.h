// Writing to tqx's standard streams. Write errors are ignored: a closed
// stream must not change the exit code (SIGPIPE is ignored in main).
#pragma once

#include <string_view>

#include "backend/platform/io.h"

namespace tessary::tqx {

inline void WriteAll(int fd, std::string_view data) { (void)platform::WriteAll(fd, data); }

}  // namespace tessary::tqx
