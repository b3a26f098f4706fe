// The runtime manager: manifest, download, unpack, switch and cleanup, its
// loop and its waiters. Only the loop's task changes files; the lock guards
// the few fields that other tasks read and is never held across I/O or a
// call out.
#include "backend/cmd/tessary-node/runtime/runtime.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <random>
#include <thread>

#include "backend/internal/domain/computerspec/computerspec.h"
#include "backend/internal/gate/protocol.h"
#include "backend/pkg/base64/base64.h"
#include "backend/pkg/digest/sha256.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/httpstatus/httpstatus.h"
#include "backend/pkg/json/json.h"
#include "backend/pkg/log/log.h"
#include "backend/platform/osinfo.h"

#ifndef TESSARY_CONTENT_ORIGIN_BUILTIN
#define TESSARY_CONTENT_ORIGIN_BUILTIN "https://content.tessary.app"
#endif
#ifndef TESSARY_RUNTIME_KEY_BUILTIN
#define TESSARY_RUNTIME_KEY_BUILTIN ""
#endif

namespace tessary::node {
namespace {

constexpr size_t kCurrentLimit = 4096;

std::string Join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

// A cleaned entry name that stays below the unpacking folder, or an
// escape error. "." (the folder itself) is returned as is.
Result<std::string> EntryName(const char* raw, std::string_view what) {
  if (raw == nullptr) return Fail(platform::PathError("unpack", what, EINVAL));
  std::string name = computerspec::CleanSlash(raw);
  if (name.starts_with('/') || name == ".." || name.starts_with("../")) return Fail(platform::EscapeError("unpack", raw));
  return name;
}

std::string_view ParentOf(std::string_view name) {
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

Status MakeParents(const platform::Root& root, std::string_view name) {
  std::string_view parent = ParentOf(name);
  if (parent.empty()) return {};
  return root.MkdirAll(parent, 0755);
}

Status WriteAll(int fd, std::string_view data, std::string_view shown) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(platform::PathError("write", shown, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status CloseChecked(platform::Fd fd, std::string_view shown) {
  if (::close(fd.release()) != 0) return Fail(platform::PathError("close", shown, errno));
  return {};
}

Error ArchiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return Error::New(StrCat("runtime archive: ", text != nullptr ? text : "cannot be read"));
}

// writeFrom: the entry's data into a new file (an existing name fails).
Status WriteEntry(struct archive* a, const platform::Root& root, const std::string& name, unsigned mode) {
  auto parent = root.OpenParent(name);
  if (!parent) return Fail(parent.error());
  auto fd = platform::CreateAt(parent->dir, parent->name, platform::kOpenWrite, mode & 0777);
  if (!fd) return Fail(fd.error());
  for (;;) {
    const void* buf = nullptr;
    size_t len = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a, &buf, &len, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Fail(ArchiveError(a));
    // Sparse entries come with gaps; the file is written densely.
    if (offset >= 0 && ::lseek(fd->get(), offset, SEEK_SET) < 0) return Fail(platform::PathError("seek", name, errno));
    if (auto w = WriteAll(fd->get(), std::string_view(static_cast<const char*>(buf), len), name); !w) return w;
  }
  return CloseChecked(std::move(*fd), name);
}

// An entry's name as UTF-8 where the archive says what it is, else its
// raw bytes.
const char* EntryText(const char* utf8, const char* raw) { return utf8 != nullptr ? utf8 : raw; }

Status ExtractArchive(struct archive* a, const platform::Root& root) {
  bool checked_filter = false;
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return Fail(ArchiveError(a));
    if (!checked_filter) {
      // A plain tar is no runtime archive: only gzip is read.
      if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) return Fail("runtime archive: not gzip-compressed");
      checked_filter = true;
    }
    auto name = EntryName(EntryText(archive_entry_pathname_utf8(e), archive_entry_pathname(e)), "entry");
    if (!name) return Fail(name.error());
    if (const char* hard = EntryText(archive_entry_hardlink_utf8(e), archive_entry_hardlink(e)); hard != nullptr) {
      auto target = EntryName(hard, "link");
      if (!target) return Fail(target.error());
      if (*name == "." || *target == ".") return Fail(platform::PathError("link", *name, EINVAL));
      if (auto st = MakeParents(root, *name); !st) return st;
      auto from = root.OpenParent(*target);
      if (!from) return Fail(from.error());
      auto to = root.OpenParent(*name);
      if (!to) return Fail(to.error());
      if (auto st = platform::LinkAt(from->dir, from->name, to->dir, to->name); !st) return st;
      continue;
    }
    switch (archive_entry_filetype(e)) {
      case AE_IFREG: {
        if (*name == ".") return Fail(platform::PathError("create", *name, EINVAL));
        if (auto st = MakeParents(root, *name); !st) return st;
        if (auto st = WriteEntry(a, root, *name, archive_entry_perm(e)); !st) return st;
        break;
      }
      case AE_IFLNK: {
        const char* target = EntryText(archive_entry_symlink_utf8(e), archive_entry_symlink(e));
        if (*name == "." || target == nullptr) return Fail(platform::PathError("symlink", *name, EINVAL));
        if (auto st = MakeParents(root, *name); !st) return st;
        auto to = root.OpenParent(*name);
        if (!to) return Fail(to.error());
        if (auto st = platform::SymlinkAt(to->dir, to->name, target); !st) return st;
        break;
      }
      case AE_IFDIR:
        if (*name != ".") {
          if (auto st = root.MkdirAll(*name, 0755); !st) return st;
        }
        break;
      default:
        // Devices, FIFOs and the like have no place in a runtime.
        if (archive_read_data_skip(a) < ARCHIVE_WARN) return Fail(ArchiveError(a));
        break;
    }
  }
}

struct ArchiveReader {
  struct archive* a = archive_read_new();
  ArchiveReader() {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  }
  ~ArchiveReader() { archive_read_free(a); }
};

// Ends a download's context with the stall error when no data came for
// the set time; every piece that arrives starts the time again.
class StallTimer {
 public:
  StallTimer(std::chrono::milliseconds after, CancelFunc cancel)
      : after_(after), deadline_(std::chrono::steady_clock::now() + after), thread_([this, cancel] {
          std::unique_lock lk(mu_);
          while (!stop_) {
            if (cv_.wait_until(lk, deadline_) == std::cv_status::timeout && !stop_ &&
                std::chrono::steady_clock::now() >= deadline_) {
              lk.unlock();
              cancel(ErrDownloadStalled());
              return;
            }
          }
        }) {}
  ~StallTimer() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  void Touch() {
    std::lock_guard g(mu_);
    deadline_ = std::chrono::steady_clock::now() + after_;
  }

