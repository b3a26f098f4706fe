// Copies, moves and renames between paths of the grant roots.
//
// Both ends are confined folders. A copy creates every folder and file of
// the target by one name on a descriptor, exclusively, and remembers what
// it made: when it fails, only those entries are removed again, so a target
// that another program made after the check is never deleted. Renames never
// replace an existing entry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "backend/cmd/tessary-node/files/fs.h"
#include "backend/internal/domain/computerspec/computerspec.h"
#include "backend/platform/io.h"

namespace tessary::node {
namespace {

using platform::Fd;
using platform::FileInfo;

// How far up the target's folders are compared with the source.
constexpr int kMaxAncestors = 4096;

bool IsMissing(const Error& e) {
  const SystemError* se = e.As<SystemError>();
  return se != nullptr && se->code == ENOENT;
}

std::string RelJoin(std::string_view rel, std::string_view name) {
  if (rel.empty() || rel == ".") return std::string(name);
  return StrCat(rel, "/", name);
}

// What a copy made, to be removed again if it fails.
struct Made {
  std::string rel;  // relative to the target folder
  std::uint64_t dev = 0, ino = 0;
  bool dir = false;
};

void Undo(const platform::Root& target, std::vector<Made>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    auto parent = target.OpenParent(it->rel);
    if (!parent) continue;
    // Only the very entry this copy made: a name that now holds something
    // else stays.
    auto info = platform::LstatAt(parent->dir, parent->name);
    if (!info || info->dev != it->dev || info->ino != it->ino) continue;
    if (it->dir)
      (void)platform::RemoveDirAt(parent->dir, parent->name);
    else
      (void)platform::UnlinkAt(parent->dir, parent->name);
  }
  made.clear();
}

Status StreamFd(const Fd& in, const Fd& out, std::string_view shown) {
  // The kernel copies without a trip through our memory where it can.
  for (;;) {
    ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) break;
    return Fail(platform::PathError("copy", shown, errno));
  }
  std::unique_ptr<char[]> buf(new char[kStreamBufferBytes]);
  for (;;) {
    auto n = platform::ReadSome(in.get(), std::span(buf.get(), kStreamBufferBytes), shown);
    if (!n) return Fail(n.error());
    if (*n == 0) return {};
    if (auto w = platform::WriteAll(out.get(), std::string_view(buf.get(), *n), shown); !w) return w;
  }
}

// CopyFile: the open source into a new file `name` in `dir`.
Status CopyFile(const Fd& source, const FileInfo& info, const Fd& dir, std::string_view name, const std::string& rel,
                std::vector<Made>& made) {
  auto out = platform::CreateAt(dir, name, platform::kOpenWrite, info.mode & 07777);
  if (!out) return Fail(out.error());
  if (auto mine = platform::StatFd(*out)) made.push_back({rel, mine->dev, mine->ino, false});
  Status st = StreamFd(source, *out, rel);
  if (st) st = platform::ChmodFd(*out, info.mode & 07777);
  int raw = out->release();
  if (::close(raw) != 0 && st && errno != EINTR) st = Fail(platform::PathError("close", rel, errno));
  return st;
}

Result<Fd> MakeFolder(const Fd& dir, std::string_view name, unsigned mode, const std::string& rel,
                      std::vector<Made>& made) {
  mode = (mode & 07777) | 0700;
  if (auto st = platform::MkdirAt(dir, name, mode); !st) return Fail(st.error());
  auto fd = platform::OpenFolderAt(dir, name);
  if (!fd) return Fail(fd.error());
  if (auto mine = platform::StatFd(*fd)) made.push_back({rel, mine->dev, mine->ino, true});
  (void)platform::ChmodFd(*fd, mode);
  return fd;
}

struct CopyFrame {
  Fd src, dst;
  std::vector<platform::DirEntry> entries;
  size_t next = 0;
  std::string src_rel, dst_rel;
};

