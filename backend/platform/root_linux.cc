// Confined folders on Linux: openat2 beneath a root descriptor, or a
// userspace walk over O_PATH descriptors where the kernel lacks openat2.
#include "backend/platform/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

namespace tessary::platform {
namespace {

// Links followed in one resolution, as the kernel's own limit.
constexpr int kMaxLinkHops = 40;
// openat2 answers EAGAIN when a rename raced with a ".." step; it is safe to
// try again, but not forever.
constexpr int kMaxKernelRetries = 32;

std::string Shown(std::string_view rel) { return rel.empty() ? std::string(".") : std::string(rel); }

Error Errno(std::string_view op, std::string_view path, int code = errno) { return PathError(op, path, code); }

FileInfo InfoOf(const struct stat& st) {
  FileInfo fi;
  switch (st.st_mode & S_IFMT) {
    case S_IFREG: fi.kind = FileInfo::Kind::kRegular; break;
    case S_IFDIR: fi.kind = FileInfo::Kind::kDir; break;
    case S_IFLNK: fi.kind = FileInfo::Kind::kLink; break;
    default: fi.kind = FileInfo::Kind::kOther; break;
  }
  fi.size = st.st_size;
  fi.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  fi.mode = st.st_mode & 07777;
  fi.uid = st.st_uid;
  fi.dev = st.st_dev;
  fi.ino = st.st_ino;
  fi.nlink = st.st_nlink;
  return fi;
}

int NativeFlags(unsigned flags) {
  int f = 0;
  switch (flags & 3u) {
    case kOpenWrite: f = O_WRONLY; break;
    case kOpenReadWrite: f = O_RDWR; break;
    default: f = O_RDONLY; break;
  }
  if (flags & kOpenCreate) f |= O_CREAT;
  if (flags & kOpenExclusive) f |= O_EXCL | O_NOFOLLOW;
  if (flags & kOpenTruncate) f |= O_TRUNC;
  if (flags & kOpenAppend) f |= O_APPEND;
  return f;
}

bool ValidName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// readlinkat into a string; `name` may be "" for an O_PATH descriptor of
// the link itself.
bool ReadLinkText(int dir, const char* name, std::string& out) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir, name, buf.data(), buf.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      out = std::move(buf);
      return true;
    }
    if (buf.size() >= 65536) {
      errno = ENAMETOOLONG;
      return false;
    }
    buf.resize(buf.size() * 2);
  }
}

// Pushes the segments of `text` to the front of `queue`, in order. A text
// that ends in "/" gets a trailing "." so that the last real segment must
// be a folder.
void Splice(std::deque<std::string>& queue, std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view seg = text.substr(start, slash - start);
    if (!seg.empty() && seg != ".") parts.emplace_back(seg);
    start = slash + 1;
  }
  if (!text.empty() && (text.back() == '/' || text.ends_with("/.")) && !parts.empty()) parts.emplace_back(".");
  queue.insert(queue.begin(), parts.begin(), parts.end());
}