 private:
  const std::chrono::milliseconds after_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::jthread thread_;  // last: joined before the fields it uses go
};

Status Restart(const platform::Fd& fd, std::string_view shown) {
  if (::ftruncate(fd.get(), 0) != 0) return Fail(platform::PathError("truncate", shown, errno));
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) return Fail(platform::PathError("seek", shown, errno));
  return {};
}

// stalled: the stall error when the request's context ended for it.
Error Stalled(const Context& req_ctx, const Error& err) {
  if (auto cause = req_ctx.Cause(); cause && *cause == ErrDownloadStalled()) return ErrDownloadStalled();
  return err;
}

Status MakeFoldersPath(const std::string& path, unsigned mode) {
  if (path.empty()) return Fail(platform::PathError("mkdir", path, EINVAL));
  size_t at = path.front() == '/' ? 1 : 0;
  for (;;) {
    size_t slash = path.find('/', at);
    std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && prefix != "/") {
      auto made = platform::MkdirPath(prefix, mode);
      if (!made) {
        auto info = platform::StatPath(prefix);
        if (!info) return made;
        if (!info->IsDir()) return Fail(platform::PathError("mkdir", prefix, ENOTDIR));
      }
    }
    if (slash == std::string::npos) return {};
    at = slash + 1;
  }
}

}  // namespace