// CopyTree: depth first, names in byte order, each folder before its
// contents. The start is looked up following links; below it a link to a
// folder is neither copied nor entered, a link to a file becomes a regular
// file, and a special file stops the copy instead of blocking it.
Status CopyTree(const platform::Root& source, const std::string& from, const platform::Root& target,
                const std::string& to, std::vector<Made>& made) {
  auto start = source.Stat(from);
  if (!start) return Fail(start.error());
  auto parent = target.OpenParent(to);
  if (!parent) return Fail(parent.error());
  if (!start->IsDir()) {
    auto in = source.OpenRead(from);
    if (!in) return Fail(in.error());
    return CopyFile(in->fd, in->info, parent->dir, parent->name, to, made);
  }
  auto src_top = source.OpenFolder(from);
  if (!src_top) return Fail(src_top.error());
  auto dst_top = MakeFolder(parent->dir, parent->name, start->mode, to, made);
  if (!dst_top) return Fail(dst_top.error());
  std::vector<CopyFrame> stack;
  auto list = platform::ListFd(*src_top, from);
  if (!list) return Fail(list.error());
  stack.push_back(CopyFrame{std::move(*src_top), std::move(*dst_top), std::move(*list), 0, from, to});
  auto by_name = [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; };
  std::sort(stack.back().entries.begin(), stack.back().entries.end(), by_name);
  while (!stack.empty()) {
    CopyFrame& f = stack.back();
    if (f.next == f.entries.size()) {
      stack.pop_back();
      continue;
    }
    const std::string name = f.entries[f.next++].name;
    const std::string src_rel = RelJoin(f.src_rel, name);
    const std::string dst_rel = RelJoin(f.dst_rel, name);
    auto info = platform::LstatAt(f.src, name);
    if (!info) return Fail(info.error());
    if (info->IsDir()) {
      auto s = platform::OpenFolderAt(f.src, name);
      if (!s) return Fail(s.error());
      auto d = MakeFolder(f.dst, name, info->mode, dst_rel, made);
      if (!d) return Fail(d.error());
      auto sub = platform::ListFd(*s, src_rel);
      if (!sub) return Fail(sub.error());
      CopyFrame child{std::move(*s), std::move(*d), std::move(*sub), 0, src_rel, dst_rel};
      std::sort(child.entries.begin(), child.entries.end(), by_name);
      stack.push_back(std::move(child));  // `f` is not used past this point
      continue;
    }
    if (info->IsLink()) {
      auto led = source.Stat(src_rel);  // confined: a link leading out fails
      if (!led) return Fail(led.error());
      if (led->IsDir()) continue;
      auto in = source.OpenRead(src_rel);
      if (!in) return Fail(in.error());
      if (auto st = CopyFile(in->fd, in->info, f.dst, name, dst_rel, made); !st) return st;
      continue;
    }
    if (!info->IsRegular()) return Fail(platform::PathError("copy", src_rel, platform::kSpecialCode));
    auto in = platform::OpenRegularAt(f.src, name);
    if (!in) return Fail(in.error());
    if (auto st = CopyFile(in->fd, in->info, f.dst, name, dst_rel, made); !st) return st;
  }
  return {};
}

// Whether the target's folder is the source folder or lies below it,
// compared by identity all the way up, so neither a link nor a second grant
// root nested in the first can hide it.
Result<bool> TargetInsideSource(const Transfer& t) {
  auto src = t.source.Stat(t.from);
  if (!src) return Fail(src.error());
  if (!src->IsDir()) return false;
  auto parent = t.Target().OpenParent(t.to);
  if (!parent) return Fail(parent.error());
  Fd cur = std::move(parent->dir);
  for (int i = 0; i < kMaxAncestors; ++i) {
    auto here = platform::StatFd(cur);
    if (!here) return false;
    if (here->dev == src->dev && here->ino == src->ino) return true;
    auto up = platform::OpenParentOf(cur);
    if (!up) return false;
    Fd next = std::move(*up);
    auto above = platform::StatFd(next);
    if (!above || (above->dev == here->dev && above->ino == here->ino)) return false;  // the top
    cur = std::move(next);
  }
  return false;
}

// Copies, refusing a target inside the source up front, and removes what
// it made when it fails.
Status CopyChecked(const Transfer& t) {
  auto inside = TargetInsideSource(t);
  if (!inside) return Fail(inside.error());
  if (*inside) return Fail(FileError(kCodeInvalidName, kMsgTargetInSource));
  std::vector<Made> made;
  Status st = CopyTree(t.source, t.from, t.Target(), t.to, made);
  if (!st) Undo(t.Target(), made);
  return st;
}

// A failed rename names two paths: its message is the whole text.
Error RenameError(const Error& err, std::string_view op, std::string_view from, std::string_view to) {
  std::string code = CodeOf(err);
  if (code.empty()) code = kCodeOsError;
  return FileError(code, StrCat(op, " ", from, " ", to, ": ", Detail(err)));
}

// Renames between two confined folders by their parent descriptors.
Status RenameBetween(const platform::Root& a, std::string_view from, const platform::Root& b, std::string_view to,
                     unsigned flags, std::string_view op, std::string_view shown_from, std::string_view shown_to) {
  auto pa = a.OpenParent(from);
  if (!pa) return Fail(Classify(pa.error()));
  auto pb = b.OpenParent(to);
  if (!pb) return Fail(Classify(pb.error()));
  if (auto st = platform::RenameAt(pa->dir, pa->name, pb->dir, pb->name, flags); !st)
    return Fail(RenameError(st.error(), op, shown_from, shown_to));
  return {};
}

