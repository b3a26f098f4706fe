// The grant roots and path resolution: which folders the node may touch
// (the shared folders, the temp root, the account's tasks root), how a
// computer path from the cloud or the desktop program becomes an opened
// confined folder and a relative path inside it, how a folder is checked
// before it is shared, and the state of each shared folder.
//
// On Linux a computer path is absolute when it begins with "/"; a drive
// path such as C:/x names nothing here. Relative paths use "/" and are "."
// for the root itself. Every failure is a file error (errors.h).
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/cmd/tessary-node/services.h"
#include "backend/pkg/errors/errors.h"
#include "backend/platform/root.h"

namespace tessary::node {

// A path found among the roots: the root as stored and the path inside it.
struct Located {
  std::string root;
  std::string rel;
};

// A located path with its root opened as a confined folder, which the
// caller owns and closes when its operation ends.
struct Resolved {
  platform::Root folder;
  std::string rel;
};

// The folders shared for the signed-in account, the temp root and the
// account's tasks root. Methods are safe from any thread.
class Grants {
 public:
  // `temp` is the temp root's computer path (empty for none); it never
  // changes. `resolver` picks how confined folders resolve paths.
  explicit Grants(std::string temp, platform::Resolver resolver = platform::Resolver::kAuto)
      : temp_(std::move(temp)), resolver_(resolver) {}

  void Set(std::vector<std::string> folders);
  void SetTasks(std::string root);
  std::string TasksRoot();
  std::vector<std::string> Paths();
  std::vector<FolderStatus> FolderStatuses();
  // Checks a folder the user wants to share; gives its cleaned computer
  // path and the list with it appended (unchanged when already there), or
  // a file error. Changes nothing itself.
  struct Added {
    std::string path;
    std::vector<std::string> folders;
  };
  Result<Added> Add(const std::string& path);

  const std::string& temp() const { return temp_; }

  // The grant root a path lies under (the longest; on equal length the
  // earlier of shared folders, temp root, tasks root) and the rest.
  Result<Located> Locate(std::string_view path);
  // locate, and when the path lies under no grant root, the first of the
  // request's `readable` paths it lies under (a readable file gives its
  // parent folder and its own name).
  Result<Located> LocateReading(std::string_view path, const std::vector<std::string>& readable);
  // LocateReading, then the root opened. Without `readable` it resolves
  // among the grant roots only: so are all writes and working folders.
  Result<Resolved> ResolveReading(std::string_view path, const std::vector<std::string>& readable = {});

  // A folder among the grant roots (no readable paths) opened for a program
  // to start in, and its native path. Resolution fails with its file error;
  // a file fails with `not_dir` and `file_message`. The program starts
  // through the descriptor, so a link swapped in after the check cannot move
  // it outside the grant.
  struct WorkingFolder {
    platform::Fd fd;
    std::string path;
  };
  Result<WorkingFolder> OpenWorkingFolder(std::string_view path, std::string_view file_message);

  // OpenFolder with this record's resolver.
  Result<platform::Root> Open(std::string_view computer_path) const;

 private:
  const std::string temp_;  // set before the record is shared; read unlocked
  const platform::Resolver resolver_;
  std::shared_mutex mu_;  // guards list_ and tasks_
  std::vector<std::string> list_;
  std::string tasks_;
};

// Opens the folder a computer path names as a confined folder: `denied`
// with "{path}: {system text}" when access is refused, `folder_missing`
// with the path when it does not exist or is a file, else classified.
Result<platform::Root> OpenFolder(std::string_view computer_path,
                                  platform::Resolver resolver = platform::Resolver::kAuto);

// Whether the native path exists (links followed) and is not a folder.
bool IsFile(std::string_view native);

// The native form of a computer path; on Linux the same text.
std::string NativePath(std::string_view computer_path);

}  // namespace tessary::node
