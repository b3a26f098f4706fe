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

namespace tessary::node {
namespace {

using platform::Fd;
using platform::FileInfo;

// How far up the target's folders are compared with the source.
constexpr int kMaxAncestors = 4096;

bool isMissing(const Error& e) {
  const SystemError* se = e.As<SystemError>();
  return se != nullptr && se->code == ENOENT;
}

std::string relJoin(std::string_view rel, std::string_view name) {
  if (rel.empty() || rel == ".") return std::string(name);
  return StrCat(rel, "/", name);
}

// What a copy made, to be removed again if it fails.
struct Made {
  std::string rel;  // relative to the target folder
  std::uint64_t dev = 0, ino = 0;
  bool dir = false;
};

void undo(const platform::Root& target, std::vector<Made>& made) {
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

Status streamFd(const Fd& in, const Fd& out, std::string_view shown) {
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
    ssize_t n = ::read(in.get(), buf.get(), kStreamBufferBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(platform::PathError("read", shown, errno));
    }
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf.get() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(platform::PathError("write", shown, errno));
      }
      done += w;
    }
  }
}

// copyFile: the open source into a new file `name` in `dir`.
Status copyFile(const Fd& source, const FileInfo& info, const Fd& dir, std::string_view name, const std::string& rel,
                std::vector<Made>& made) {
  auto out = platform::CreateAt(dir, name, platform::kOpenWrite, info.mode & 07777);
  if (!out) return Fail(out.error());
  if (auto mine = platform::StatFd(*out)) made.push_back({rel, mine->dev, mine->ino, false});
  Status st = streamFd(source, *out, rel);
  if (st) st = platform::ChmodFd(*out, info.mode & 07777);
  int raw = out->release();
  if (::close(raw) != 0 && st && errno != EINTR) st = Fail(platform::PathError("close", rel, errno));
  return st;
}

Result<Fd> makeFolder(const Fd& dir, std::string_view name, unsigned mode, const std::string& rel,
                      std::vector<Made>& made) {
  mode = (mode & 07777) | 0700;
  if (auto st = platform::MkdirAt(dir, name, mode); !st) return Fail(st.error());
  auto fd = openDirAt(dir, name);
  if (!fd) return Fail(fd.error());
  if (auto mine = platform::StatFd(*fd)) made.push_back({rel, mine->dev, mine->ino, true});
  (void)platform::ChmodFd(*fd, mode);
  return fd;
}

struct CopyFrame {
  Fd src, dst;
  std::vector<platform::DirEntry> entries;
  size_t next = 0;
  std::string srcRel, dstRel;
};