// ---- errors and built-in values ---------------------------------------------------

const Error& ErrManifestNotSigned() {
  static const Error e = Error::New(std::string(kNotSignedText));
  return e;
}
const Error& ErrManifestMalformed() {
  static const Error e = Error::New(std::string(kMalformedText));
  return e;
}
const Error& ErrDownloadStalled() {
  static const Error e = Error::New(std::string(kStalledText));
  return e;
}
const Error& ErrChecksum() {
  static const Error e = Error::New(std::string(kChecksumText));
  return e;
}

std::string ContentOrigin() {
  std::string origin;
  if (const char* env = std::getenv(std::string(kContentOriginVariable).c_str()); env != nullptr && *env != '\0') {
    origin = env;
  } else {
    origin = TESSARY_CONTENT_ORIGIN_BUILTIN;
  }
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

std::string RuntimeManifestURL() { return ContentOrigin() + std::string(kManifestPath); }

std::string_view BuiltinRuntimeKey() { return TESSARY_RUNTIME_KEY_BUILTIN; }

bool ValidRuntimeVersion(std::string_view v) {
  if (v.empty() || v == kCurrentFile || v.front() == '.') return false;
  // A NUL would end the name early in every system call: another folder.
  if (v.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
  return computerspec::CleanSlash(v) == v;
}

bool Offline(const Error& err) {
  return err.Is(httpclient::NetworkError()) || err.Is(httpclient::TimedOut()) || err.Is(DeadlineExceeded()) ||
         err.Is(UnexpectedEOF()) || err.Is(ErrDownloadStalled());
}

// ---- the manifest -------------------------------------------------------------------

ManifestKey::ManifestKey(std::string_view base64) {
  auto raw = base64::Decode(base64);
  if (!raw || raw->size() != 32) return;
  key_ = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()),
                                     raw->size());
}

ManifestKey::~ManifestKey() { EVP_PKEY_free(key_); }

bool ManifestKey::Verify(std::string_view message, std::string_view signature) const {
  if (key_ == nullptr || signature.size() != 64) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return false;
  bool ok = EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key_) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

Result<RuntimeManifest> ReadManifest(std::string_view envelope, const ManifestKey& key) {
  auto outer = json::ParseFirst(envelope);
  if (!outer) return Fail(outer.error());
  json::Fields env(*outer);
  auto text = env.String("manifest");
  if (!text) return Fail(text.error());
  auto sig = env.String("signature");
  if (!sig) return Fail(sig.error());
  if (key.empty()) return Fail(Error::Wrap(ErrManifestNotSigned(), "no valid manifest key is configured"));
  const std::string manifest = text->value_or("");
  auto raw = base64::Decode(sig->value_or(""));
  if (!raw || !key.Verify(manifest, *raw)) return Fail(ErrManifestNotSigned());

  auto malformed = [](const Error& why) { return Fail(Error::Wrapping(StrCat(kMalformedText, ": ", why.Text()), {ErrManifestMalformed()})); };
  auto inner = json::ParseFirst(manifest);
  if (!inner) return malformed(inner.error());
  json::Fields m(*inner);
  auto version = m.String("version");
  if (!version) return malformed(version.error());
  RuntimeManifest out;
  out.version = version->value_or("");
  if (!ValidRuntimeVersion(out.version)) return Fail(ErrManifestMalformed());
  if (const nlohmann::json* archives = m.Raw("archives"); archives != nullptr) {
    if (!archives->is_object()) return malformed(Error::New("json: field archives: not an object"));
    for (const auto& [platform, value] : archives->items()) {
      json::Fields a(value);
      auto url = a.String("url");
      if (!url) return malformed(url.error());
      auto sha = a.String("sha256");
      if (!sha) return malformed(sha.error());
      auto size = a.Int64("size");
      if (!size) return malformed(size.error());
      out.archives[platform] = RuntimeArchive{url->value_or(""), sha->value_or(""), size->value_or(0)};
    }
  }
  return out;
}