// The userspace resolver: one segment at a time on O_PATH descriptors, so
// no step ever hands the kernel more than one name. ".." pops back to the
// descriptor it came from and never past the root; links are read and
// their targets spliced into the remaining segments; an absolute target is
// refused wherever it points.
Result<Fd> ResolveUser(int root, std::string_view rel, int flags, unsigned mode, bool follow, std::string_view op) {
  if (!rel.empty() && rel.front() == '/') return Fail(EscapeError(op, rel));
  std::deque<std::string> queue;
  Splice(queue, rel);
  std::vector<Fd> stack;  // descriptors below the root, innermost last
  auto cur = [&] { return stack.empty() ? root : stack.back().get(); };
  int hops = 0;
  auto splice_link = [&](std::string target) -> Status {
    if (++hops > kMaxLinkHops) return Fail(Errno(op, rel, ELOOP));
    if (target.empty()) return Fail(Errno(op, rel, ENOENT));
    if (target.front() == '/') return Fail(EscapeError(op, rel));
    Splice(queue, target);
    return {};
  };

  for (;;) {
    if (queue.empty()) queue.emplace_back(".");
    std::string name = std::move(queue.front());
    queue.pop_front();
    const bool last = queue.empty();
    if (name == "..") {
      if (stack.empty()) return Fail(EscapeError(op, rel));
      stack.pop_back();
      if (last) queue.emplace_back(".");
      continue;
    }
    if (last) {
      // "." is the current folder itself: nothing to follow.
      const bool self = name == ".";
      int fd = ::openat(cur(), name.c_str(), flags | O_CLOEXEC | (self ? 0 : O_NOFOLLOW), mode);
      if (fd >= 0) {
        Fd opened(fd);
        if (!follow || self || (flags & O_PATH) == 0) return opened;
        struct stat st;
        if (::fstat(fd, &st) != 0) return Fail(Errno(op, rel));
        if (!S_ISLNK(st.st_mode)) return opened;
        std::string target;
        if (!ReadLinkText(fd, "", target)) return Fail(Errno(op, rel));
        if (auto s = splice_link(std::move(target)); !s) return Fail(s.error());
        continue;
      }
      int err = errno;
      if (follow && !self && (err == ELOOP || err == ENOTDIR) && !(flags & O_EXCL)) {
        struct stat st;
        if (::fstatat(cur(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          std::string target;
          if (!ReadLinkText(cur(), name.c_str(), target)) return Fail(Errno(op, rel));
          if (auto s = splice_link(std::move(target)); !s) return Fail(s.error());
          continue;
        }
      }
      return Fail(Errno(op, rel, err));
    }
    if (name == ".") continue;
    int fd = ::openat(cur(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(Errno(op, rel));
    Fd step(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return Fail(Errno(op, rel));
    if (S_ISLNK(st.st_mode)) {
      std::string target;
      if (!ReadLinkText(fd, "", target)) return Fail(Errno(op, rel));
      if (auto s = splice_link(std::move(target)); !s) return Fail(s.error());
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return Fail(Errno(op, rel, ENOTDIR));
    stack.push_back(std::move(step));
  }
}

Result<Fd> ResolveKernel(int root, std::string_view rel, int flags, unsigned mode, bool follow, std::string_view op) {
  std::string path = rel.empty() ? std::string(".") : std::string(rel);
  if (path.find('\0') != std::string::npos) return Fail(Errno(op, rel, EINVAL));
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  // openat2 refuses a mode without a flag that creates (O_TMPFILE holds
  // the O_DIRECTORY bit, so it is tested whole).
  how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    int err = errno;
    if (err == EAGAIN || err == EINTR) {
      if (attempt < kMaxKernelRetries) continue;
      // Renames keep racing with our ".." steps: the walk on descriptors
      // does not depend on them.
      return ResolveUser(root, rel, flags, mode, follow, op);
    }
    // Beneath a root openat2 says EXDEV only for a path that would leave it.
    if (err == EXDEV) return Fail(EscapeError(op, rel));
    return Fail(Errno(op, rel, err));
  }
}

// Leaves a descriptor opened with O_NONBLOCK in blocking mode again.
void ClearNonblock(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0 && (fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

// Splits "a/b/c" into ("a/b", "c") after dropping trailing "/" and "/.".
bool SplitLast(std::string_view rel, std::string_view& dir, std::string_view& name) {
  for (;;) {
    if (rel.ends_with("/")) rel.remove_suffix(1);
    else if (rel.ends_with("/.")) rel.remove_suffix(2);
    else break;
  }
  size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) {
    dir = {};
    name = rel;
  } else {
    dir = rel.substr(0, slash);
    name = rel.substr(slash + 1);
  }
  return ValidName(name);
}

}  // namespace

// --- Fd ---------------------------------------------------------------

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

Fd::~Fd() { reset(); }

int Fd::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<Fd> Fd::Dup() const {
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(Errno("dup", ""));
  return Fd(fd);
}

// --- errors -------------------------------------------------------------

const Error& ErrEscape() {
  static const Error e = Error::New(std::string(kEscapeText));
  return e;
}

const Error& ErrSpecial() {
  static const Error e = Error::New(std::string(kSpecialText));
  return e;
}

std::string DescribeCode(int code) {
  if (code == kEscapeCode) return std::string(kEscapeText);
  if (code == kSpecialCode) return std::string(kSpecialText);
  return SystemError::Describe(code);
}

Error PathError(std::string_view op, std::string_view path, int code) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += DescribeCode(code);
  std::vector<Error> inner;
  if (code == kEscapeCode) inner.push_back(ErrEscape());
  if (code == kSpecialCode) inner.push_back(ErrSpecial());
  return Error::WithPayload(std::move(text), SystemError{std::string(op), std::string(path), code}, std::move(inner));
}

Error EscapeError(std::string_view op, std::string_view path) { return PathError(op, Shown(path), kEscapeCode); }

bool IsEscape(const Error& err) { return err.Is(ErrEscape()); }

// --- descriptors ----------------------------------------------------------

Result<FileInfo> StatFd(const Fd& fd, std::string_view shown_path) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(Errno("stat", shown_path));
  return InfoOf(st);
}

bool DirEntry::IsLink() const { return type == DT_LNK; }
bool DirEntry::IsDir() const { return type == DT_DIR; }

Result<std::vector<DirEntry>> ListFd(const Fd& dir, std::string_view shown_path) {
  // A fresh open of "." rather than a dup: it works on O_PATH descriptors
  // and keeps the caller's offset out of the listing.
  int fd = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("list", shown_path));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return Fail(Errno("list", shown_path, err));
  }
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    out.push_back(DirEntry{std::string(name), e->d_type});
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Errno("list", shown_path, err));
  return out;
}

