// The folder walker: descriptors a level, byte order, ignore rules.
#include "backend/cmd/tessary-node/files/fs_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>

#include "backend/internal/domain/computerspec/computerspec.h"
#include "backend/pkg/utf8scan/utf8.h"
#include "backend/platform/io.h"

namespace tessary::node {
namespace {

using platform::DirEntry;
using platform::Fd;

constexpr std::string_view kNotFolder = "not a folder";

bool IsDot(std::string_view p) { return p.empty() || p == "."; }

bool Gone(const Error& e) {
  const SystemError* se = e.As<SystemError>();
  return se != nullptr && se->code == ENOENT;
}

}  // namespace

const Error& ErrSearchBudgetUsedUp() {
  static const Error e = Error::New("search budget used up");
  return e;
}

// --- slash paths --------------------------------------------------------------

using computerspec::CleanSlash;

std::string SlashJoin(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanSlash(b);
  if (b.empty()) return CleanSlash(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanSlash(s);
}

std::string SlashParent(std::string_view p) {
  size_t k = p.rfind('/');
  if (k == std::string_view::npos) return ".";
  if (k == 0) return "/";
  return CleanSlash(p.substr(0, k));
}

// --- descriptors on one name ----------------------------------------------------

// --- ignore files ---------------------------------------------------------------

std::optional<std::string> ReadIgnoreFile(const platform::Root& root, std::string_view name) {
  auto f = root.OpenRead(name);
  if (!f || !f->info.IsRegular()) return std::nullopt;
  auto text = platform::ReadAll(f->fd.get(), static_cast<size_t>(kIgnoreFileLimit), name);
  if (!text) return std::nullopt;
  return std::move(*text);
}

domain::ProjectIgnorePolicy FolderPolicy(const platform::Root& root) {
  auto text = ReadIgnoreFile(root, domain::kProjectIgnoreFileName);
  if (!text) return domain::DefaultIgnorePolicy();
  return domain::ResolveProjectIgnore(*text);
}

// --- the walker -------------------------------------------------------------------

Result<Walker> Walker::Open(const Context& ctx, platform::Root root, std::string_view rel, std::string base,
                            std::optional<std::chrono::steady_clock::time_point> deadline, bool allow_file) {
  auto info = root.Stat(rel);
  if (!info) return Fail(info.error());
  Walker w;
  w.ctx_ = ctx;
  w.start_ = IsDot(rel) ? std::string(".") : CleanSlash(rel);
  w.base_ = std::move(base);
  w.deadline_ = deadline;
  if (info->IsDir()) {
    w.root_.emplace(std::move(root));
    w.policy_ = FolderPolicy(*w.root_);
    w.LoadIgnores(".");
    if (w.start_ != ".") {
      for (size_t i = w.start_.find('/'); i != std::string::npos; i = w.start_.find('/', i + 1))
        w.LoadIgnores(w.start_.substr(0, i));
      w.LoadIgnores(w.start_);
    }
    return w;
  }
  if (!allow_file || !info->IsRegular()) return Fail(RemoteError{"not_dir", std::string(kNotFolder)}.ToError());
  w.root_.emplace(std::move(root));
  size_t k = w.start_.rfind('/');
  w.only_ = k == std::string::npos ? w.start_ : w.start_.substr(k + 1);
  w.start_ = SlashParent(w.start_);
  w.base_ = SlashParent(w.base_);
  return w;
}

void Walker::Close() { root_.reset(); }

void Walker::LoadIgnores(const std::string& folder) {
  auto text = ReadIgnoreFile(*root_, SlashJoin(folder, ".gitignore"));
  if (folder == ".") {
    auto exclude = ReadIgnoreFile(*root_, ".git/info/exclude");
    if (exclude) {
      std::string joined = std::move(*exclude);
      joined += '\n';
      if (text) joined += *text;
      text = std::move(joined);
    }
  }
  if (text) gitignores_[folder] = domain::ParseIgnoreFile(*text);
}

bool Walker::Ignored(std::string_view path, bool folder) const {
  if (!policy_) return false;
  if (policy_->IgnoredEntry(path, folder)) return true;
  bool result = false;
  if (auto it = gitignores_.find(std::string_view(".")); it != gitignores_.end()) {
    auto m = domain::MatchProjectIgnoreRules(it->second.rules, path, folder);
    if (!m.text.empty()) result = m.ignored;
  }
  for (size_t i = path.find('/'); i != std::string_view::npos; i = path.find('/', i + 1)) {
    auto it = gitignores_.find(path.substr(0, i));
    if (it == gitignores_.end()) continue;
    auto m = domain::MatchProjectIgnoreRules(it->second.rules, path.substr(i + 1), folder);
    if (!m.text.empty()) result = m.ignored;
  }
  return result;
}

std::string_view Walker::FromStart(std::string_view path) const {
  if (start_ == ".") return path;
  if (path.size() <= start_.size()) return {};
  return path.substr(start_.size() + 1);
}

std::string Walker::Reported(std::string_view path) const { return SlashJoin(base_, path); }

void Walker::Skip(std::string_view path) {
  ++skipped_;
  if (skipped_paths_.size() < kSkippedPathsKept) skipped_paths_.push_back(Reported(path));
}

void Walker::WalkSkip(std::string_view path) {
  if (skip_sink_)
    skip_sink_(path);
  else
    Skip(path);
}

Status Walker::CheckStop() const {
  if (deadline_ && (now_ ? now_() : std::chrono::steady_clock::now()) > *deadline_) return Fail(ErrSearchBudgetUsedUp());
  if (auto err = ctx_.Err()) return Fail(*err);
  return {};
}

namespace {

// A folder's entries in byte order of their names, without the names that
// are not valid UTF-8 (they could not travel in a reply).
Result<std::vector<DirEntry>> Listing(const Fd& dir) {
  auto list = platform::ListFd(dir);
  if (!list) return list;
  std::erase_if(*list, [](const DirEntry& e) { return !utf8scan::Valid(e.name); });
  std::sort(list->begin(), list->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return list;
}

// A folder opened, listed and sorted ahead of the walk, with its ignore
// file, by whichever thread gets to it first.
struct Opened {
  std::shared_ptr<const Fd> parent;
  std::string name;
  std::atomic<int> state{0};  // kQueued, kRunning, kDone
  std::optional<Result<Fd>> fd;
  std::optional<Result<std::vector<DirEntry>>> list;
  // The ignore file: absent, read, or to be read the long way.
  enum class Ignore { kNone, kText, kByPath } ignore = Ignore::kNone;
  std::string ignore_text;

  static constexpr int kQueued = 0, kRunning = 1, kDone = 2;

  void Run() {
    fd.emplace(platform::OpenFolderAt(*parent, name));
    if (!*fd) return;
    if (auto f = platform::OpenRegularAt(**fd, ".gitignore"); f) {
      if (auto text = platform::ReadAll(f->fd.get(), static_cast<size_t>(kIgnoreFileLimit), ".gitignore"); text) {
        ignore = Ignore::kText;
        ignore_text = std::move(*text);
      }
    } else if (!Gone(f.error())) {
      ignore = Ignore::kByPath;
    }
    list.emplace(Listing(**fd));
  }
  // Claims the work; false when another thread has it.
  bool Claim() {
    int queued = kQueued;
    return state.compare_exchange_strong(queued, kRunning, std::memory_order_acquire);
  }
  void Finish() { state.store(kDone, std::memory_order_release); }
};

// The work of `o` done: here, unless another thread has done it, or is
// doing it, in which case the walk does it again on its own rather than
// wait for a thread that may not be running.
std::shared_ptr<Opened> Done(std::shared_ptr<Opened> o) {
  if (o->Claim()) {
    o->Run();
    o->state.store(Opened::kDone, std::memory_order_relaxed);
    return o;
  }
  if (o->state.load(std::memory_order_acquire) == Opened::kDone) return o;
  auto own = std::make_shared<Opened>();
  own->parent = o->parent;
  own->name = o->name;
  own->Run();
  return own;
}

// One folder being walked: its descriptor (shared with visitors that still
// read entries of it), its sorted listing, where we are in it, and its path
// relative to the root; with a helper, the folders of it opened ahead (in
// listing order) and how far down the listing they were looked for.
struct Frame {
  std::shared_ptr<const Fd> fd;
  std::vector<DirEntry> entries;
  size_t next = 0;
  std::string path;
  std::deque<std::pair<size_t, std::shared_ptr<Opened>>> ahead;
  size_t looked = 0;
};

}  // namespace

Status Walker::Walk(const WalkVisit& visit) {
  if (auto st = CheckStop(); !st) return st;
  auto opened = root_->OpenFolder(start_);
  if (!opened) return {};  // an unreadable start is walked as empty
  auto top = std::make_shared<const Fd>(std::move(*opened));
  if (!only_.empty()) {
    auto info = platform::LstatAt(*top, only_);
    if (!info || !info->IsRegular()) return {};
    if (auto st = CheckStop(); !st) return st;
    return visit(WalkEntry{only_, only_, false, top.get(), &top});
  }
  auto join = [](const Frame& f, const std::string& name, std::string& out) {
    if (f.path == ".") {
      out.assign(name);
      return;
    }
    out.assign(f.path);
    out += '/';
    out += name;
  };
  std::string path, ahead_path;
  // Hands the helper the next folders of `f` the walk will enter: the ones
  // it keeps (a listed folder that is not ignored) in listing order.
  auto look_ahead = [&](Frame& f) {
    if (!helper_) return;
    while (f.ahead.size() < ahead_ && f.looked < f.entries.size()) {
      const size_t i = f.looked++;
      const DirEntry& e = f.entries[i];
      if (e.type != DT_DIR) continue;
      join(f, e.name, ahead_path);
      if (Ignored(ahead_path, true)) continue;
      auto o = std::make_shared<Opened>();
      o->parent = f.fd;
      o->name = e.name;
      f.ahead.emplace_back(i, o);
      helper_([o] {
        if (!o->Claim()) return;
        o->Run();
        o->Finish();
      });
    }
  };
  std::vector<Frame> stack;
  {
    Frame f;
    auto list = Listing(*top);
    if (list) f.entries = std::move(*list);  // a start that fails to list is walked as empty
    f.fd = std::move(top);
    f.path = start_;
    stack.push_back(std::move(f));
    look_ahead(stack.back());
  }
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.entries.size()) {
      stack.pop_back();
      continue;
    }
    const size_t index = f.next++;
    const DirEntry& e = f.entries[index];
    if (auto st = CheckStop(); !st) return st;
    join(f, e.name, path);
    bool dir = e.type == DT_DIR;
    bool regular = e.type == DT_REG;
    if (e.type == DT_UNKNOWN) {
      auto info = platform::LstatAt(*f.fd, e.name);
      if (!info) {
        if (!Gone(info.error())) WalkSkip(FromStart(path));
        continue;
      }
      dir = info->IsDir();
      regular = info->IsRegular();
    }
    if (Ignored(path, dir)) continue;
    if (!dir) {
      if (!regular) continue;  // links, sockets, devices: never visited
      if (auto st = visit(WalkEntry{FromStart(path), e.name, false, f.fd.get(), &f.fd}); !st) return st;
      continue;
    }
    if (auto st = visit(WalkEntry{FromStart(path), e.name, true, f.fd.get(), &f.fd}); !st) return st;
    std::shared_ptr<Opened> o;
    while (!f.ahead.empty() && f.ahead.front().first <= index) {
      if (f.ahead.front().first == index) o = std::move(f.ahead.front().second);
      f.ahead.pop_front();
    }
    if (!o) {
      o = std::make_shared<Opened>();
      o->parent = f.fd;
      o->name = e.name;
    }
    o = Done(std::move(o));
    look_ahead(f);
    if (!*o->fd) {
      // A folder removed since the listing is simply no longer there.
      if (!Gone(o->fd->error())) WalkSkip(FromStart(path));
      continue;
    }
    // Its rules matter only to what lies below it, so they are read from the
    // folder once open rather than by path from the root; anything but "no
    // such file" (a link, which may lead elsewhere inside the root, a
    // special file, a refusal) goes the long way, so the answer is the same.
    if (o->ignore == Opened::Ignore::kText)
      gitignores_[path] = domain::ParseIgnoreFile(o->ignore_text);
    else if (o->ignore == Opened::Ignore::kByPath)
      LoadIgnores(path);
    if (!*o->list) {
      WalkSkip(FromStart(path));
      continue;
    }
    Frame child;
    child.fd = std::make_shared<const Fd>(std::move(**o->fd));
    child.entries = std::move(**o->list);
    child.path = path;
    stack.push_back(std::move(child));  // `f` is not used past this point
    look_ahead(stack.back());
  }
  return {};
}

}  // namespace tessary::node