// ---- unpacking ------------------------------------------------------------------------

Status ExtractFd(const platform::Fd& archive, const platform::Root& folder) {
  ArchiveReader r;
  if (r.a == nullptr) return Fail("runtime archive: no reader");
  if (archive_read_open_fd(r.a, archive.get(), 256 << 10) != ARCHIVE_OK) return Fail(ArchiveError(r.a));
  return ExtractArchive(r.a, folder);
}

Status ExtractMemory(std::string_view archive, const platform::Root& folder) {
  ArchiveReader r;
  if (r.a == nullptr) return Fail("runtime archive: no reader");
  if (archive_read_open_memory(r.a, archive.data(), archive.size()) != ARCHIVE_OK) return Fail(ArchiveError(r.a));
  return ExtractArchive(r.a, folder);
}

int64_t DirSize(const platform::Root& root, std::string_view rel) {
  auto top = root.OpenFolder(rel);
  if (!top) return 0;
  int64_t total = 0;
  std::vector<platform::Fd> stack;
  stack.push_back(std::move(*top));
  while (!stack.empty()) {
    platform::Fd dir = std::move(stack.back());
    stack.pop_back();
    auto entries = platform::ListFd(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      auto info = platform::LstatAt(dir, e.name);
      if (!info) continue;
      if (info->IsRegular()) {
        total += info->size;
      } else if (info->IsDir()) {
        if (auto sub = platform::OpenAt(dir, e.name, platform::kOpenRead)) stack.push_back(std::move(*sub));
      }
    }
  }
  return total;
}

// ---- the manager -------------------------------------------------------------------------

DownloadedRuntime::DownloadedRuntime(std::string cache_dir, std::function<void()> publish, std::function<bool()> enabled,
                               const httpclient::Client& downloads, RuntimeOptions opts)
    : cache_dir_(std::move(cache_dir)),
      dir_(Join(cache_dir_, kRuntimeFolder)),
      manifest_url_(opts.manifest_url.empty() ? RuntimeManifestURL() : opts.manifest_url),
      key_(opts.key ? std::string_view(*opts.key) : BuiltinRuntimeKey()),
      platform_(opts.platform.empty() ? platform::ArchiveKey() : opts.platform),
      publish_(std::move(publish)),
      enabled_(std::move(enabled)),
      downloads_(downloads),
      opts_(std::move(opts)),
      changed_(std::make_shared<sync::OnceSignal>()) {
  // What counts as installed: `current` naming, byte for byte, a valid
  // version whose folder exists. Nothing is written or deleted here.
  auto root = platform::Root::Open(dir_);
  if (!root) return;
  auto f = root->OpenRead(kCurrentFile);
  if (!f || !f->info.IsRegular()) return;
  std::string content;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(f->fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > kCurrentLimit) return;
  }
  if (!ValidRuntimeVersion(content)) return;
  auto info = root->Stat(content);
  if (!info || !info->IsDir()) return;
  current_ = std::move(content);
}

DownloadedRuntime::~DownloadedRuntime() = default;

RuntimeStatus DownloadedRuntime::Progress() {
  if (enabled_ && !enabled_()) return RuntimeStatus{"off"};
  std::lock_guard g(mu_);
  if (!current_.empty()) return RuntimeStatus{"ready", 0, 0, size_};
  return progress_;
}

std::string DownloadedRuntime::Version() {
  std::lock_guard g(mu_);
  return current_;
}

std::string DownloadedRuntime::Path() {
  std::string v = Version();
  return v.empty() ? std::string() : Join(dir_, v);
}

void DownloadedRuntime::Retry() { kick_.Notify(); }

void DownloadedRuntime::Notify() {
  std::shared_ptr<sync::OnceSignal> old;
  {
    std::lock_guard g(mu_);
    old = std::exchange(changed_, std::make_shared<sync::OnceSignal>());
  }
  old->Fire();
  if (publish_) publish_();
}

