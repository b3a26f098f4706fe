// The node's file operations: everything the cloud (and, for `read` and
// `stat`, the desktop channel) does to files inside the grant roots. Every
// path is resolved through the grants to a confined folder and every
// failure comes back as a file error (a RemoteError with a file code).
//
// Single paths: stat, list, tree, read, hash, mkdir, remove, repositories.
// Two paths and containment: copy, move, relocate, contained (transfer.cc,
// contained.cc). Uploads: write, discard, expire (write.cc).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/cmd/tessary-node/grants/errors.h"
#include "backend/cmd/tessary-node/files/fs_walk.h"
#include "backend/cmd/tessary-node/grants/grants.h"
#include "backend/cmd/tessary-node/services.h"
#include "backend/pkg/context/context.h"
#include "backend/pkg/errors/errors.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/platform/root.h"
#include "tessary/computer/v1/computer.pb.h"

namespace tessary::node {

namespace pb = ::tessary::computer::v1;

class Writes;

// The largest read and the largest upload chunk.
inline constexpr std::int64_t kChunkBytes = 4'194'304;
// Folders made by mkdir.
inline constexpr unsigned kMkdirMode = 0755;
// The fixed buffer through which hash and copy stream a file.
inline constexpr size_t kStreamBufferBytes = 32 * 1024;
// Folder entries that one `contained` request may list for its wildcards.
inline constexpr std::int64_t kContainedBudget = 50'000;

inline constexpr std::string_view kMsgTargetInSource = "the target lies inside the source";

// The Entry of a path and its information (a folder has size 0).
pb::Entry EntryOf(std::string path, const platform::FileInfo& info);
// Looks `rel` up in `folder` following links and gives EntryOf of the
// cleaned computer path; a failure is classified.
Result<pb::Entry> EntryAt(std::string_view path, const platform::Root& folder, std::string_view rel);

// The two ends of a copy or move. When both paths lie under the same grant
// root, `other` is empty and `source` serves both.
struct Transfer {
  platform::Root source;
  std::optional<platform::Root> other;
  std::string from;  // relative to the source folder
  std::string to;    // relative to the target folder
  bool case_only = false;  // a move that only changes the letter case of one file's name
  const platform::Root& Target() const { return other ? *other : source; }
  bool SameFolder() const { return !other.has_value(); }
};

class FileOps final : public Files {
 public:
  FileOps(Grants& roots, Writes& writes);
  // Owns the journal: what the node's start-up makes (Writes::Create of
  // the data folder, before any request).
  FileOps(Grants& roots, std::unique_ptr<Writes> writes);
  ~FileOps() override;

  Result<pb::Entry> Stat(const std::string& path, const std::vector<std::string>& readable);
  Result<std::vector<pb::Entry>> List(const std::string& path, const std::vector<std::string>& readable);
  Result<pb::TreeResponse> Tree(const Context& ctx, const pb::TreeRequest& req);
  Result<pb::ReadResponse> Read(const pb::ReadRequest& req);
  Result<pb::HashResponse> Hash(const std::string& path, const std::vector<std::string>& readable);
  Status Mkdir(const std::string& path);
  Status Remove(const std::string& path);
  Result<pb::RepositoriesResponse> Repositories(const Context& ctx, const pb::RepositoriesRequest& req);

  Result<pb::Entry> Copy(const pb::TransferRequest& req);
  Result<pb::Entry> Move(const pb::TransferRequest& req);
  Status Relocate(const pb::TransferRequest& req);
  Result<pb::ContainedResponse> Contained(const pb::ContainedRequest& req);
  Result<Transfer> TransferEnds(const pb::TransferRequest& req, bool is_move);

  Result<pb::WriteResponse> Write(const pb::WriteRequest& req);
  void Discard(std::string_view handle);
  void Expire(std::chrono::system_clock::time_point now, bool all);

  // The walker for one request (`budget` may be null: no deadline).
  Result<Walker> MakeWalker(const Context& ctx, const std::string& path, const std::vector<std::string>& readable,
                        const pb::Budget* budget, bool allow_file);

  // The desktop channel's read and stat: no readable paths.
  Result<FileChunk> Read(const Context& ctx, const std::string& path, int64_t offset, int64_t length) override;
  tessary::Status Stat(const Context& ctx, const std::string& path) override;
  void Expire(std::chrono::system_clock::time_point now) override { Expire(now, false); }
  void AbortUploads() override { Expire(std::chrono::system_clock::now(), true); }

 private:
  Grants& grants_;
  std::unique_ptr<Writes> owned_;
  Writes& writes_;
};

// The request's readable list as texts.
std::vector<std::string> ReadableOf(const google::protobuf::RepeatedPtrField<std::string>& r);

// Removes `rel` and everything below it, refusing a grant root itself ("."
// or a path ending in "/.") before anything is removed; nothing there counts
// as removed.
Status RemoveTree(const platform::Root& folder, std::string_view rel);

}  // namespace tessary::node
