// Unpacking a runtime archive inside a confined folder, and the size of
// what was unpacked.
#include "backend/cmd/tessary-node/runtime/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "backend/internal/domain/computerspec/computerspec.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/platform/io.h"

namespace tessary::node {
namespace {

// A cleaned entry name that stays below the unpacking folder, or an
// escape error. "." (the folder itself) is returned as is.
Result<std::string> EntryName(const char* raw, std::string_view what) {
  if (raw == nullptr) return Fail(platform::PathError("unpack", what, EINVAL));
  std::string name = computerspec::CleanSlash(raw);
  if (name.starts_with('/') || name == ".." || name.starts_with("../")) return Fail(platform::EscapeError("unpack", raw));
  return name;
}

std::string_view ParentOf(std::string_view name) {
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

Status MakeParents(const platform::Root& root, std::string_view name) {
  std::string_view parent = ParentOf(name);
  if (parent.empty()) return {};
  return root.MkdirAll(parent, 0755);
}

Status CloseChecked(platform::Fd fd, std::string_view shown) {
  if (::close(fd.release()) != 0) return Fail(platform::PathError("close", shown, errno));
  return {};
}

Error ArchiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return Error::New(StrCat("runtime archive: ", text != nullptr ? text : "cannot be read"));
}

// writeFrom: the entry's data into a new file (an existing name fails).
Status WriteEntry(struct archive* a, const platform::Root& root, const std::string& name, unsigned mode) {
  auto parent = root.OpenParent(name);
  if (!parent) return Fail(parent.error());
  auto fd = platform::CreateAt(parent->dir, parent->name, platform::kOpenWrite, mode & 0777);
  if (!fd) return Fail(fd.error());
  for (;;) {
    const void* buf = nullptr;
    size_t len = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a, &buf, &len, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Fail(ArchiveError(a));
    // Sparse entries come with gaps; the file is written densely.
    if (offset >= 0 && ::lseek(fd->get(), offset, SEEK_SET) < 0) return Fail(platform::PathError("seek", name, errno));
    if (auto w = platform::WriteAll(fd->get(), std::string_view(static_cast<const char*>(buf), len), name); !w) return w;
  }
  return CloseChecked(std::move(*fd), name);
}

// An entry's name as UTF-8 where the archive says what it is, else its
// raw bytes.
const char* EntryText(const char* utf8, const char* raw) { return utf8 != nullptr ? utf8 : raw; }

Status ExtractArchive(struct archive* a, const platform::Root& root) {
  bool checked_filter = false;
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return Fail(ArchiveError(a));
    if (!checked_filter) {
      // A plain tar is no runtime archive: only gzip is read.
      if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) return Fail("runtime archive: not gzip-compressed");
      checked_filter = true;
    }
    auto name = EntryName(EntryText(archive_entry_pathname_utf8(e), archive_entry_pathname(e)), "entry");
    if (!name) return Fail(name.error());
    if (const char* hard = EntryText(archive_entry_hardlink_utf8(e), archive_entry_hardlink(e)); hard != nullptr) {
      auto target = EntryName(hard, "link");
      if (!target) return Fail(target.error());
      if (*name == "." || *target == ".") return Fail(platform::PathError("link", *name, EINVAL));
      if (auto st = MakeParents(root, *name); !st) return st;
      auto from = root.OpenParent(*target);
      if (!from) return Fail(from.error());
      auto to = root.OpenParent(*name);
      if (!to) return Fail(to.error());
      if (auto st = platform::LinkAt(from->dir, from->name, to->dir, to->name); !st) return st;
      continue;
    }
    switch (archive_entry_filetype(e)) {
      case AE_IFREG: {
        if (*name == ".") return Fail(platform::PathError("create", *name, EINVAL));
        if (auto st = MakeParents(root, *name); !st) return st;
        if (auto st = WriteEntry(a, root, *name, archive_entry_perm(e)); !st) return st;
        break;
      }
      case AE_IFLNK: {
        const char* target = EntryText(archive_entry_symlink_utf8(e), archive_entry_symlink(e));
        if (*name == "." || target == nullptr) return Fail(platform::PathError("symlink", *name, EINVAL));
        if (auto st = MakeParents(root, *name); !st) return st;
        auto to = root.OpenParent(*name);
        if (!to) return Fail(to.error());
        if (auto st = platform::SymlinkAt(to->dir, to->name, target); !st) return st;
        break;
      }
      case AE_IFDIR:
        if (*name != ".") {
          if (auto st = root.MkdirAll(*name, 0755); !st) return st;
        }
        break;
      default:
        // Devices, FIFOs and the like have no place in a runtime.
        if (archive_read_data_skip(a) < ARCHIVE_WARN) return Fail(ArchiveError(a));
        break;
    }
  }
}

struct ArchiveReader {
  struct archive* a = archive_read_new();
  ArchiveReader() {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  }
  ~ArchiveReader() { archive_read_free(a); }
};

}  // namespace

Status ExtractFd(const platform::Fd& archive, const platform::Root& folder) {
  ArchiveReader r;
  if (r.a == nullptr) return Fail("runtime archive: no reader");
  if (archive_read_open_fd(r.a, archive.get(), 256 << 10) != ARCHIVE_OK) return Fail(ArchiveError(r.a));
  return ExtractArchive(r.a, folder);
}

Status ExtractMemory(std::string_view archive, const platform::Root& folder) {
  ArchiveReader r;
  if (r.a == nullptr) return Fail("runtime archive: no reader");
  if (archive_read_open_memory(r.a, archive.data(), archive.size()) != ARCHIVE_OK) return Fail(ArchiveError(r.a));
  return ExtractArchive(r.a, folder);
}

int64_t DirSize(const platform::Root& root, std::string_view rel) {
  auto top = root.OpenFolder(rel);
  if (!top) return 0;
  int64_t total = 0;
  std::vector<platform::Fd> stack;
  stack.push_back(std::move(*top));
  while (!stack.empty()) {
    platform::Fd dir = std::move(stack.back());
    stack.pop_back();
    auto entries = platform::ListFd(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      auto info = platform::LstatAt(dir, e.name);
      if (!info) continue;
      if (info->IsRegular()) {
        total += info->size;
      } else if (info->IsDir()) {
        if (auto sub = platform::OpenAt(dir, e.name, platform::kOpenRead)) stack.push_back(std::move(*sub));
      }
    }
  }
  return total;
}

}  // namespace tessary::node
