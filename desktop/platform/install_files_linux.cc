// The update install's files on Linux: mkdtemp, O_EXCL writes, and
// libarchive's disk writer with its secure-extraction flags.
#include "desktop/platform/install_files.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "backend/pkg/errors/strcat.h"
#include "desktop/platform/os_error.h"

namespace tessary::desktop::platform {
namespace {

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string ArchiveText(archive* a, std::string_view fallback) {
  const char* t = archive_error_string(a);
  return t != nullptr && *t != '\0' ? std::string(t) : std::string(fallback);
}

// Whether a link named `link_name` (relative to the folder) with the
// target `target` points inside the folder: a relative target that never
// climbs above it.
bool StaysInside(std::string_view link_name, std::string_view target) {
  if (target.starts_with('/')) return false;
  long depth = 0;
  auto walk = [&depth](std::string_view p, bool count_last) {
    while (!p.empty()) {
      size_t slash = p.find('/');
      std::string_view part = p.substr(0, slash);
      bool last = slash == std::string_view::npos;
      if (last && !count_last) break;
      if (part == "..") {
        --depth;
        if (depth < 0) return false;
      } else if (!part.empty() && part != ".") {
        ++depth;
      }
      if (last) break;
      p.remove_prefix(slash + 1);
    }
    return true;
  };
  // The link lives in the folder of its own name, so the name's last part
  // does not count.
  return walk(link_name, false) && walk(target, true);
}

bool HasDotDot(std::string_view name) {
  while (true) {
    size_t slash = name.find('/');
    if (name.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    name.remove_prefix(slash + 1);
  }
}

Status CheckName(std::string_view name) {
  if (name.empty()) return Fail("archive entry without a name");
  if (name.starts_with('/')) return Fail(StrCat("archive entry \"", name, "\" has an absolute path"));
  if (HasDotDot(name)) return Fail(StrCat("archive entry \"", name, "\" leaves the folder with \"..\""));
  return {};
}

}  // namespace

std::string SystemTempFolder() {
  const char* t = ::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

Result<std::string> MakeFreshFolder(std::string_view base, std::string_view prefix) {
  std::string dir = base.empty() ? SystemTempFolder() : std::string(base);
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return Fail(OsError("realpath", dir, errno));
  std::string tmpl = StrCat(real, "/", prefix, "XXXXXX");
  ::free(real);
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(OsError("mkdtemp", tmpl, errno));
  return tmpl;
}

Status WriteNewFile(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return Fail(OsError("open", path, errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      (void)RemoveFile(path);
      return Fail(OsError("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    (void)RemoveFile(path);
    return Fail(OsError("close", path, err));
  }
  return {};
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(OsError("unlink", path, errno));
  return {};
}

Status UnpackZip(std::string_view bytes, const std::string& folder) {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return Fail("cannot set up the archive reader");
  archive_read_support_format_zip(in.get());
  // Names are checked here and then placed below the folder, which makes
  // them absolute: the absolute-path flag would refuse every one, so that
  // check is ours; the others are libarchive's.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return Fail(ArchiveText(in.get(), "unreadable archive"));
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return Fail(ArchiveText(in.get(), "unreadable archive"));
    std::string name = archive_entry_pathname(entry) != nullptr ? archive_entry_pathname(entry) : "";
    if (auto st = CheckName(name); !st) return st;
    if (const char* target = archive_entry_hardlink(entry)) {
      if (auto st = CheckName(target); !st) return st;
      archive_entry_set_hardlink(entry, StrCat(folder, "/", target).c_str());
    } else {
      switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
        case AE_IFDIR:
          break;
        case AE_IFLNK: {
          const char* target = archive_entry_symlink(entry);
          if (target == nullptr || !StaysInside(name, target))
            return Fail(StrCat("archive entry \"", name, "\" links out of the folder"));
          break;
        }
        default:
          return Fail(StrCat("archive entry \"", name, "\" is neither a file, a folder nor a link"));
      }
    }
    archive_entry_set_pathname(entry, StrCat(folder, "/", name).c_str());
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return Fail(ArchiveText(out.get(), "cannot unpack"));
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int r = archive_read_data_block(in.get(), &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return Fail(ArchiveText(in.get(), "unreadable archive"));
      if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
        return Fail(ArchiveText(out.get(), "cannot unpack"));
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return Fail(ArchiveText(out.get(), "cannot unpack"));
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return Fail(ArchiveText(out.get(), "cannot unpack"));
  return {};
}

Result<std::vector<std::string>> TopLevelFiles(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return Fail(OsError("opendir", folder, errno));
  std::vector<std::string> names;
  int dfd = ::dirfd(d);
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(OsError("readdir", folder, err));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tessary::desktop::platform
