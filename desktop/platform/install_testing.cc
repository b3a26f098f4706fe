#include "desktop/platform/install_testing.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "backend/testsupport/archives.h"

namespace tessary::desktop::platform::testing {

std::string MakeZip(const std::vector<ZipEntry>& entries) {
  tessary::testsupport::ArchiveBuilder zip(tessary::testsupport::ArchiveFormat::kZip);
  for (const auto& e : entries) {
    switch (e.kind) {
      case ZipEntry::Kind::kFile: zip.File(e.name, e.content, e.mode); break;
      case ZipEntry::Kind::kDir: zip.Dir(e.name, e.mode); break;
      case ZipEntry::Kind::kSymlink: zip.Symlink(e.name, e.content); break;
    }
  }
  return zip.Finish();
}

std::string ReadReport(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "(cannot open the report)";
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20'000) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tessary::desktop::platform::testing
