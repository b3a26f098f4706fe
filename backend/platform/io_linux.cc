// Byte I/O and one-name operations on Linux descriptors.
#include "backend/platform/io.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace tessary::platform {

namespace {

// Temporary names tried before giving up on a crowded folder.
constexpr int kTempNameAttempts = 16;

bool OneName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A random decimal suffix; only unlikely to clash, never secret.
std::string RandomSuffix() {
  uint64_t v = 0;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
    static std::atomic<uint64_t> counter{0};
    v = static_cast<uint64_t>(::getpid()) << 32 ^ counter.fetch_add(1);
  }
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v % 1'000'000'000'000ull));
  return buf;
}

int OpenAt(const Fd& dir, std::string_view name, int flags, unsigned mode = 0) {
  int fd;
  do fd = ::openat(dir.get(), std::string(name).c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Result<size_t> ReadSome(int fd, std::span<char> buf, std::string_view shown_path) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(PathError("read", shown_path, errno));
  }
}

Result<std::string> ReadAll(int fd, size_t limit, std::string_view shown_path) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = ReadSome(fd, buf, shown_path);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    if (*n > limit - out.size()) return Fail(PathError("read", shown_path, EFBIG));
    out.append(buf, *n);
  }
}

Result<size_t> PreadFull(int fd, std::span<char> buf, int64_t offset, std::string_view shown_path) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", shown_path, errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Status WriteAll(int fd, std::string_view bytes, std::string_view shown_path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", shown_path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status WriteAll(int fd, std::initializer_list<std::string_view> pieces, std::string_view shown_path) {
  std::vector<iovec> v;
  for (auto p : pieces)
    if (!p.empty()) v.push_back({const_cast<char*>(p.data()), p.size()});
  size_t first = 0;
  while (first < v.size()) {
    ssize_t n = ::writev(fd, v.data() + first, static_cast<int>(v.size() - first));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", shown_path, errno));
    }
    for (auto done = static_cast<size_t>(n); done > 0 && first < v.size();) {
      size_t step = std::min(done, v[first].iov_len);
      v[first].iov_base = static_cast<char*>(v[first].iov_base) + step;
      v[first].iov_len -= step;
      done -= step;
      if (v[first].iov_len == 0) ++first;
    }
  }
  return {};
}

Status SendAll(int socket, std::string_view bytes, std::string_view shown_path) {
  while (!bytes.empty()) {
    ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("send", shown_path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status MakeFolders(std::string_view path, unsigned mode) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return Fail(PathError("mkdir", path, EINVAL));
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string part(path.substr(0, i));
    if (::mkdir(part.c_str(), mode) == 0) continue;
    if (errno != EEXIST) return Fail(PathError("mkdir", part, errno));
    struct stat st;
    if (::stat(part.c_str(), &st) != 0) return Fail(PathError("mkdir", part, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(PathError("mkdir", part, ENOTDIR));
  }
  return {};
}

Status ReplaceFile(const Fd& dir, std::string_view name, std::string_view bytes, const ReplaceOptions& options) {
  if (!OneName(name)) return Fail(PathError("create", name, EINVAL));
  std::string temp = options.temp_name;
  Fd file;
  if (!temp.empty()) {
    if (!OneName(temp)) return Fail(PathError("create", temp, EINVAL));
    file.reset(OpenAt(dir, temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, options.mode));
    if (!file) return Fail(PathError("create", temp, errno));
  } else {
    for (int i = 0; i < kTempNameAttempts && !file; ++i) {
      temp = std::string(name) + "." + RandomSuffix();
      file.reset(OpenAt(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, options.mode));
      if (!file && errno != EEXIST) return Fail(PathError("create", temp, errno));
    }
    if (!file) return Fail(PathError("create", temp, EEXIST));
  }
  auto fail = [&](Error e) {
    file.reset();
    (void)::unlinkat(dir.get(), temp.c_str(), 0);
    return Fail(std::move(e));
  };
  // An old sibling keeps its mode through O_TRUNC, and the umask trims a
  // new one: set the bits explicitly.
  if (::fchmod(file.get(), options.mode) != 0) return fail(PathError("chmod", temp, errno));
  if (auto written = WriteAll(file.get(), bytes, temp); !written) return fail(written.error());
  if (::fsync(file.get()) != 0) return fail(PathError("sync", temp, errno));
  if (::close(file.release()) != 0) return fail(PathError("close", temp, errno));
  if (::renameat(dir.get(), temp.c_str(), dir.get(), std::string(name).c_str()) != 0)
    return fail(PathError("rename", temp, errno));
  // The file is in place; a folder that cannot be synced is no failure.
  (void)::fsync(dir.get());
  return {};
}

Result<Fd> OpenFolderAt(const Fd& dir, std::string_view name) {
  if (!OneName(name)) return Fail(PathError("open", name, EINVAL));
  // O_NOFOLLOW on a link gives ELOOP; O_DIRECTORY on one gives ENOTDIR on
  // some kernels: either way the entry is no folder of ours.
  int fd = OpenAt(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(PathError("open", name, errno));
  return Fd(fd);
}

Result<OpenedFile> OpenRegularAt(const Fd& dir, std::string_view name) {
  if (!OneName(name)) return Fail(PathError("open", name, EINVAL));
  int fd = OpenAt(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(PathError("open", name, errno));
  Fd owned(fd);
  auto info = StatFd(owned, name);
  if (!info) return Fail(info.error());
  if (!info->IsRegular()) return Fail(PathError("open", name, kSpecialCode));
  // Back to blocking reads now that it is known to be a regular file.
  if (int fl = ::fcntl(fd, F_GETFL); fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return OpenedFile{std::move(owned), *info};
}

Result<Fd> OpenListedFileAt(const Fd& dir, std::string_view name) {
  if (!OneName(name)) return Fail(PathError("open", name, EINVAL));
  int fd = OpenAt(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(PathError("open", name, errno));
  return Fd(fd);
}

Result<Fd> OpenParentOf(const Fd& dir, std::string_view shown_path) {
  int fd = OpenAt(dir, "..", O_PATH | O_DIRECTORY);
  if (fd < 0) return Fail(PathError("open", shown_path, errno));
  return Fd(fd);
}

}  // namespace tessary::platform
