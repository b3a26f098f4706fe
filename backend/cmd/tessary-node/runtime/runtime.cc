// The runtime manager: download, check, unpack, switch and cleanup, its
// loop and its waiters. Only the loop's task changes files; the lock guards
// the few fields that other tasks read and is never held across I/O or a
// call out.
#include "backend/cmd/tessary-node/runtime/runtime.h"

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
#include "backend/pkg/digest/sha256.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/httpstatus/httpstatus.h"
#include "backend/pkg/json/json.h"
#include "backend/pkg/log/log.h"
#include "backend/platform/io.h"
#include "backend/platform/osinfo.h"


namespace tessary::node {
namespace {

constexpr size_t kCurrentLimit = 4096;

std::string Join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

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

}  // namespace

const Error& ErrDownloadStalled() {
  static const Error e = Error::New(std::string(kStalledText));
  return e;
}
const Error& ErrChecksum() {
  static const Error e = Error::New(std::string(kChecksumText));
  return e;
}

bool Offline(const Error& err) {
  return err.Is(httpclient::NetworkError()) || err.Is(httpclient::TimedOut()) || err.Is(DeadlineExceeded()) ||
         err.Is(UnexpectedEOF()) || err.Is(ErrDownloadStalled());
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
  auto read = platform::ReadAll(f->fd.get(), kCurrentLimit, kCurrentFile);
  if (!read) return;
  std::string content = std::move(*read);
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
  if (auto made = platform::MakeFolders(dir_, 0755); !made) return made;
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
  platform::ReplaceOptions o;
  o.mode = 0644;
  o.temp_name = std::string(kCurrentTemp);
  return platform::ReplaceFile(root.Descriptor(), kCurrentFile, version, o);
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
      if (auto w = platform::WriteAll(fd.get(), piece, name); !w) {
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
