// Uploads and the write journal.
#include "backend/cmd/tessary-node/files/write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "backend/cmd/tessary-node/grants/grants.h"
#include "backend/pkg/id/id.h"
#include "backend/pkg/json/json.h"
#include "backend/platform/io.h"

namespace tessary::node {
namespace {

using platform::Fd;

constexpr size_t kUuidLength = 36;

// The process's umask, read without changing it (umask(2) can only set it,
// which would race with other threads creating files).
unsigned ProcessUmask() {
  static const unsigned mask = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Umask:", 0) == 0) return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
    }
    return 022u;
  }();
  return mask;
}

// Copies everything from `in` (from its start) to `out`.
Status CopyFd(const Fd& in, const Fd& out, std::string_view shown) {
  std::unique_ptr<char[]> buf(new char[kStreamBufferBytes]);
  int64_t at = 0;
  for (;;) {
    auto n = platform::PreadFull(in.get(), std::span(buf.get(), kStreamBufferBytes), at, shown);
    if (!n) return Fail(n.error());
    if (*n == 0) return {};
    if (auto st = platform::WriteAll(out.get(), std::string_view(buf.get(), *n), shown); !st) return st;
    at += static_cast<int64_t>(*n);
  }
}

Status CloseFd(Fd& fd, std::string_view shown) {
  int raw = fd.release();
  if (raw >= 0 && ::close(raw) != 0 && errno != EINTR) return Fail(platform::PathError("close", shown, errno));
  return {};
}

std::string LastSegment(std::string_view rel) {
  size_t k = rel.rfind('/');
  return std::string(k == std::string_view::npos ? rel : rel.substr(k + 1));
}

}  // namespace

