// Uploads and the write journal.
//
// An upload writes its chunks into a temporary file beside the target
// (".tessary-{uuid}.tmp", 0600 while it is written) that stays open under a
// handle between chunks; the last chunk gives the file its final mode,
// syncs it and renames it over the target within the parent folder's
// descriptor, so the target holds either its old or its whole new content,
// also after a power loss. The journal `writes.json` in the data folder
// names every temporary file in flight, so the next start removes what a
// killed run left behind.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/cmd/tessary-node/files/fs.h"
#include "backend/platform/root.h"

namespace tessary::node {

// The journal's file name in the data folder.
inline constexpr std::string_view kJournalName = "writes.json";
// The temporary file's name: prefix, a UUID's 36 characters, suffix.
inline constexpr std::string_view kTempPrefix = ".tessary-";
inline constexpr std::string_view kTempSuffix = ".tmp";
// An upload waiting longer than this for its next chunk is abandoned.
inline constexpr std::chrono::seconds kUploadIdle{600};
// The mode of a temporary file while it is written.
inline constexpr unsigned kTempMode = 0600;
// The mode of a new target (before the umask), as a plain create gives it.
inline constexpr unsigned kNewFileMode = 0644;

// Whether a file name has the form of an upload's temporary file.
bool IsTempName(std::string_view name);

// One entry of the journal.
struct TempFile {
  std::string folder;  // the grant root, as the grants store it
  std::string path;    // the temporary file, relative to it
};

// One upload in flight.
struct Pending {
  platform::Root root;  // the opened grant root of the target
  std::string rel;      // the target, relative to `root`
  std::string temp;     // the temporary file, relative to `root`
  std::string target;   // the target's computer path as the first chunk gave it
  platform::Fd dir;     // the folder holding both the target and the temporary file
  std::string temp_name;
  std::string target_name;
  platform::Fd file;  // the temporary file, open for writing
  std::function<void()> untrack;
  std::chrono::system_clock::time_point touched{};
};

class Writes {
 public:
  // Reads the journal in `data_dir`, removes the temporary files an earlier
  // run left behind and rewrites the journal empty. Never fails.
  static std::unique_ptr<Writes> Create(const std::string& data_dir);

  // Records a temporary file in the journal; the function forgets it again.
  std::function<void()> Track(const std::string& root, const std::string& temp);
  // The upload waiting under `handle`, taken out of the waiting set.
  std::unique_ptr<Pending> Take(const std::string& handle);
  // Stamps the upload and puts it back to wait under `handle`.
  void Put(const std::string& handle, std::unique_ptr<Pending> upload);
  // Takes out the uploads that waited longer than kUploadIdle (all of them
  // when `all`).
  std::vector<std::unique_ptr<Pending>> TakeIdle(std::chrono::system_clock::time_point now, bool all);

  // The journal's current entries (for tests and diagnostics).
  std::vector<TempFile> JournalEntries();
  size_t Waiting();

 private:
  Writes() = default;
  void Save();  // with mu_ held

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Pending>> open_;
  std::map<std::string, TempFile> temps_;
  std::optional<platform::Root> data_;
};

// The journal's JSON ("null" when empty) and its reading (unknown keys and
// key case ignored; anything unreadable gives nothing).
std::string EncodeJournal(const std::vector<TempFile>& entries);
std::optional<std::vector<TempFile>> DecodeJournal(std::string_view text);

// The steps of an upload, exposed for tests.
Result<std::unique_ptr<Pending>> begin(Writes& writes, platform::Root folder, const std::string& root,
                                       const std::string& rel, const std::string& target);
Result<pb::Entry> Finish(std::unique_ptr<Pending> upload);
void Abort(std::unique_ptr<Pending> upload);
// Puts the temporary file in place of the target; both are names in `dir`.
Status Replace(const platform::Root& folder, const platform::Fd& dir, std::string_view temp_name,
               const std::string& rel, std::string_view target_name, platform::Fd& file);
// Writes the temporary file's content into the file a link at the target
// leads to (confined), then removes the temporary file.
Status CopyInto(const platform::Root& folder, const platform::Fd& dir, std::string_view temp_name,
                const std::string& rel);

}  // namespace tessary::node
