// File operations on single paths: stat, list, tree, read, hash, mkdir,
// remove and the repository search.
#include "backend/cmd/tessary-node/files/fs.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "backend/internal/domain/computerspec/computerspec.h"
#include "backend/pkg/digest/sha256.h"
#include "backend/pkg/utf8scan/utf8.h"
#include "backend/platform/io.h"

namespace tessary::node {
namespace {

std::string Cleaned(std::string_view path) { return computerspec::Clean(path).first; }

std::string RelJoin(std::string_view rel, std::string_view name) {
  if (rel.empty() || rel == ".") return std::string(name);
  std::string s(rel);
  if (!s.ends_with('/')) s += '/';
  s += name;
  return s;
}

std::optional<std::chrono::steady_clock::time_point> DeadlineOf(const pb::Budget* budget) {
  if (budget == nullptr) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(budget->timeout_ms());
}

}  // namespace

std::vector<std::string> ReadableOf(const google::protobuf::RepeatedPtrField<std::string>& r) {
  return std::vector<std::string>(r.begin(), r.end());
}

pb::Entry EntryOf(std::string path, const platform::FileInfo& info) {
  pb::Entry e;
  e.set_path(std::move(path));
  e.set_dir(info.IsDir());
  if (!info.IsDir()) e.set_size(info.size);
  e.set_modified_ns(info.modified_ns);
  return e;
}

Result<pb::Entry> EntryAt(std::string_view path, const platform::Root& folder, std::string_view rel) {
  auto info = folder.Stat(rel);
  if (!info) return Fail(Classify(info.error()));
  return EntryOf(Cleaned(path), *info);
}

Status RemoveTree(const platform::Root& folder, std::string_view rel) {
  while (rel.size() > 1 && rel.ends_with('/')) rel.remove_suffix(1);
  if (rel.empty() || rel == "." || rel.ends_with("/.")) return Fail(platform::PathError("remove", rel, EINVAL));
  auto there = folder.Lstat(rel);
  if (!there) {
    const SystemError* se = there.error().As<SystemError>();
    if (se != nullptr && se->code == ENOENT) return {};
    return Fail(there.error());
  }
  return folder.RemoveAll(rel);
}

// --- stat and list -------------------------------------------------------------------

Result<pb::Entry> FileOps::Stat(const std::string& path, const std::vector<std::string>& readable) {
  auto at = grants_.ResolveReading(path, readable);
  if (!at) return Fail(at.error());
  auto info = at->folder.Stat(at->rel);
  if (!info) return Fail(Classify(info.error()));
  return EntryOf(Cleaned(path), *info);
}

Result<std::vector<pb::Entry>> FileOps::List(const std::string& path, const std::vector<std::string>& readable) {
  auto at = grants_.ResolveReading(path, readable);
  if (!at) return Fail(at.error());
  auto dir = at->folder.OpenFolder(at->rel);
  if (!dir) return Fail(Classify(dir.error()));
  auto names = platform::ListFd(*dir, at->rel);
  if (!names) return Fail(Classify(names.error()));
  const std::string base = Cleaned(path);
  std::vector<pb::Entry> out;
  out.reserve(names->size());
  for (const auto& e : *names) {
    // A name that is not UTF-8 cannot travel in the reply; one odd name
    // must not fail the whole listing.
    if (!utf8scan::Valid(e.name)) continue;
    auto info = platform::LstatAt(*dir, e.name);
    if (info && info->IsLink()) info = at->folder.Stat(RelJoin(at->rel, e.name));
    if (!info) continue;
    out.push_back(EntryOf(SlashJoin(base, e.name), *info));
  }
  return out;
}

// --- walks ----------------------------------------------------------------------------

Result<Walker> FileOps::MakeWalker(const Context& ctx, const std::string& path, const std::vector<std::string>& readable,
                               const pb::Budget* budget, bool allow_file) {
  auto at = grants_.ResolveReading(path, readable);
  if (!at) return Fail(at.error());
  std::string rel = at->rel;
  auto w = Walker::Open(ctx, std::move(at->folder), rel, Cleaned(path), DeadlineOf(budget), allow_file);
  if (!w) return Fail(Classify(w.error()));
  return w;
}

Result<pb::TreeResponse> FileOps::Tree(const Context& ctx, const pb::TreeRequest& req) {
  auto w = MakeWalker(ctx, req.root(), ReadableOf(req.readable()), nullptr, false);
  if (!w) return Fail(w.error());
  pb::TreeResponse reply;
  const int64_t limit = req.limit();
  Status walked = w->Walk([&](const WalkEntry& e) -> Status {
    if (e.dir) return {};
    if (limit == reply.entries_size()) {
      reply.set_more(true);
      return Fail(ErrSearchBudgetUsedUp());
    }
    auto info = e.Info();
    if (!info) return Fail(info.error());
    *reply.add_entries() = EntryOf(w->Reported(e.path), *info);
    return {};
  });
  if (!walked && walked.error().Is(ErrSearchBudgetUsedUp())) walked = {};
  if (walked && w->skipped() > 0) return Fail(FileError(kCodeDenied, w->skipped_paths().front()));
  if (!walked) return Fail(Classify(walked.error()));
  return reply;
}

Result<pb::RepositoriesResponse> FileOps::Repositories(const Context& ctx, const pb::RepositoriesRequest& req) {
  auto w = MakeWalker(ctx, req.root(), {}, req.has_budget() ? &req.budget() : nullptr, false);
  if (!w) return Fail(w.error());
  auto is_repository = [&](std::string_view d) {
    return w->root().Lstat(SlashJoin(SlashJoin(w->start(), d), ".git")).has_value();
  };
  pb::RepositoriesResponse reply;
  if (is_repository("")) reply.add_paths(w->base());
  const int limit = req.limit();
  Status walked = w->Walk([&](const WalkEntry& e) -> Status {
    if (!e.dir || !is_repository(e.path)) return {};
    if (limit > 0 && reply.paths_size() >= limit) return Fail(ErrSearchBudgetUsedUp());
    reply.add_paths(w->Reported(e.path));
    return {};
  });
  if (!walked) {
    if (!walked.error().Is(ErrSearchBudgetUsedUp())) return Fail(Classify(walked.error()));
    reply.set_more(true);
  }
  return reply;
}

// --- read and hash ---------------------------------------------------------------------

Result<pb::ReadResponse> FileOps::Read(const pb::ReadRequest& req) {
  if (req.length() <= 0 || req.length() > kChunkBytes || req.offset() < 0)
    return Fail(FileError(kCodeInvalidName, kMsgReadLength));
  auto at = grants_.ResolveReading(req.path(), ReadableOf(req.readable()));
  if (!at) return Fail(at.error());
  auto f = at->folder.OpenRead(at->rel);
  if (!f) return Fail(Classify(f.error()));
  if (f->info.IsDir()) return Fail(FileError(kCodeIsDir, kMsgIsFolder));
  const int64_t size = f->info.size;
  int64_t want = size - req.offset();
  if (want < 0) want = 0;
  if (want > req.length()) want = req.length();
  std::string data;
  Status failed;
  data.resize_and_overwrite(static_cast<size_t>(want), [&](char* buf, size_t n) -> size_t {
    // A file that shrank meanwhile answers with what is there.
    auto got = platform::PreadFull(f->fd.get(), std::span(buf, n), req.offset(), at->rel);
    if (!got) {
      failed = Fail(got.error());
      return 0;
    }
    return *got;
  });
  if (!failed) return Fail(Classify(failed.error()));
  pb::ReadResponse reply;
  reply.set_data(std::move(data));
  reply.set_size(size);
  reply.set_modified_ns(f->info.modified_ns);
  return reply;
}

Result<pb::HashResponse> FileOps::Hash(const std::string& path, const std::vector<std::string>& readable) {
  auto at = grants_.ResolveReading(path, readable);
  if (!at) return Fail(at.error());
  auto f = at->folder.OpenRead(at->rel);
  if (!f) return Fail(Classify(f.error()));
  auto digest = digest::Sha256OfFile(f->fd.get(), at->rel, kStreamBufferBytes);
  if (!digest) return Fail(Classify(digest.error()));
  pb::HashResponse reply;
  reply.set_sha256(std::move(digest->hex));
  reply.set_size(digest->size);
  return reply;
}

// --- mkdir and remove ----------------------------------------------------------------

Status FileOps::Mkdir(const std::string& path) {
  auto at = grants_.ResolveReading(path, {});
  if (!at) return Fail(at.error());
  if (auto st = at->folder.MkdirAll(at->rel, kMkdirMode); !st) return Fail(Classify(st.error()));
  return {};
}

Status FileOps::Remove(const std::string& path) {
  auto at = grants_.ResolveReading(path, {});
  if (!at) return Fail(at.error());
  if (at->rel.empty() || at->rel == ".") return Fail(FileError(kCodeDenied, kMsgRootNotDeletable));
  if (auto info = at->folder.Lstat(at->rel); !info) return Fail(Classify(info.error()));
  if (auto st = RemoveTree(at->folder, at->rel); !st) return Fail(Classify(st.error()));
  return {};
}

// --- the desktop channel -----------------------------------------------------------------

Result<FileChunk> FileOps::Read(const Context&, const std::string& path, int64_t offset, int64_t length) {
  pb::ReadRequest req;
  req.set_path(path);
  req.set_offset(offset);
  req.set_length(length);
  auto r = Read(req);
  if (!r) return Fail(r.error());
  FileChunk chunk;
  chunk.data = std::move(*r->mutable_data());
  chunk.size = r->size();
  chunk.modified_ns = r->modified_ns();
  return chunk;
}

tessary::Status FileOps::Stat(const Context&, const std::string& path) {
  auto e = Stat(path, {});
  if (!e) return Fail(e.error());
  return {};
}

}  // namespace tessary::node
