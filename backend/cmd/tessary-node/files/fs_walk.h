// The folder walker: a depth-first walk of one confined folder from a start
// folder, with the project and git ignore rules applied, for the tree
// listing, the repository search and the searches built on them.
//
// The walk holds one folder descriptor a level and never resolves a path of
// more than one segment: each folder below the start is opened by name on
// its parent's descriptor without following a link, so a folder swapped for
// a link during the walk is refused instead of followed. Entries come in
// byte order of their names, a folder before its contents. Links below the
// start are neither visited nor entered; names that are not valid UTF-8 are
// passed over (they could not travel in a reply). The walk keeps no state
// beyond the current chain of folders, so memory grows with depth times the
// widest listing, never with the size of the tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/domain/project_ignore.h"
#include "backend/pkg/context/context.h"
#include "backend/pkg/errors/errors.h"
#include "backend/platform/root.h"

namespace tessary::node {

// "search budget used up": a visit function or the walk returns it to stop
// early for a deadline, a budget or a result limit. Never reaches the cloud.
const Error& ErrSearchBudgetUsedUp();

// The largest ignore file that is read; a larger one counts as absent.
inline constexpr std::int64_t kIgnoreFileLimit = 1'048'576;
// How many skipped paths a walker remembers.
inline constexpr size_t kSkippedPathsKept = 20;
// Folders of one listing that a walk with a helper opens and lists ahead.
inline constexpr size_t kReadAheadFolders = 8;

// One entry the walk hands to its visit function.
struct WalkEntry {
  std::string_view path;       // relative to the start, "/" separators; never empty
  std::string_view name;       // the last segment
  bool dir = false;            // a folder (never a link to one)
  const platform::Fd* parent;  // the folder that holds it
  // The same folder, for a visitor that opens the entry after the walk has
  // moved on (the walk closes a folder once it has no holder).
  const std::shared_ptr<const platform::Fd>* shared_parent = nullptr;
  // The entry's own information (a link is not followed).
  Result<platform::FileInfo> Info() const { return platform::LstatAt(*parent, name); }
};

using WalkVisit = std::function<Status(const WalkEntry&)>;
// Runs a piece of the walk's work on another thread, or never (when the
// walk needs it first it does it itself).
using WalkHelper = std::function<void(std::function<void()> work)>;

class Walker {
 public:
  // Builds a walker over `root` from `rel` (relative to the root, "." for
  // the root itself; links on the way that stay inside are followed).
  // `base` is the cleaned computer path that reported paths start with.
  // A start that is a file is refused with `not_dir` unless `allowFile`,
  // which makes a single-file walk (no ignore rules) of that one file.
  static Result<Walker> Open(const Context& ctx, platform::Root root, std::string_view rel, std::string base,
                             std::optional<std::chrono::steady_clock::time_point> deadline, bool allow_file);

  Walker(Walker&&) noexcept = default;
  Walker& operator=(Walker&&) noexcept = default;

  // Walks and calls `visit` for every kept folder and regular file. The
  // first error of the walk or of a visit ends it and is returned.
  Status Walk(const WalkVisit& visit);
  // Closes the confined folder (also done by the destructor).
  void Close();

  // Whether the entry at `path` (relative to the root) is ignored.
  bool Ignored(std::string_view path, bool folder) const;
  // `base` joined with a path relative to the start.
  std::string Reported(std::string_view path) const;

  const platform::Root& root() const { return *root_; }
  const std::string& start() const { return start_; }
  const std::string& base() const { return base_; }
  int64_t skipped() const { return skipped_; }
  const std::vector<std::string>& skipped_paths() const { return skipped_paths_; }
  // Adds one to `skipped` and remembers the reported path of the first few.
  void Skip(std::string_view path);
  // Hands the walk's own skips (folders that cannot be listed, entries that
  // cannot be examined) to `sink` instead of recording them, so a visitor
  // that finishes entries out of step with the walk can record them in walk
  // order. `sink` gets the path relative to the start.
  void DeferSkips(std::function<void(std::string_view path)> sink) { skip_sink_ = std::move(sink); }
  // Lets `helper` open, list and sort the folders the walk is about to
  // enter, up to `folders` of each listing ahead; the walk and its order
  // are the same.
  void ReadAhead(WalkHelper helper, size_t folders = kReadAheadFolders) {
    helper_ = std::move(helper);
    ahead_ = folders;
  }
  // The clock the deadline is read from (tests turn it by hand).
  void SetClock(std::function<std::chrono::steady_clock::time_point()> now) { now_ = std::move(now); }

 private:
  Walker() = default;
  void LoadIgnores(const std::string& folder);
  void WalkSkip(std::string_view path);
  // Path relative to the start for a path relative to the root.
  std::string_view FromStart(std::string_view path) const;
  Status CheckStop() const;

  Context ctx_;
  std::optional<platform::Root> root_;
  std::string start_;
  std::string base_;
  std::string only_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  int64_t skipped_ = 0;
  std::vector<std::string> skipped_paths_;
  std::optional<domain::ProjectIgnorePolicy> policy_;
  std::map<std::string, domain::IgnoreFile, std::less<>> gitignores_;
  std::function<void(std::string_view)> skip_sink_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  WalkHelper helper_;
  size_t ahead_ = 0;
};

// The project policy of a confined folder: its `.tessaryignore`, else the
// default rules.
domain::ProjectIgnorePolicy FolderPolicy(const platform::Root& root);
// The whole content of a small ignore file, or nothing when it is missing,
// unreadable or larger than kIgnoreFileLimit.
std::optional<std::string> ReadIgnoreFile(const platform::Root& root, std::string_view name);

// Slash-path helpers shared by the file operations: `a` joined with `b` and
// cleaned lexically; the parent of a slash path ("." when there is none).
std::string SlashJoin(std::string_view a, std::string_view b);
std::string SlashParent(std::string_view p);

}  // namespace tessary::node