void DownloadedRuntime::Wait(const Context& ctx, std::chrono::milliseconds d) {
  auto [timed, cancel] = Context::WithTimeout(ctx, d);
  (void)kick_.Wait(timed);
  cancel();
}

void DownloadedRuntime::Run(const Context& ctx) {
  Cleanup(Version(), true, {});
  if (std::string v = Version(); !v.empty()) {
    int64_t size = 0;
    if (auto root = platform::Root::Open(dir_)) size = DirSize(*root, v);
    {
      std::lock_guard g(mu_);
      size_ = size;
    }
    Notify();
  }
  Wait(ctx, opts_.first_check);
  size_t failures = 0;
  while (!ctx.Done()) {
    std::chrono::milliseconds next = opts_.check_every;
    if (!enabled_ || enabled_()) {
      auto checked = Check(ctx);
      if (checked) {
        failures = 0;
      } else {
        if (ctx.Done()) return;
        log::FromContext(ctx)->Warn(kRuntimeFailedLog, {log::Err(checked.error())});
        if (!opts_.retry_delays.empty()) next = opts_.retry_delays[std::min(failures, opts_.retry_delays.size() - 1)];
        ++failures;
      }
    } else {
      clear();
    }
    Wait(ctx, next);
  }
}

Status DownloadedRuntime::Check(const Context& ctx) {
  bool installed = false;
  {
    std::lock_guard g(mu_);
    ++attempt_;
    installed = !current_.empty();
    if (!installed) progress_.state = "pending";
  }
  if (!installed) Notify();
  auto st = Update(ctx);
  if (!st && !ctx.Done()) MarkFailed(st.error());
  return st;
}

void DownloadedRuntime::MarkFailed(const Error& err) {
  {
    std::lock_guard g(mu_);
    if (!current_.empty()) return;
    progress_.state = Offline(err) ? "waiting" : "failed";
  }
  Notify();
}

Status DownloadedRuntime::Update(const Context& ctx) {
  auto manifest = FetchManifest(ctx);
  if (!manifest) return Fail(manifest.error());
  auto it = manifest->archives.find(platform_);
  if (it == manifest->archives.end()) return Fail(StrCat("the runtime manifest has nothing for ", platform_));
  if (manifest->version == Version()) return {};
  return Install(ctx, manifest->version, it->second);
}