bool IsTempName(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kUuidLength + kTempSuffix.size()) return false;
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  std::string_view u = name.substr(kTempPrefix.size(), kUuidLength);
  for (size_t i = 0; i < u.size(); ++i) {
    const char c = u[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// --- the journal --------------------------------------------------------------------

std::string EncodeJournal(const std::vector<TempFile>& entries) {
  if (entries.empty()) return "null";
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& t : entries) {
    nlohmann::ordered_json o;
    o["folder"] = t.folder;
    o["path"] = t.path;
    list.push_back(std::move(o));
  }
  return json::Dump(list);
}

std::optional<std::vector<TempFile>> DecodeJournal(std::string_view text) {
  auto v = json::ParseFirst(text);
  if (!v) return std::nullopt;
  std::vector<TempFile> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return std::nullopt;
  for (const auto& item : *v) {
    if (item.is_null()) {
      out.push_back({});
      continue;
    }
    json::Fields f(item);
    auto folder = f.String("folder");
    auto path = f.String("path");
    if (!folder || !path) return std::nullopt;
    out.push_back(TempFile{folder->value_or(""), path->value_or("")});
  }
  return out;
}

std::unique_ptr<Writes> Writes::Create(const std::string& data_dir) {
  std::unique_ptr<Writes> w(new Writes());
  if (auto data = platform::Root::Open(data_dir); data) w->data_.emplace(std::move(*data));
  if (w->data_) {
    std::optional<std::string> text;
    if (auto f = w->data_->OpenRead(kJournalName); f && f->info.IsRegular()) {
      if (auto body = platform::ReadAll(f->fd.get()); body) text = std::move(*body);
    }
    if (text) {
      for (const auto& t : DecodeJournal(*text).value_or(std::vector<TempFile>{})) {
        // Only names an upload could have made are removed, by one unlink
        // on their parent folder: a journal edited by someone else, or a
        // name swapped for a link, can never delete anything else.
        if (!IsTempName(LastSegment(t.path))) continue;
        auto root = OpenFolder(t.folder);
        if (!root) continue;
        auto parent = root->OpenParent(t.path);
        if (!parent) continue;
        (void)platform::UnlinkAt(parent->dir, parent->name);
      }
    }
  }
  std::lock_guard lock(w->mu_);
  w->Save();
  return w;
}

void Writes::Save() {
  if (!data_) return;
  std::vector<TempFile> list;
  list.reserve(temps_.size());
  for (const auto& [key, t] : temps_) list.push_back(t);
  const std::string body = EncodeJournal(list);
  platform::ReplaceOptions o;
  o.mode = 0600;
  o.temp_name = StrCat(kJournalName, ".tmp");
  (void)platform::ReplaceFile(data_->Descriptor(), kJournalName, body, o);
}

std::function<void()> Writes::Track(const std::string& root, const std::string& temp) {
  std::string key = root;
  key += '\0';
  key += temp;
  {
    std::lock_guard lock(mu_);
    temps_[key] = TempFile{root, temp};
    Save();
  }
  return [this, key] {
    std::lock_guard lock(mu_);
    temps_.erase(key);
    Save();
  };
}

std::unique_ptr<Pending> Writes::Take(const std::string& handle) {
  std::lock_guard lock(mu_);
  auto it = open_.find(handle);
  if (it == open_.end()) return nullptr;
  auto p = std::move(it->second);
  open_.erase(it);
  return p;
}

void Writes::Put(const std::string& handle, std::unique_ptr<Pending> upload) {
  upload->touched = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  open_[handle] = std::move(upload);
}

std::vector<std::unique_ptr<Pending>> Writes::TakeIdle(std::chrono::system_clock::time_point now, bool all) {
  std::vector<std::unique_ptr<Pending>> out;
  std::lock_guard lock(mu_);
  for (auto it = open_.begin(); it != open_.end();) {
    if (all || now - it->second->touched > kUploadIdle) {
      out.push_back(std::move(it->second));
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<TempFile> Writes::JournalEntries() {
  std::lock_guard lock(mu_);
  std::vector<TempFile> out;
  for (const auto& [k, t] : temps_) out.push_back(t);
  return out;
}

size_t Writes::Waiting() {
  std::lock_guard lock(mu_);
  return open_.size();
}

// --- one upload ------------------------------------------------------------------------

Result<std::unique_ptr<Pending>> begin(Writes& writes, platform::Root folder, const std::string& root,
                                       const std::string& rel, const std::string& target) {
  const std::string name = StrCat(kTempPrefix, id::NewUUID(), kTempSuffix);
  const std::string parent = SlashParent(rel);
  const std::string temp = parent == "." ? name : StrCat(parent, "/", name);
  auto untrack = writes.Track(root, temp);
  auto dir = folder.OpenParent(rel);
  if (!dir) {
    untrack();
    return Fail(Classify(dir.error()));
  }
  // Private while written: the final mode comes just before the rename.
  auto file = platform::CreateAt(dir->dir, name, platform::kOpenWrite, kTempMode);
  if (!file) {
    untrack();
    return Fail(Classify(file.error()));
  }
  auto p = std::make_unique<Pending>(Pending{std::move(folder), rel, temp, target, std::move(dir->dir), name,
                                             std::move(dir->name), std::move(*file), std::move(untrack), {}});
  return p;
}

Status CopyInto(const platform::Root& folder, const Fd& dir, std::string_view temp_name, const std::string& rel) {
  auto in = platform::OpenAt(dir, temp_name, platform::kOpenRead);
  if (!in) return Fail(in.error());
  // Follows the link under the folder's rules: a link leading out is
  // refused before anything is written.
  auto out = folder.OpenFile(rel, platform::kOpenWrite | platform::kOpenTruncate);
  if (!out) return Fail(out.error());
  Status copied = CopyFd(*in, out->fd, rel);
  if (copied) copied = platform::DataSync(out->fd);
  Status closed = CloseFd(out->fd, rel);
  if (!copied) return copied;
  if (!closed) return closed;
  (void)platform::UnlinkAt(dir, temp_name);
  return {};
}

Status Replace(const platform::Root& folder, const Fd& dir, std::string_view temp_name, const std::string& rel,
               std::string_view target_name, Fd& file) {
  auto there = platform::LstatAt(dir, target_name);
  unsigned mode = kNewFileMode & ~ProcessUmask();
  if (!there) {
    const SystemError* se = there.error().As<SystemError>();
    if (se == nullptr || se->code != ENOENT) return Fail(there.error());
  } else if (there->IsLink()) {
    if (auto st = CloseFd(file, temp_name); !st) return st;
    return CopyInto(folder, dir, temp_name, rel);
  } else {
    mode = there->mode;  // the replaced file's permissions carry over
  }
  if (auto st = platform::ChmodFd(file, mode); !st) return st;
  // Synced before it is published: after a power loss the target holds the
  // old content or the whole new one, never an empty file.
  if (auto st = platform::DataSync(file); !st) return st;
  if (auto st = CloseFd(file, temp_name); !st) return st;
  return platform::RenameAt(dir, temp_name, dir, target_name, platform::kRenameReplace);
}

Result<pb::Entry> Finish(std::unique_ptr<Pending> upload) {
  Status st = Replace(upload->root, upload->dir, upload->temp_name, upload->rel, upload->target_name, upload->file);
  if (!st) {
    upload->file.reset();
    (void)platform::UnlinkAt(upload->dir, upload->temp_name);
    upload->untrack();
    return Fail(Classify(st.error()));
  }
  auto entry = EntryAt(upload->target, upload->root, upload->rel);
  upload->untrack();
  return entry;
}

void Abort(std::unique_ptr<Pending> upload) {
  if (!upload) return;
  upload->file.reset();
  (void)platform::UnlinkAt(upload->dir, upload->temp_name);
  if (upload->untrack) upload->untrack();
}

FileOps::FileOps(Grants& roots, Writes& writes) : grants_(roots), writes_(writes) {}

FileOps::FileOps(Grants& roots, std::unique_ptr<Writes> writes)
    : grants_(roots), owned_(std::move(writes)), writes_(*owned_) {}

// Waiting uploads end with the record: their temporary files go.
FileOps::~FileOps() { Expire(std::chrono::system_clock::now(), true); }

// --- the cloud's methods ----------------------------------------------------------------

namespace {

Status NotFolder(const platform::Root& folder, const std::string& rel) {
  auto info = folder.Stat(rel);
  if (!info) {
    const SystemError* se = info.error().As<SystemError>();
    if (se != nullptr && se->code == ENOENT) return {};
    return Fail(Classify(info.error()));
  }
  if (info->IsDir()) return Fail(FileError(kCodeIsDir, kMsgIsFolder));
  return {};
}

Result<pb::WriteResponse> AppendTo(const platform::Root& folder, const std::string& rel, const pb::WriteRequest& req) {
  auto f = folder.OpenFile(rel, platform::kOpenWrite | platform::kOpenAppend);
  if (!f) return Fail(Classify(f.error()));
  Status written = platform::WriteAll(f->fd.get(), req.data(), rel);
  // A write that stopped part-way (a full disk, a size limit) must not
  // leave a torn file: what was there before is all there is.
  if (!written) (void)::ftruncate(f->fd.get(), static_cast<off_t>(f->info.size));
  Status closed = CloseFd(f->fd, rel);
  if (!written) return Fail(Classify(written.error()));
  if (!closed) return Fail(Classify(closed.error()));
  auto entry = EntryAt(req.path(), folder, rel);
  if (!entry) return Fail(entry.error());
  pb::WriteResponse reply;
  *reply.mutable_entry() = std::move(*entry);
  return reply;
}

}  // namespace

Result<pb::WriteResponse> FileOps::Write(const pb::WriteRequest& req) {
  if (static_cast<std::int64_t>(req.data().size()) > kChunkBytes)
    return Fail(FileError(kCodeInvalidName, kMsgChunkTooLarge));
  std::unique_ptr<Pending> upload;
  if (!req.handle().empty()) {
    upload = writes_.Take(req.handle());
    if (!upload) return Fail(FileError(kCodeInvalidName, kMsgWriteAbandoned));
  } else {
    auto at = grants_.Locate(req.path());
    if (!at) return Fail(at.error());
    auto folder = grants_.Open(at->root);
    if (!folder) return Fail(folder.error());
    if (auto st = NotFolder(*folder, at->rel); !st) return Fail(st.error());
    if (req.append()) return AppendTo(*folder, at->rel, req);
    auto made = begin(writes_, std::move(*folder), at->root, at->rel, req.path());
    if (!made) return Fail(made.error());
    upload = std::move(*made);
  }
  if (auto st = platform::WriteAll(upload->file.get(), req.data(), upload->temp); !st) {
    Abort(std::move(upload));
    return Fail(Classify(st.error()));
  }
  pb::WriteResponse reply;
  if (req.more()) {
    std::string handle = req.handle().empty() ? id::NewUUID() : req.handle();
    writes_.Put(handle, std::move(upload));
    reply.set_handle(std::move(handle));
    return reply;
  }
  auto entry = Finish(std::move(upload));
  if (!entry) return Fail(entry.error());
  *reply.mutable_entry() = std::move(*entry);
  return reply;
}

void FileOps::Discard(std::string_view handle) { Abort(writes_.Take(std::string(handle))); }

void FileOps::Expire(std::chrono::system_clock::time_point now, bool all) {
  for (auto& upload : writes_.TakeIdle(now, all)) Abort(std::move(upload));
}

}  // namespace tessary::node
