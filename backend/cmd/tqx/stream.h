// Writing to tqx's standard streams. Write errors are ignored: a closed
// stream must not change the exit code (SIGPIPE is ignored in main).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace tessary::tqx {

inline void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace tessary::tqx
