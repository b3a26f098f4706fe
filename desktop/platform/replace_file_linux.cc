// Temporary sibling, sync and rename.
#include "desktop/platform/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backend/platform/io.h"
#include "backend/platform/root.h"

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
  tessary::platform::Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return Fail(Sys("open", dir));
  // The node's writer does the work; its errors name the file without its
  // folder, so the folder goes in front.
  if (auto replaced = tessary::platform::ReplaceFile(folder, name, bytes, {.mode = mode, .temp_name = {}}); !replaced)
    return Fail(Error::Prefix(dir, replaced.error()));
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
