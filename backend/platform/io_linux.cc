// Byte I/O on Linux descriptors.
#include "backend/platform/io.h"

#include <unistd.h>

#include <cerrno>

namespace tessary::platform {

Result<size_t> ReadSome(int fd, std::span<char> buf, std::string_view shown_path) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(SystemError{"read", std::string(shown_path), errno}.ToError());
  }
}

Status WriteAll(int fd, std::string_view bytes, std::string_view shown_path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError{"write", std::string(shown_path), errno}.ToError());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace tessary::platform