Status Sync(const Fd& fd) {
  if (::fsync(fd.get()) != 0) return Fail(Errno("fsync", ""));
  return {};
}

Status DataSync(const Fd& fd) {
  if (::fdatasync(fd.get()) != 0) return Fail(Errno("fdatasync", ""));
  return {};
}

bool KernelResolverAvailable() {
  static const bool available = [] {
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
    if (fd < 0) return false;
    ::close(static_cast<int>(fd));
    return true;
  }();
  return available;
}

// --- *At mutations ----------------------------------------------------------

Status MkdirAt(const Fd& dir, std::string_view name, unsigned mode) {
  if (!ValidName(name)) return Fail(Errno("mkdir", name, EINVAL));
  if (::mkdirat(dir.get(), std::string(name).c_str(), mode) != 0) return Fail(Errno("mkdir", name));
  return {};
}

Status UnlinkAt(const Fd& dir, std::string_view name) {
  if (!ValidName(name)) return Fail(Errno("remove", name, EINVAL));
  if (::unlinkat(dir.get(), std::string(name).c_str(), 0) != 0) return Fail(Errno("remove", name));
  return {};
}

Status RemoveDirAt(const Fd& dir, std::string_view name) {
  if (!ValidName(name)) return Fail(Errno("remove", name, EINVAL));
  if (::unlinkat(dir.get(), std::string(name).c_str(), AT_REMOVEDIR) != 0) return Fail(Errno("remove", name));
  return {};
}

Status RenameAt(const Fd& from_dir, std::string_view from_name, const Fd& to_dir, std::string_view to_name,
                unsigned flags) {
  if (!ValidName(from_name) || !ValidName(to_name)) return Fail(Errno("rename", from_name, EINVAL));
  unsigned native = 0;
  if (flags & kRenameNoReplace) native |= RENAME_NOREPLACE;
  if (flags & kRenameExchange) native |= RENAME_EXCHANGE;
  if (::renameat2(from_dir.get(), std::string(from_name).c_str(), to_dir.get(), std::string(to_name).c_str(),
                  native) != 0)
    return Fail(Errno("rename", from_name));
  return {};
}

Result<Fd> CreateAt(const Fd& dir, std::string_view name, unsigned flags, unsigned mode) {
  if (!ValidName(name)) return Fail(Errno("create", name, EINVAL));
  int f = NativeFlags(flags) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  int fd = ::openat(dir.get(), std::string(name).c_str(), f, mode);
  if (fd < 0) return Fail(Errno("create", name));
  return Fd(fd);
}

Result<Fd> OpenAt(const Fd& dir, std::string_view name, unsigned flags, unsigned mode) {
  if (!ValidName(name)) return Fail(Errno("open", name, EINVAL));
  int f = NativeFlags(flags) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  int fd = ::openat(dir.get(), std::string(name).c_str(), f, mode);
  if (fd < 0) return Fail(Errno("open", name));
  return Fd(fd);
}