// copyTree: depth first, names in byte order, each folder before its
// contents. The start is looked up following links; below it a link to a
// folder is neither copied nor entered, a link to a file becomes a regular
// file, and a special file stops the copy instead of blocking it.
Status copyTree(const platform::Root& source, const std::string& from, const platform::Root& target,
                const std::string& to, std::vector<Made>& made) {
  auto start = source.Stat(from);
  if (!start) return Fail(start.error());
  auto parent = target.OpenParent(to);
  if (!parent) return Fail(parent.error());
  if (!start->IsDir()) {
    auto in = source.OpenRead(from);
    if (!in) return Fail(in.error());
    return copyFile(in->fd, in->info, parent->dir, parent->name, to, made);
  }
  auto srcTop = source.OpenFolder(from);
  if (!srcTop) return Fail(srcTop.error());
  auto dstTop = makeFolder(parent->dir, parent->name, start->mode, to, made);
  if (!dstTop) return Fail(dstTop.error());
  std::vector<CopyFrame> stack;
  auto list = platform::ListFd(*srcTop, from);
  if (!list) return Fail(list.error());
  stack.push_back(CopyFrame{std::move(*srcTop), std::move(*dstTop), std::move(*list), 0, from, to});
  auto byName = [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; };
  std::sort(stack.back().entries.begin(), stack.back().entries.end(), byName);
  while (!stack.empty()) {
    CopyFrame& f = stack.back();
    if (f.next == f.entries.size()) {
      stack.pop_back();
      continue;
    }
    const std::string name = f.entries[f.next++].name;
    const std::string srcRel = relJoin(f.srcRel, name);
    const std::string dstRel = relJoin(f.dstRel, name);
    auto info = platform::LstatAt(f.src, name);
    if (!info) return Fail(info.error());
    if (info->IsDir()) {
      auto s = openDirAt(f.src, name);
      if (!s) return Fail(s.error());
      auto d = makeFolder(f.dst, name, info->mode, dstRel, made);
      if (!d) return Fail(d.error());
      auto sub = platform::ListFd(*s, srcRel);
      if (!sub) return Fail(sub.error());
      CopyFrame child{std::move(*s), std::move(*d), std::move(*sub), 0, srcRel, dstRel};
      std::sort(child.entries.begin(), child.entries.end(), byName);
      stack.push_back(std::move(child));  // `f` is not used past this point
      continue;
    }
    if (info->IsLink()) {
      auto led = source.Stat(srcRel);  // confined: a link leading out fails
      if (!led) return Fail(led.error());
      if (led->IsDir()) continue;
      auto in = source.OpenRead(srcRel);
      if (!in) return Fail(in.error());
      if (auto st = copyFile(in->fd, in->info, f.dst, name, dstRel, made); !st) return st;
      continue;
    }
    if (!info->IsRegular()) return Fail(platform::PathError("copy", srcRel, platform::kSpecialCode));
    auto in = openFileAt(f.src, name);
    if (!in) return Fail(in.error());
    if (auto st = copyFile(in->fd, in->info, f.dst, name, dstRel, made); !st) return st;
  }
  return {};
}

// Whether the target's folder is the source folder or lies below it,
// compared by identity all the way up, so neither a link nor a second grant
// root nested in the first can hide it.
Result<bool> targetInsideSource(const Transfer& t) {
  auto src = t.source.Stat(t.from);
  if (!src) return Fail(src.error());
  if (!src->IsDir()) return false;
  auto parent = t.target().OpenParent(t.to);
  if (!parent) return Fail(parent.error());
  Fd cur = std::move(parent->dir);
  for (int i = 0; i < kMaxAncestors; ++i) {
    auto here = platform::StatFd(cur);
    if (!here) return false;
    if (here->dev == src->dev && here->ino == src->ino) return true;
    int up = ::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) return false;
    Fd next(up);
    auto above = platform::StatFd(next);
    if (!above || (above->dev == here->dev && above->ino == here->ino)) return false;  // the top
    cur = std::move(next);
  }
  return false;
}

// Copies, refusing a target inside the source up front, and removes what
// it made when it fails.
Status copyChecked(const Transfer& t) {
  auto inside = targetInsideSource(t);
  if (!inside) return Fail(inside.error());
  if (*inside) return Fail(FileError(kCodeInvalidName, kMsgTargetInSource));
  std::vector<Made> made;
  Status st = copyTree(t.source, t.from, t.target(), t.to, made);
  if (!st) undo(t.target(), made);
  return st;
}

// A failed rename names two paths: its message is the whole text.
Error renameError(const Error& err, std::string_view op, std::string_view from, std::string_view to) {
  std::string code = codeOf(err);
  if (code.empty()) code = kCodeOsError;
  return FileError(code, StrCat(op, " ", from, " ", to, ": ", detail(err)));
}

// Renames between two confined folders by their parent descriptors.
Status renameBetween(const platform::Root& a, std::string_view from, const platform::Root& b, std::string_view to,
                     unsigned flags, std::string_view op, std::string_view shownFrom, std::string_view shownTo) {
  auto pa = a.OpenParent(from);
  if (!pa) return Fail(classify(pa.error()));
  auto pb = b.OpenParent(to);
  if (!pb) return Fail(classify(pb.error()));
  if (auto st = platform::RenameAt(pa->dir, pa->name, pb->dir, pb->name, flags); !st)
    return Fail(renameError(st.error(), op, shownFrom, shownTo));
  return {};
}

}  // namespace

