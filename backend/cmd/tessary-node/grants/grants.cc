// The grant roots: the record, path resolution among the roots and the
// request's readable paths, and the checks of folders to share.
#include "backend/cmd/tessary-node/grants/grants.h"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "backend/cmd/tessary-node/grants/errors.h"
#include "backend/internal/domain/computerspec/computerspec.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/platform/host.h"

namespace tessary::node {
namespace {

// Absolute on this system: a leading "/". Clean also calls drive paths
// absolute, but those name nothing on Linux.
bool AbsoluteHere(const std::pair<std::string, bool>& cleaned) {
  return cleaned.second && cleaned.first.starts_with('/');
}

std::string RelOf(std::string rest) { return rest.empty() ? std::string(".") : std::move(rest); }

// The folder that holds the last segment, in the slash-path sense.
std::string ParentOf(std::string_view clean) {
  size_t slash = clean.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(clean.substr(0, slash));
}

std::string BaseOf(std::string_view clean) {
  size_t slash = clean.rfind('/');
  return std::string(slash == std::string_view::npos ? clean : clean.substr(slash + 1));
}

int ErrnoOf(const Error& err) {
  const SystemError* se = err.As<SystemError>();
  return se == nullptr ? 0 : se->code;
}

}  // namespace

void Grants::Set(std::vector<std::string> folders) {
  std::unique_lock lock(mu_);
  list_ = std::move(folders);
}

void Grants::SetTasks(std::string root) {
  std::unique_lock lock(mu_);
  tasks_ = std::move(root);
}

std::string Grants::TasksRoot() {
  std::shared_lock lock(mu_);
  return tasks_;
}

std::vector<std::string> Grants::Paths() {
  std::shared_lock lock(mu_);
  return list_;
}

Result<Located> Grants::Locate(std::string_view path) {
  auto cleaned = computerspec::Clean(path);
  if (cleaned.first.empty() || !AbsoluteHere(cleaned)) return Fail(FileError(kCodeNotShared, kMsgNotAbsolute));
  const std::string& clean = cleaned.first;

  // Two snapshots, each whole; no lock is held while matching.
  std::vector<std::string> candidates = Paths();
  if (!temp_.empty()) candidates.push_back(temp_);
  if (std::string tasks = TasksRoot(); !tasks.empty()) candidates.push_back(std::move(tasks));

  const std::string* best = nullptr;
  std::string best_rest;
  for (const std::string& c : candidates) {
    auto [rest, under] = computerspec::Relative(platform::PlatformName(), c, clean);
    if (!under) continue;
    if (best == nullptr || c.size() > best->size()) {
      best = &c;
      best_rest = std::move(rest);
    }
  }
  if (best == nullptr) return Fail(FileError(kCodeNotShared, kMsgNotShared));
  return Located{*best, RelOf(std::move(best_rest))};
}

Result<Located> Grants::LocateReading(std::string_view path, const std::vector<std::string>& readable) {
  auto found = Locate(path);
  if (found || CodeOf(found.error()) != kCodeNotShared) return found;
  auto [clean, absolute] = computerspec::Clean(path);
  (void)absolute;
  if (clean.empty()) return found;
  for (const std::string& entry : readable) {
    auto cleaned_entry = computerspec::Clean(entry);
    if (cleaned_entry.first.empty() || !AbsoluteHere(cleaned_entry)) continue;
    const std::string& e = cleaned_entry.first;
    auto [rest, under] = computerspec::Relative(platform::PlatformName(), e, clean);
    if (!under) continue;
    if (!rest.empty()) return Located{e, std::move(rest)};
    // A readable file opens its parent folder, and only its own name is
    // used inside it.
    if (!IsFile(NativePath(e))) return Located{e, "."};
    return Located{ParentOf(e), BaseOf(e)};
  }
  return found;
}

Result<Resolved> Grants::ResolveReading(std::string_view path, const std::vector<std::string>& readable) {
  auto found = LocateReading(path, readable);
  if (!found) return Fail(found.error());
  auto folder = Open(found->root);
  if (!folder) return Fail(folder.error());
  return Resolved{std::move(*folder), std::move(found->rel)};
}

Result<Grants::WorkingFolder> Grants::OpenWorkingFolder(std::string_view path, std::string_view file_message) {
  auto at = ResolveReading(path);
  if (!at) return Fail(at.error());
  auto info = at->folder.Stat(at->rel);
  if (!info) return Fail(Classify(info.error()));
  if (!info->IsDir()) return Fail(FileError(kCodeNotDir, file_message));
  auto opened = at->folder.OpenFolder(at->rel);
  if (!opened) return Fail(Classify(opened.error()));
  std::string native = at->folder.Path();
  if (!at->rel.empty() && at->rel != ".") {
    if (native.empty() || native.back() != '/') native += '/';
    native += at->rel;
  }
  return WorkingFolder{std::move(*opened), std::move(native)};
}

Result<platform::Root> Grants::Open(std::string_view computer_path) const { return OpenFolder(computer_path, resolver_); }

std::vector<FolderStatus> Grants::FolderStatuses() {
  std::vector<FolderStatus> out;
  for (std::string& path : Paths()) {
    FolderStatus s{std::move(path), false, false};
    if (auto folder = Open(s.path); !folder) {
      s.denied = CodeOf(folder.error()) == kCodeDenied;
      s.missing = !s.denied;
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<Grants::Added> Grants::Add(const std::string& path) {
  auto cleaned = computerspec::Clean(path);
  if (cleaned.first.empty() || !AbsoluteHere(cleaned))
    return Fail(FileError(kCodeInvalidName, kMsgChooseLocalFolder));
  // As given, following links: the user chose this spelling.
  auto info = platform::StatPath(path);
  if (!info) return Fail(Classify(info.error()));
  if (!info->IsDir()) return Fail(FileError(kCodeNotDir, kMsgNotFolder));
  Added added{std::move(cleaned.first), Paths()};
  if (std::find(added.folders.begin(), added.folders.end(), added.path) == added.folders.end())
    added.folders.push_back(added.path);
  return added;
}

Result<platform::Root> OpenFolder(std::string_view computer_path, platform::Resolver resolver) {
  std::string native = NativePath(computer_path);
  auto root = platform::Root::Open(native, resolver);
  if (root) return root;
  const Error& err = root.error();
  const int code = ErrnoOf(err);
  if (code == EACCES || code == EPERM)
    return Fail(FileError(kCodeDenied, StrCat(computer_path, ": ", Detail(err))));
  // ENOTDIR also when a folder on the way is a file: the folder is not there.
  if (code == ENOENT || code == ENOTDIR || IsFile(native)) return Fail(FileError(kCodeFolderMissing, computer_path));
  return Fail(Classify(err));
}

bool IsFile(std::string_view native) {
  auto info = platform::StatPath(native);
  return info && !info->IsDir();
}

std::string NativePath(std::string_view computer_path) { return std::string(computer_path); }

}  // namespace tessary::node