Result<std::string> ReadlinkAt(const Fd& dir, std::string_view name) {
  if (!ValidName(name)) return Fail(Errno("readlink", name, EINVAL));
  std::string out;
  if (!ReadLinkText(dir.get(), std::string(name).c_str(), out)) return Fail(Errno("readlink", name));
  return out;
}

Result<FileInfo> LstatAt(const Fd& dir, std::string_view name) {
  if (!ValidName(name)) return Fail(Errno("lstat", name, EINVAL));
  struct stat st;
  if (::fstatat(dir.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(Errno("lstat", name));
  return InfoOf(st);
}

Status SymlinkAt(const Fd& dir, std::string_view name, std::string_view target) {
  if (!ValidName(name) || target.empty() || target.find('\0') != std::string_view::npos)
    return Fail(Errno("symlink", name, EINVAL));
  if (::symlinkat(std::string(target).c_str(), dir.get(), std::string(name).c_str()) != 0)
    return Fail(Errno("symlink", name));
  return {};
}

Status LinkAt(const Fd& from_dir, std::string_view from_name, const Fd& to_dir, std::string_view to_name) {
  if (!ValidName(from_name) || !ValidName(to_name)) return Fail(Errno("link", to_name, EINVAL));
  if (::linkat(from_dir.get(), std::string(from_name).c_str(), to_dir.get(), std::string(to_name).c_str(), 0) != 0)
    return Fail(Errno("link", to_name));
  return {};
}

Status ChmodFd(const Fd& fd, unsigned mode) {
  if (::fchmod(fd.get(), mode) != 0) return Fail(Errno("chmod", ""));
  return {};
}

// --- Root -------------------------------------------------------------------

namespace {

Result<Fd> Resolve(const Root& root, std::string_view rel, int flags, unsigned mode, bool follow,
                   std::string_view op) {
  // A NUL would cut a segment short in the system call: another name.
  if (rel.find('\0') != std::string_view::npos) return Fail(Errno(op, rel, EINVAL));
  if (root.Uses() == Resolver::kKernel) return ResolveKernel(root.Descriptor().get(), rel, flags, mode, follow, op);
  return ResolveUser(root.Descriptor().get(), rel, flags, mode, follow, op);
}

Result<OpenedFile> OpenChecked(const Root& root, std::string_view rel, int flags, unsigned mode, bool follow,
                               std::string_view op) {
  auto fd = Resolve(root, rel, flags | O_NONBLOCK | O_NOCTTY, mode, follow, op);
  if (!fd) return Fail(fd.error());
  auto info = StatFd(*fd, Shown(rel));
  if (!info) return Fail(info.error());
  if (!info->IsRegular() && !info->IsDir()) return Fail(PathError(op, Shown(rel), kSpecialCode));
  ClearNonblock(fd->get());
  return OpenedFile{std::move(*fd), *info};
}

}  // namespace

Result<Root> Root::Open(std::string_view path, Resolver resolver) {
  if (resolver == Resolver::kAuto) resolver = KernelResolverAvailable() ? Resolver::kKernel : Resolver::kUser;
  if (resolver == Resolver::kKernel && !KernelResolverAvailable()) return Fail(Errno("open", path, ENOSYS));
  std::string p(path);
  if (p.empty() || p.find('\0') != std::string::npos) return Fail(Errno("open", path, ENOENT));
  // Read access is asked for on purpose: a folder we may not list is
  // reported as refused when it is opened, not later on every request.
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open", path));
  return Root(Fd(fd), std::move(p), resolver);
}

Result<FileInfo> Root::Stat(std::string_view rel) const {
  auto fd = Resolve(*this, rel, O_PATH, 0, true, "stat");
  if (!fd) return Fail(fd.error());
  return StatFd(*fd, Shown(rel));
}

Result<FileInfo> Root::Lstat(std::string_view rel) const {
  auto fd = Resolve(*this, rel, O_PATH, 0, false, "lstat");
  if (!fd) return Fail(fd.error());
  return StatFd(*fd, Shown(rel));
}

Result<OpenedFile> Root::OpenRead(std::string_view rel) const { return OpenChecked(*this, rel, O_RDONLY, 0, true, "open"); }

Result<OpenedFile> Root::OpenFile(std::string_view rel, unsigned flags, unsigned mode) const {
  const bool exclusive = (flags & kOpenExclusive) && (flags & kOpenCreate);
  return OpenChecked(*this, rel, NativeFlags(flags), mode, !exclusive, "open");
}

Result<Fd> Root::OpenFolder(std::string_view rel) const {
  return Resolve(*this, rel, O_RDONLY | O_DIRECTORY, 0, true, "open");
}

Result<Root> Root::Sub(std::string_view rel) const {
  auto fd = OpenFolder(rel);
  if (!fd) return Fail(fd.error());
  std::string path = path_;
  if (!rel.empty() && rel != ".") {
    if (!path.ends_with('/')) path += '/';
    path += rel;
  }
  return Root(std::move(*fd), std::move(path), resolver_);
}

Result<Parent> Root::OpenParent(std::string_view rel) const {
  std::string_view dir, name;
  if (!SplitLast(rel, dir, name)) return Fail(Errno("open", Shown(rel), EINVAL));
  auto fd = Resolve(*this, dir, O_PATH | O_DIRECTORY, 0, true, "open");
  if (!fd) {
    // Report against the whole path the caller asked for.
    const SystemError* se = fd.error().As<SystemError>();
    if (se != nullptr) return Fail(PathError(se->op, Shown(rel), se->code));
    return Fail(fd.error());
  }
  return Parent{std::move(*fd), std::string(name)};
}

Result<std::vector<DirEntry>> Root::List(std::string_view rel) const {
  auto fd = Resolve(*this, rel, O_RDONLY | O_DIRECTORY, 0, true, "list");
  if (!fd) return Fail(fd.error());
  return ListFd(*fd, Shown(rel));
}

Result<std::string> Root::Readlink(std::string_view rel) const {
  auto p = OpenParent(rel);
  if (!p) return Fail(p.error());
  std::string out;
  if (!ReadLinkText(p->dir.get(), p->name.c_str(), out)) return Fail(Errno("readlink", Shown(rel)));
  return out;
}

Status Root::Mkdir(std::string_view rel, unsigned mode) const {
  auto p = OpenParent(rel);
  if (!p) return Fail(p.error());
  if (::mkdirat(p->dir.get(), p->name.c_str(), mode) != 0) return Fail(Errno("mkdir", Shown(rel)));
  return {};
}

Status Root::MkdirAll(std::string_view rel, unsigned mode) const {
  if (rel.find('\0') != std::string_view::npos) return Fail(Errno("mkdir", rel, EINVAL));
  if (auto st = Stat(rel); st && st->IsDir()) return {};
  // Each level is made with one name under a descriptor that was itself
  // resolved from the root, so a link met on the way is judged by the same
  // rules as any lookup.
  std::vector<std::string_view> segs;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view seg = rel.substr(start, slash - start);
    if (!seg.empty() && seg != ".") segs.push_back(seg);
    start = slash + 1;
  }
  std::string prefix;
  Fd parent;
  auto pd = fd_.Dup();
  if (!pd) return Fail(pd.error());
  parent = std::move(*pd);
  for (std::string_view seg : segs) {
    if (seg == "..") return Fail(Errno("mkdir", Shown(rel), EINVAL));
    if (!prefix.empty()) prefix += '/';
    prefix += seg;
    std::string name(seg);
    if (::mkdirat(parent.get(), name.c_str(), mode) != 0 && errno != EEXIST)
      return Fail(Errno("mkdir", prefix));
    auto next = Resolve(*this, prefix, O_PATH | O_DIRECTORY, 0, true, "mkdir");
    if (!next) return Fail(next.error());
    parent = std::move(*next);
  }
  return {};
}

Status Root::Remove(std::string_view rel) const {
  auto p = OpenParent(rel);
  if (!p) return Fail(p.error());
  struct stat st;
  if (::fstatat(p->dir.get(), p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(Errno("remove", Shown(rel)));
  int flag = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(p->dir.get(), p->name.c_str(), flag) != 0) return Fail(Errno("remove", Shown(rel)));
  return {};
}

Status Root::RemoveAll(std::string_view rel) const {
  auto p = OpenParent(rel);
  if (!p) return Fail(p.error());
  struct stat st;
  if (::fstatat(p->dir.get(), p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(Errno("remove", Shown(rel)));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(p->dir.get(), p->name.c_str(), 0) != 0) return Fail(Errno("remove", Shown(rel)));
    return {};
  }
  // An explicit stack of open folders, one per level: no recursion, and
  // every step is one name under a descriptor we hold, never followed.
  struct Frame {
    DIR* dir;
    std::string name;  // this folder's name in the frame below
    int passes;
  };
  std::vector<Frame> stack;
  auto close_all = [&] {
    for (auto& f : stack) ::closedir(f.dir);
    stack.clear();
  };
  auto push = [&](int parent, const std::string& name) -> bool {
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      int err = errno;
      ::close(fd);
      errno = err;
      return false;
    }
    stack.push_back(Frame{d, name, 0});
    return true;
  };
  if (!push(p->dir.get(), p->name)) return Fail(Errno("remove", Shown(rel)));
  while (!stack.empty()) {
    Frame& top = stack.back();
    int dfd = ::dirfd(top.dir);
    errno = 0;
    struct dirent* e = ::readdir(top.dir);
    if (e != nullptr) {
      std::string name(e->d_name);
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat est;
        if (::fstatat(dfd, name.c_str(), &est, AT_SYMLINK_NOFOLLOW) == 0) is_dir = S_ISDIR(est.st_mode);
      }
      if (!is_dir) {
        if (::unlinkat(dfd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR) {
          Error err = Errno("remove", Shown(rel));
          close_all();
          return Fail(err);
        }
      }
      if (::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
      if (errno != ENOTEMPTY && errno != EEXIST) {
        Error err = Errno("remove", Shown(rel));
        close_all();
        return Fail(err);
      }
      if (!push(dfd, name)) {
        Error err = Errno("remove", Shown(rel));
        close_all();
        return Fail(err);
      }
      continue;
    }
    if (errno != 0) {
      Error err = Errno("remove", Shown(rel));
      close_all();
      return Fail(err);
    }
    // This folder is listed out: remove it from the one below.
    Frame done = top;
    stack.pop_back();
    int parent_fd = stack.empty() ? p->dir.get() : ::dirfd(stack.back().dir);
    if (::unlinkat(parent_fd, done.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
      ::closedir(done.dir);
      continue;
    }
    int err = errno;
    // Entries may have been skipped while the folder changed under the
    // listing, or made by someone else meanwhile: list it again, a few times.
    if ((err == ENOTEMPTY || err == EEXIST) && done.passes < 3) {
      ::rewinddir(done.dir);
      done.passes++;
      stack.push_back(done);
      continue;
    }
    ::closedir(done.dir);
    close_all();
    return Fail(Errno("remove", Shown(rel), err));
  }
  return {};
}

Status Root::Rename(std::string_view from, std::string_view to, unsigned flags) const {
  auto a = OpenParent(from);
  if (!a) return Fail(a.error());
  auto b = OpenParent(to);
  if (!b) return Fail(b.error());
  unsigned native = 0;
  if (flags & kRenameNoReplace) native |= RENAME_NOREPLACE;
  if (flags & kRenameExchange) native |= RENAME_EXCHANGE;
  if (::renameat2(a->dir.get(), a->name.c_str(), b->dir.get(), b->name.c_str(), native) != 0)
    return Fail(Errno("rename", Shown(from)));
  return {};
}

// --- absolute paths ---------------------------------------------------------

Result<FileInfo> StatPath(std::string_view path) {
  struct stat st;
  if (::stat(std::string(path).c_str(), &st) != 0) return Fail(Errno("stat", path));
  return InfoOf(st);
}

Result<FileInfo> LstatPath(std::string_view path) {
  struct stat st;
  if (::lstat(std::string(path).c_str(), &st) != 0) return Fail(Errno("lstat", path));
  return InfoOf(st);
}

Status MkdirPath(std::string_view path, unsigned mode) {
  if (::mkdir(std::string(path).c_str(), mode) != 0) return Fail(Errno("mkdir", path));
  return {};
}

std::uint32_t EffectiveUid() { return ::geteuid(); }

std::string SystemTempDir() {
  const char* t = ::getenv("TMPDIR");
  if (t != nullptr && t[0] == '/') return t;
  return "/tmp";
}

}  // namespace tessary::platform