Result<Transfer> FileOps::transferEnds(const pb::TransferRequest& req, bool isMove) {
  auto src = grants_.locateReading(req.from(), isMove ? std::vector<std::string>{} : readableOf(req.readable()));
  if (!src) return Fail(src.error());
  auto dst = grants_.locate(req.to());
  if (!dst) return Fail(dst.error());
  auto srcRoot = grants_.open(src->root);
  if (!srcRoot) return Fail(srcRoot.error());
  Transfer t{std::move(*srcRoot), std::nullopt, src->rel, dst->rel, false};
  if (dst->root != src->root) {
    auto other = grants_.open(dst->root);
    if (!other) return Fail(other.error());
    t.other.emplace(std::move(*other));
  }
  // check: the source must exist; the target must not, unless this is a
  // move that only changes the letter case of one file's name.
  auto s = t.source.Lstat(t.from);
  if (!s) return Fail(classify(s.error()));
  auto d = t.target().Lstat(t.to);
  if (!d) {
    if (isMissing(d.error())) return t;
    return Fail(classify(d.error()));
  }
  if (isMove && t.sameFolder() && t.from != t.to && computerspec::sameName(computerspec::kWindows, t.from, t.to) &&
      s->dev == d->dev && s->ino == d->ino) {
    t.caseOnly = true;
    return t;
  }
  return Fail(FileError(kCodeExists, kMsgTargetExists));
}

Result<pb::Entry> FileOps::copy(const pb::TransferRequest& req) {
  auto t = transferEnds(req, false);
  if (!t) return Fail(t.error());
  if (auto st = copyChecked(*t); !st) return Fail(classify(st.error()));
  return entryAt(req.to(), t->target(), t->to);
}

Result<pb::Entry> FileOps::move(const pb::TransferRequest& req) {
  auto t = transferEnds(req, true);
  if (!t) return Fail(t.error());
  if (t->sameFolder()) {
    // Never over an existing entry; only the case-only rename of one file
    // (which check let through) replaces, and it replaces itself.
    const unsigned flags = t->caseOnly ? platform::kRenameReplace : platform::kRenameNoReplace;
    if (auto st = renameBetween(t->source, t->from, t->source, t->to, flags, "renameat", t->from, t->to); !st)
      return Fail(st.error());
  } else {
    if (auto st = copyChecked(*t); !st) return Fail(classify(st.error()));
    if (auto st = removeTree(t->source, t->from); !st) return Fail(classify(st.error()));
  }
  return entryAt(req.to(), t->target(), t->to);
}

Status FileOps::relocate(const pb::TransferRequest& req) {
  auto src = grants_.locate(req.from());
  if (!src) return Fail(src.error());
  auto dst = grants_.locate(req.to());
  if (!dst) return Fail(dst.error());
  auto a = grants_.open(src->root);
  if (!a) return Fail(a.error());
  std::optional<platform::Root> other;
  if (dst->root != src->root) {
    auto b = grants_.open(dst->root);
    if (!b) return Fail(b.error());
    other.emplace(std::move(*b));
  }
  const platform::Root& b = other ? *other : *a;
  if (b.Lstat(dst->rel)) return Fail(FileError(kCodeExists, kMsgTargetExists));
  const std::string nativeFrom = slashJoin(nativePath(src->root), src->rel);
  const std::string nativeTo = slashJoin(nativePath(dst->root), dst->rel);
  // Both parents are resolved inside their roots: a link in either path
  // cannot carry the rename outside the grants. No copy: another file
  // system fails with cross_device.
  return renameBetween(*a, src->rel, b, dst->rel, platform::kRenameNoReplace, "rename", nativeFrom, nativeTo);
}

}  // namespace tessary::node