Result<RuntimeManifest> DownloadedRuntime::FetchManifest(const Context& ctx) {
  auto [timed, cancel] = Context::WithTimeout(ctx, opts_.manifest_timeout);
  struct Release {
    CancelFunc c;
    ~Release() { c(); }
  } release{cancel};
  httpclient::Request req;
  req.url = manifest_url_;
  req.max_body = opts_.manifest_limit;
  auto resp = downloads_.Do(timed, req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(StrCat("fetch failed: ", httpstatus::StatusText(resp->status)));
  // A body past the limit is the server's fault, not the network's: it
  // must not read as data that ended early.
  if (resp->truncated)
    return Fail(Error::Wrapping(StrCat(kMalformedText, ": larger than ", opts_.manifest_limit, " bytes"),
                                {ErrManifestMalformed()}));
  return ReadManifest(resp->body, key_);
}

Status DownloadedRuntime::Install(const Context& ctx, const std::string& version, const RuntimeArchive& archive) {
  if (auto made = MakeFoldersPath(dir_, 0755); !made) return made;
  auto root = platform::Root::Open(dir_);
  if (!root) return Fail(root.error());
  if (!root->Lstat(version)) {
    const std::string file = StrCat(kDownloadPrefix, version);
    if (auto got = Download(ctx, *root, archive, file); !got) return got;
    // unpackRuntime
    {
      auto in = root->OpenRead(file);
      if (!in) return Fail(in.error());
      std::string temp;
      std::random_device rd;
      for (int tries = 0;; ++tries) {
        temp = StrCat(kInstallPrefix, (static_cast<uint64_t>(rd()) << 32) | rd());
        auto made = root->Mkdir(temp, 0700);
        if (made) break;
        const SystemError* se = made.error().As<SystemError>();
        if (se == nullptr || se->code != EEXIST || tries >= 16) return made;
      }
      auto sub = root->Sub(temp);
      Status unpacked = sub ? ExtractFd(in->fd, *sub) : Status(Fail(sub.error()));
      if (!unpacked) {
        (void)root->RemoveAll(temp);
        return unpacked;
      }
      if (auto moved = root->Rename(temp, version, platform::kRenameNoReplace); !moved) {
        (void)root->RemoveAll(temp);
        return moved;
      }
    }
    (void)root->Remove(file);
  }
  const std::string previous = this->Version();
  if (auto written = WriteCurrent(*root, version); !written) return written;
  int64_t size = DirSize(*root, version);
  {
    std::lock_guard g(mu_);
    current_ = version;
    size_ = size;
  }
  Cleanup(version, false, {previous});
  Notify();
  return {};
}

Status DownloadedRuntime::WriteCurrent(const platform::Root& root, const std::string& version) {
  auto f = root.OpenFile(kCurrentTemp, platform::kOpenWrite | platform::kOpenCreate | platform::kOpenTruncate, 0644);
  if (!f) return Fail(f.error());
  if (auto w = WriteAll(f->fd.get(), version, kCurrentTemp); !w) return w;
  if (auto s = platform::DataSync(f->fd); !s) return s;
  if (auto c = CloseChecked(std::move(f->fd), kCurrentTemp); !c) return c;
  return root.Rename(kCurrentTemp, kCurrentFile);
}

Status DownloadedRuntime::Download(const Context& ctx, const platform::Root& root, const RuntimeArchive& archive,
                                const std::string& name) {
  auto opened = root.OpenFile(name, platform::kOpenReadWrite | platform::kOpenCreate, 0644);
  if (!opened) return Fail(opened.error());
  if (!opened->info.IsRegular()) return Fail(platform::PathError("open", name, EISDIR));
  const platform::Fd& fd = opened->fd;
  int64_t offset = opened->info.size;
  const int64_t size = archive.size;
  if (size > 0 && offset > size) {
    if (auto r = Restart(fd, name); !r) return r;
    offset = 0;
  }
  if (::lseek(fd.get(), 0, SEEK_END) < 0) return Fail(platform::PathError("seek", name, errno));
  Progressed(offset, size);

  // A Range past the end of a file that is already whole gets 416; the
  // digest decides then, and a file that fails it is fetched again from 0.
  bool fetched_again = false;
  while (size <= 0 || offset < size) {
    auto [reqCtx, cancel] = Context::WithCancel(ctx);
    struct Release {
      CancelFunc c;
      ~Release() { c(); }
    } release{cancel};
    StallTimer stall(opts_.stall_after, cancel);

    httpclient::Request req;
    req.url = archive.url;
    req.piece = opts_.read_size;
    if (offset > 0) req.headers.emplace_back("Range", StrCat("bytes=", offset, "-"));
    std::optional<Error> failed;
    bool unsatisfiable = false;
    httpclient::StreamHandlers h;
    h.on_head = [&](int status, const std::vector<std::pair<std::string, std::string>>&) {
      if (status == 200) {
        if (auto r = Restart(fd, name); !r) {
          failed = r.error();
          return false;
        }
        offset = 0;
        return true;
      }
      if (status == 206) return true;
      if (status == 416 && offset > 0) {
        unsatisfiable = true;
        return false;
      }
      failed = Error::New(StrCat("download failed: ", httpstatus::StatusText(status)));
      return false;
    };
    h.on_data = [&](std::string_view piece) {
      stall.Touch();
      if (auto w = WriteAll(fd.get(), piece, name); !w) {
        failed = w.error();
        return false;
      }
      offset += static_cast<int64_t>(piece.size());
      Progressed(offset, size);
      return true;
    };
    auto got = downloads_.Stream(reqCtx, req, h);
    if (!got) return Fail(Stalled(reqCtx, got.error()));
    if (failed) return Fail(*failed);
    if (!unsatisfiable) break;
    auto digest = digest::Sha256OfFile(fd.get(), name);
    if (!digest) return Fail(digest.error());
    if (digest->hex == archive.sha256) return {};
    if (fetched_again) break;  // the digest check below fails it
    fetched_again = true;
    if (auto r = Restart(fd, name); !r) return r;
    offset = 0;
  }

  auto digest = digest::Sha256OfFile(fd.get(), name);
  if (!digest) return Fail(digest.error());
  if (digest->hex == archive.sha256) return {};
  opened->fd.reset();
  (void)root.Remove(name);
  return Fail(ErrChecksum());
}

void DownloadedRuntime::Progressed(int64_t received, int64_t total) {
  {
    std::lock_guard g(mu_);
    if (!current_.empty()) return;
    progress_ = RuntimeStatus{"downloading", received, total, 0};
    auto now = std::chrono::steady_clock::now();
    if (now - reported_ < opts_.progress_every && received != total) return;
    reported_ = now;
  }
  Notify();
}

void DownloadedRuntime::Cleanup(std::string_view keep, bool at_start, const std::vector<std::string>& extra) {
  auto root = platform::Root::Open(dir_);
  if (!root) return;
  auto entries = root->List("");
  if (!entries) return;
  for (const auto& e : *entries) {
    const std::string& n = e.name;
    if (n == kCurrentFile) continue;
    if (!keep.empty() && n == keep) continue;
    if (at_start && n.starts_with(kDownloadPrefix)) continue;
    if (!n.starts_with('.') && std::find(extra.begin(), extra.end(), n) != extra.end()) continue;
    (void)root->RemoveAll(n);
  }
}

void DownloadedRuntime::clear() {
  if (auto cache = platform::Root::Open(cache_dir_)) {
    (void)cache->RemoveAll(kRuntimeFolder);
    (void)cache->RemoveAll(gate::kPackagesFolderName);
  }
  {
    std::lock_guard g(mu_);
    current_.clear();
    size_ = 0;
    progress_ = RuntimeStatus{"pending"};
  }
  Notify();
}

Result<std::string> DownloadedRuntime::Ready(const Context& ctx, const std::function<void(const RuntimeStatus&)>& report) {
  int64_t start = 0;
  bool installed = false;
  {
    std::lock_guard g(mu_);
    start = attempt_;
    installed = !current_.empty();
  }
  if (!installed) Retry();
  for (;;) {
    std::string v;
    RuntimeStatus progress;
    int64_t attempt = 0;
    std::shared_ptr<sync::OnceSignal> changed;
    {
      std::lock_guard g(mu_);
      v = current_;
      progress = progress_;
      attempt = attempt_;
      changed = changed_;
    }
    if (!v.empty()) return Join(dir_, v);
    if (attempt > start) {
      if (progress.state == "waiting") return Fail(std::string(gate::kRuntimeOfflineError));
      if (progress.state == "failed") return Fail(std::string(gate::kRuntimeFailedError));
    }
    if (report) report(progress);
    if (!changed->Wait(ctx)) return Fail(ctx.Err().value_or(Canceled()));
  }
}

std::unique_ptr<DownloadedRuntime> NewRuntimeManager(std::string cache_dir, std::function<void()> publish,
                                                  std::function<bool()> enabled, const httpclient::Client& downloads,
                                                  RuntimeOptions opts) {
  return std::make_unique<DownloadedRuntime>(std::move(cache_dir), std::move(publish), std::move(enabled), downloads,
                                          std::move(opts));
}

std::unique_ptr<RuntimeManager> NewRuntime(std::string cache_dir, std::function<void()> publish,
                                           std::function<bool()> enabled, const httpclient::Client& downloads,
                                           RuntimeOptions opts) {
  return NewRuntimeManager(std::move(cache_dir), std::move(publish), std::move(enabled), downloads, std::move(opts));
}

}  // namespace tessary::node
