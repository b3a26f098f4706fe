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
bool absoluteHere(const std::pair<std::string, bool>& cleaned) {
  return cleaned.second && cleaned.first.starts_with('/');
}

std::string relOf(std::string rest) { return rest.empty() ? std::string(".") : std::move(rest); }

// The folder that holds the last segment, in the slash-path sense.
std::string parentOf(std::string_view clean) {
  size_t slash = clean.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(clean.substr(0, slash));
}

std::string baseOf(std::string_view clean) {
  size_t slash = clean.rfind('/');
  return std::string(slash == std::string_view::npos ? clean : clean.substr(slash + 1));
}

int errnoOf(const Error& err) {
  const SystemError* se = err.As<SystemError>();
  return se == nullptr ? 0 : se->code;
}

}  // namespace

void grants::set(std::vector<std::string> folders) {
  std::unique_lock lock(mu_);
  list_ = std::move(folders);
}

void grants::setTasks(std::string root) {
  std::unique_lock lock(mu_);
  tasks_ = std::move(root);
}

std::string grants::tasksRoot() {
  std::shared_lock lock(mu_);
  return tasks_;
}

std::vector<std::string> grants::paths() {
  std::shared_lock lock(mu_);
  return list_;
}

Result<Located> grants::locate(std::string_view path) {
  auto cleaned = computerspec::Clean(path);
  if (cleaned.first.empty() || !absoluteHere(cleaned)) return Fail(FileError(kCodeNotShared, kMsgNotAbsolute));
  const std::string& clean = cleaned.first;

  // Two snapshots, each whole; no lock is held while matching.
  std::vector<std::string> candidates = paths();
  if (!temp_.empty()) candidates.push_back(temp_);
  if (std::string tasks = tasksRoot(); !tasks.empty()) candidates.push_back(std::move(tasks));

  const std::string* best = nullptr;
  std::string bestRest;
  for (const std::string& c : candidates) {
    auto [rest, under] = computerspec::Relative(platform::PlatformName(), c, clean);
    if (!under) continue;
    if (best == nullptr || c.size() > best->size()) {
      best = &c;
      bestRest = std::move(rest);
    }
  }
  if (best == nullptr) return Fail(FileError(kCodeNotShared, kMsgNotShared));
  return Located{*best, relOf(std::move(bestRest))};
}

Result<Located> grants::locateReading(std::string_view path, const std::vector<std::string>& readable) {
  auto found = locate(path);
  if (found || codeOf(found.error()) != kCodeNotShared) return found;
  auto [clean, absolute] = computerspec::Clean(path);
  (void)absolute;
  if (clean.empty()) return found;
  for (const std::string& entry : readable) {
    auto cleanedEntry = computerspec::Clean(entry);
    if (cleanedEntry.first.empty() || !absoluteHere(cleanedEntry)) continue;
    const std::string& e = cleanedEntry.first;
    auto [rest, under] = computerspec::Relative(platform::PlatformName(), e, clean);
    if (!under) continue;
    if (!rest.empty()) return Located{e, std::move(rest)};
    // A readable file opens its parent folder, and only its own name is
    // used inside it.
    if (!isFile(nativePath(e))) return Located{e, "."};
    return Located{parentOf(e), baseOf(e)};
  }
  return found;
}

Result<Resolved> grants::resolveReading(std::string_view path, const std::vector<std::string>& readable) {
  auto found = locateReading(path, readable);
  if (!found) return Fail(found.error());
  auto folder = open(found->root);
  if (!folder) return Fail(folder.error());
  return Resolved{std::move(*folder), std::move(found->rel)};
}

Result<platform::Root> grants::open(std::string_view computerPath) const { return openFolder(computerPath, resolver_); }

std::vector<FolderStatus> grants::status() {
  std::vector<FolderStatus> out;
  for (std::string& path : paths()) {
    FolderStatus s{std::move(path), false, false};
    if (auto folder = open(s.path); !folder) {
      s.denied = codeOf(folder.error()) == kCodeDenied;
      s.missing = !s.denied;
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<Grants::Added> grants::add(const std::string& path) {
  auto cleaned = computerspec::Clean(path);
  if (cleaned.first.empty() || !absoluteHere(cleaned))
    return Fail(FileError(kCodeInvalidName, kMsgChooseLocalFolder));
  // As given, following links: the user chose this spelling.
  auto info = platform::StatPath(path);
  if (!info) return Fail(classify(info.error()));
  if (!info->IsDir()) return Fail(FileError(kCodeNotDir, kMsgNotFolder));
  Added added{std::move(cleaned.first), paths()};
  if (std::find(added.folders.begin(), added.folders.end(), added.path) == added.folders.end())
    added.folders.push_back(added.path);
  return added;
}

Result<platform::Root> openFolder(std::string_view computerPath, platform::Resolver resolver) {
  std::string native = nativePath(computerPath);
  auto root = platform::Root::Open(native, resolver);
  if (root) return root;
  const Error& err = root.error();
  const int code = errnoOf(err);
  if (code == EACCES || code == EPERM)
    return Fail(FileError(kCodeDenied, StrCat(computerPath, ": ", detail(err))));
  // ENOTDIR also when a folder on the way is a file: the folder is not there.
  if (code == ENOENT || code == ENOTDIR || isFile(native)) return Fail(FileError(kCodeFolderMissing, computerPath));
  return Fail(classify(err));
}

bool isFile(std::string_view native) {
  auto info = platform::StatPath(native);
  return info && !info->IsDir();
}

std::string nativePath(std::string_view computerPath) { return std::string(computerPath); }

}  // namespace tessary::node