// The reply of a move that happened: the moved entry, or what a link there
// leads to when it can be followed inside the folder. A link that leads
// outside (or nowhere) gives its own entry: the move is done, and the
// cloud must hear so rather than a failure.
Result<pb::Entry> MovedEntry(std::string_view path, const platform::Root& folder, std::string_view rel) {
  auto followed = EntryAt(path, folder, rel);
  if (followed) return followed;
  auto own = folder.Lstat(rel);
  if (!own || !own->IsLink()) return followed;
  return EntryOf(computerspec::Clean(path).first, *own);
}

}  // namespace

Result<Transfer> FileOps::TransferEnds(const pb::TransferRequest& req, bool is_move) {
  auto src = grants_.LocateReading(req.from(), is_move ? std::vector<std::string>{} : ReadableOf(req.readable()));
  if (!src) return Fail(src.error());
  auto dst = grants_.Locate(req.to());
  if (!dst) return Fail(dst.error());
  auto src_root = grants_.Open(src->root);
  if (!src_root) return Fail(src_root.error());
  Transfer t{std::move(*src_root), std::nullopt, src->rel, dst->rel, false};
  if (dst->root != src->root) {
    auto other = grants_.Open(dst->root);
    if (!other) return Fail(other.error());
    t.other.emplace(std::move(*other));
  }
  // check: the source must exist; the target must not, unless this is a
  // move that only changes the letter case of one file's name.
  auto s = t.source.Lstat(t.from);
  if (!s) return Fail(Classify(s.error()));
  auto d = t.Target().Lstat(t.to);
  if (!d) {
    if (IsMissing(d.error())) return t;
    return Fail(Classify(d.error()));
  }
  if (is_move && t.SameFolder() && t.from != t.to && computerspec::sameName(computerspec::kWindows, t.from, t.to) &&
      s->dev == d->dev && s->ino == d->ino) {
    t.case_only = true;
    return t;
  }
  return Fail(FileError(kCodeExists, kMsgTargetExists));
}

Result<pb::Entry> FileOps::Copy(const pb::TransferRequest& req) {
  auto t = TransferEnds(req, false);
  if (!t) return Fail(t.error());
  if (auto st = CopyChecked(*t); !st) return Fail(Classify(st.error()));
  return EntryAt(req.to(), t->Target(), t->to);
}

Result<pb::Entry> FileOps::Move(const pb::TransferRequest& req) {
  auto t = TransferEnds(req, true);
  if (!t) return Fail(t.error());
  if (t->SameFolder()) {
    // Never over an existing entry; only the case-only rename of one file
    // (which check let through) replaces, and it replaces itself.
    const unsigned flags = t->case_only ? platform::kRenameReplace : platform::kRenameNoReplace;
    if (auto st = RenameBetween(t->source, t->from, t->source, t->to, flags, "renameat", t->from, t->to); !st)
      return Fail(st.error());
  } else {
    if (auto st = CopyChecked(*t); !st) return Fail(Classify(st.error()));
    if (auto st = RemoveTree(t->source, t->from); !st) return Fail(Classify(st.error()));
  }
  return MovedEntry(req.to(), t->Target(), t->to);
}

Status FileOps::Relocate(const pb::TransferRequest& req) {
  auto src = grants_.Locate(req.from());
  if (!src) return Fail(src.error());
  auto dst = grants_.Locate(req.to());
  if (!dst) return Fail(dst.error());
  auto a = grants_.Open(src->root);
  if (!a) return Fail(a.error());
  std::optional<platform::Root> other;
  if (dst->root != src->root) {
    auto b = grants_.Open(dst->root);
    if (!b) return Fail(b.error());
    other.emplace(std::move(*b));
  }
  const platform::Root& b = other ? *other : *a;
  if (b.Lstat(dst->rel)) return Fail(FileError(kCodeExists, kMsgTargetExists));
  const std::string native_from = SlashJoin(NativePath(src->root), src->rel);
  const std::string native_to = SlashJoin(NativePath(dst->root), dst->rel);
  // Both parents are resolved inside their roots: a link in either path
  // cannot carry the rename outside the grants. No copy: another file
  // system fails with cross_device.
  return RenameBetween(*a, src->rel, b, dst->rel, platform::kRenameNoReplace, "rename", native_from, native_to);
}

}  // namespace tessary::node
