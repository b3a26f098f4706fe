// Temporary sibling, sync and rename.
#include "desktop/platform/replace_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tessary::desktop::platform {
namespace {

Error Sys(std::string op, const std::string& path, int code = errno) {
  return SystemError{std::move(op), path, code}.ToError();
}

}  // namespace

Status ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
  auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp = dir + "/." + name + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Sys("create", tmp));
  auto fail = [&](std::string op) {
    Error e = Sys(std::move(op), tmp);
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(e);
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // The file is in place; a folder that cannot be synced is no failure.
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail(Sys("mkdir", path, ENOENT));
  for (size_t at = 1;; ++at) {
    at = path.find('/', at);
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return Fail(Sys("mkdir", part));
    if (at == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Sys("stat", path));
  if (!S_ISDIR(st.st_mode)) return Fail(Sys("mkdir", path, ENOTDIR));
  return {};
}

}  // namespace tessary::desktop::platform
