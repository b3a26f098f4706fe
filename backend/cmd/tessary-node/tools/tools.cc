// Placing tqx and the Python shim, the tools' command variables, and the
// skill packages.
#include "backend/cmd/tessary-node/tools/tools.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>


#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "backend/cmd/tessary-node/commands/env.h"
#include "backend/internal/domain/computerspec/computerspec.h"
#include "backend/internal/domain/errors.h"
#include "backend/internal/domain/skill.h"
#include "backend/internal/gate/protocol.h"
#include "backend/pkg/digest/sha256.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/httpstatus/httpstatus.h"
#include "backend/platform/io.h"

namespace tessary::node {

namespace {

namespace wv = ::tessary::worksync::v1;
namespace gp = ::tessary::gate;

// Longest marker read; a content hash is far shorter, so a longer marker
// differs anyway.
constexpr size_t kMaxMarker = 4096;
// Attempts at a free name for the installing folder.
constexpr int kInstallNameAttempts = 16;

Error SysError(std::string_view op, std::string_view path, int code = errno) {
  return SystemError{std::string(op), std::string(path), code}.ToError();
}

bool IsMissing(const Error& e) {
  const auto* s = e.As<SystemError>();
  return s != nullptr && s->code == ENOENT;
}

// A path that the system would cut at its first NUL names another file.
Status NoNul(std::string_view op, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Fail(SysError(op, "", EINVAL));
  return {};
}

std::string RandomNumber() {
  uint64_t v = 0;
  unsigned char* p = reinterpret_cast<unsigned char*>(&v);
  size_t got = 0;
  while (got < sizeof v) {
    ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The names need only be unlikely to clash, not secret.
      v ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      break;
    }
    got += static_cast<size_t>(n);
  }
  return std::to_string(v % 1'000'000'000'000ull);
}

// The whole file at `path`; ENOENT keeps its code for the caller.
Result<std::string> ReadWhole(const std::string& path) {
  if (auto st = NoNul("open", path); !st) return Fail(st.error());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(SysError("open", path));
  platform::Fd owned(fd);
  auto info = platform::StatFd(owned, path);
  if (!info) return Fail(info.error());
  if (!info->IsRegular()) return Fail(platform::PathError("open", path, platform::kSpecialCode));
  // Back to blocking reads now that it is known to be a regular file.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return platform::ReadAll(fd, std::numeric_limits<size_t>::max(), path);
}

// Replaces `name` in the folder `dir` whole with `bytes` and `mode`,
// through a fresh temporary sibling that never stays.
Status ReplaceFile(const std::string& dir, std::string_view name, std::string_view bytes, mode_t mode) {
  if (auto st = NoNul("create", dir); !st) return st;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", dir));
  platform::ReplaceOptions o;
  o.mode = mode;
  return platform::ReplaceFile(platform::Fd(fd), name, bytes, o);
}

// The folder of the running program.
std::optional<std::string> ProgramDir() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  size_t slash = buf.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return slash == 0 ? std::string("/") : buf.substr(0, slash);
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// A marker's content; a marker that cannot be read counts as empty.
std::string ReadMarker(const platform::Root& skills, const std::string& name) {
  auto f = skills.OpenRead(name);
  if (!f || !f->info.IsRegular()) return {};
  return platform::ReadAll(f->fd.get(), kMaxMarker).value_or(std::string());
}

// A skill file's path must be relative and stay inside its package.
Status CheckSkillPath(std::string_view path) {
  if (auto st = NoNul("create", path); !st) return st;
  if (path.empty()) return Fail(SysError("create", path, EINVAL));
  if (path.front() == '/') return Fail(platform::EscapeError("create", path));
  int depth = 0;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "..") {
      if (--depth < 0) return Fail(platform::EscapeError("create", path));
    } else if (!seg.empty() && seg != ".") {
      ++depth;
    }
    start = end + 1;
  }
  if (depth == 0) return Fail(SysError("create", path, EINVAL));
  return {};
}

// One file of a package: its folders, the file itself (created
// exclusively) and its content.
Status InstallFile(const Context& ctx, const platform::Root& root, const wv::SkillFile& file,
                   const httpclient::Client& downloads) {
  const std::string& path = file.path();
  if (auto st = CheckSkillPath(path); !st) return st;
  if (auto st = NoNul("download", file.download_url()); !st) return st;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st = root.MkdirAll(std::string_view(path).substr(0, slash), 0755); !st) return st;
  }
  auto f = root.OpenFile(path, platform::kOpenWrite | platform::kOpenCreate | platform::kOpenExclusive,
                         file.executable() ? 0755 : 0644);
  if (!f) return Fail(f.error());
  Status result = Download(ctx, downloads, file.download_url(), file.sha256(), f->fd);
  int fd = f->fd.release();
  if (::close(fd) != 0 && result) result = Fail(SysError("close", path));
  return result;
}

}  // namespace

// ---- tqx and the shim ---------------------------------------------------------

Result<std::string> CopyCLI(std::string_view source_dir, std::string_view bin_dir) {
  if (auto st = NoNul("open", source_dir); !st) return Fail(st.error());
  if (auto st = NoNul("open", bin_dir); !st) return Fail(st.error());
  auto source = ReadWhole(Join(source_dir, kToolFileName));
  if (!source) {
    if (IsMissing(source.error())) return std::string();
    return Fail(source.error());
  }
  std::string target = Join(bin_dir, kToolFileName);
  if (auto present = ReadWhole(target); present && *present == *source) return target;
  if (auto st = platform::MakeFolders(std::string(bin_dir), 0755); !st) return Fail(st.error());
  if (auto st = ReplaceFile(std::string(bin_dir), kToolFileName, *source, 0755); !st) return Fail(st.error());
  return target;
}

std::string PythonShim(std::string_view tool_path) {
  // A Linux path may hold back-slashes as ordinary characters, so they
  // stay; only the single quote needs escaping inside single quotes.
  std::string quoted;
  for (char c : tool_path) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return StrCat("#!/bin/sh\nexec '", quoted, "' python \"$@\"\n");
}

Status PythonLauncher(std::string_view bin_dir, std::string_view tool_path) {
  if (auto st = NoNul("create", bin_dir); !st) return st;
  if (auto st = NoNul("create", tool_path); !st) return st;
  return ReplaceFile(std::string(bin_dir), kPythonShimName, PythonShim(tool_path), 0755);
}

std::unique_ptr<Tools> Tools::Create(std::string cache_dir, Gate& gate, const httpclient::Client& downloads,
                                       std::shared_ptr<const log::Logger> logger, ToolsOptions opts) {
  std::unique_ptr<Tools> t(new Tools(std::move(cache_dir), gate, downloads, std::move(opts)));
  std::string source = t->opts_.program_dir;
  if (source.empty()) {
    auto found = ProgramDir();
    if (!found) return t;
    source = *found;
  }
  std::string bin = Join(t->cache_, kBinFolderName);
  auto copied = CopyCLI(source, bin);
  Status placed = copied ? Status() : Status(Fail(copied.error()));
  if (copied && !copied->empty()) placed = PythonLauncher(bin, *copied);
  if (!placed) {
    if (logger) logger->Warn(kLogToolsFailed, {log::Err(placed.error())});
    return t;
  }
  if (!copied->empty()) t->bin_ = bin;
  return t;
}

std::map<std::string, std::string> Tools::Env(const std::vector<std::string>& vars) {
  std::map<std::string, std::string> out;
  out[std::string(gp::kNodeVariable)] = gate_.URL();
  if (!bin_.empty()) {
    std::string name = PathVar(vars);
    std::string value = LookupVar(vars, name);
    // An empty PATH element would search the working folder; without a
    // PATH the bin folder stands alone.
    out[name] = value.empty() ? bin_ : StrCat(bin_, std::string(1, kPathListSeparator), value);
  }
  return out;
}

// ---- skills -------------------------------------------------------------------

std::string Tools::SkillsDir() const { return Join(cache_, kSkillsFolderName); }

std::string Tools::SkillsPath() { return computerspec::Clean(SkillsDir()).first; }

Status Download(const Context& ctx, const httpclient::Client& downloads, const std::string& url,
                std::string_view sha256, const platform::Fd& dest) {
  if (auto st = NoNul("download", url); !st) return st;
  digest::Sha256 sha;
  httpclient::Request req;
  req.method = "GET";
  req.url = url;
  int status = 0;
  std::optional<Error> copy_error;
  httpclient::StreamHandlers h;
  h.on_head = [&](int s, const std::vector<std::pair<std::string, std::string>>&) {
    status = s;
    return s == 200;
  };
  h.on_data = [&](std::string_view piece) {
    if (auto st = platform::WriteAll(dest.get(), piece, "skill file"); !st) {
      copy_error = st.error();
      return false;
    }
    sha.Update(piece);
    return true;
  };
  auto got = downloads.Stream(ctx, req, h);
  if (!got) return Fail(got.error());
  if (copy_error) return Fail(*copy_error);
  if (status == 0) status = *got;
  if (status != 200) return Fail(StrCat(kDownloadFailed, httpstatus::StatusText(status)));
  if (sha.HexDigest() != sha256) return Fail(std::string(kChecksumMismatch));
  return {};
}

Status InstallSkill(const Context& ctx, const platform::Root& skills, const wv::SkillPackage& pkg,
                    const httpclient::Client& downloads, size_t max_downloads) {
  const std::string& name = pkg.name();
  if (!domain::ValidSkillName(name)) return Fail(domain::InvalidInput());
  // 1. The temporary folder.
  std::string temp;
  Status made = Fail(SysError("mkdir", kSkillInstallPrefix, EEXIST));
  for (int i = 0; i < kInstallNameAttempts; ++i) {
    temp = StrCat(kSkillInstallPrefix, RandomNumber());
    made = skills.Mkdir(temp, 0755);
    if (made) break;
    const auto* s = made.error().As<SystemError>();
    if (s == nullptr || s->code != EEXIST) break;
  }
  if (!made) return made;
  bool renamed = false;
  struct Cleanup {
    const platform::Root& skills;
    const std::string& temp;
    bool& renamed;
    ~Cleanup() {
      if (!renamed) (void)skills.RemoveAll(temp);
    }
  } cleanup{skills, temp, renamed};

  {
    // 2. Everything of the package resolves inside the temporary folder.
    auto root = skills.Sub(temp);
    if (!root) return Fail(root.error());
    // 3. Up to max_downloads files at once; the first failure cancels the rest.
    auto [dctx, cancel] = Context::WithCancel(ctx);
    std::mutex mu;
    std::optional<Error> first;
    std::atomic<int> next{0};
    const int count = pkg.files_size();
    auto worker = [&, dctx = dctx, cancel = cancel] {
      for (;;) {
        int i = next.fetch_add(1);
        if (i >= count || dctx.Done()) return;
        Status st = InstallFile(dctx, *root, pkg.files(i), downloads);
        if (!st) {
          std::lock_guard lk(mu);
          if (!first) first = st.error();
          cancel();
          return;
        }
      }
    };
    size_t workers = std::min<size_t>(std::max<size_t>(max_downloads, 1), static_cast<size_t>(count));
    std::vector<std::thread> pool;
    pool.reserve(workers);
    for (size_t i = 0; i < workers; ++i) {
      try {
        pool.emplace_back(worker);
      } catch (const std::system_error& e) {
        std::lock_guard lk(mu);
        if (!first) first = Error::New(StrCat("skills: ", e.what()));
        cancel();
        break;
      }
    }
    // A pool that could not start a single thread works here.
    if (pool.empty() && !first) worker();
    for (auto& t : pool) t.join();
    cancel();
    // 4. The first failure is the package's.
    if (first) return Fail(*first);
    if (auto err = ctx.Err(); err && count > 0) return Fail(*err);
    // 5. The root closes here.
  }
  // 6. The old version goes, 7. the new one takes its place, 8. the marker
  // last, so a failure in between leaves a package the next request
  // installs again.
  if (auto st = skills.RemoveAll(name); !st && !IsMissing(st.error())) return st;
  if (auto st = skills.Rename(temp, name); !st) return st;
  renamed = true;
  std::string marker = StrCat(".", name);
  auto f = skills.OpenFile(marker, platform::kOpenWrite | platform::kOpenCreate | platform::kOpenTruncate, 0644);
  if (!f) return Fail(f.error());
  Status wrote = platform::WriteAll(f->fd.get(), pkg.content_hash(), marker);
  int fd = f->fd.release();
  if (::close(fd) != 0 && wrote) wrote = Fail(SysError("close", marker));
  return wrote;
}

Status Tools::InstallSkills(const Context& ctx, const std::vector<wv::SkillPackage>& packages) {
  std::lock_guard lk(installing_);
  const std::string dir = SkillsDir();
  if (auto st = platform::MakeFolders(dir, 0755); !st) return st;
  auto skills = platform::Root::Open(dir);
  if (!skills) return Fail(skills.error());
  std::set<std::string, std::less<>> keep;
  for (const auto& pkg : packages) {
    if (!domain::ValidSkillName(pkg.name())) return Fail(domain::InvalidInput());
    keep.insert(pkg.name());
    keep.insert(StrCat(".", pkg.name()));
    if (ReadMarker(*skills, StrCat(".", pkg.name())) != pkg.content_hash()) {
      if (auto st = InstallSkill(ctx, *skills, pkg, downloads_, opts_.max_downloads); !st) return st;
    }
  }
  auto entries = skills->List("");
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    if (keep.count(e.name) != 0) continue;
    if (auto st = skills->RemoveAll(e.name); !st && !IsMissing(st.error())) return st;
  }
  return {};
}

Status Tools::ClearSkills() {
  std::lock_guard lk(installing_);
  if (auto st = NoNul("remove", cache_); !st) return st;
  auto cache = platform::Root::Open(cache_);
  if (!cache) {
    if (IsMissing(cache.error())) return {};
    return Fail(cache.error());
  }
  if (auto st = cache->RemoveAll(kSkillsFolderName); !st && !IsMissing(st.error())) return st;
  return {};
}

// ---- the cloud method ---------------------------------------------------------

MethodTable ToolMethods(Tools& t) {
  MethodTable table;
  table.push_back({"skills", [&t](const Context& ctx, std::string_view p) {
                     return WithRequest<wv::SkillsRequest>(p, [&](const wv::SkillsRequest& r) {
                       std::vector<wv::SkillPackage> packages(r.packages().begin(), r.packages().end());
                       return BoxedEmpty<wv::Empty>(t.InstallSkills(ctx, packages));
                     });
                   }});
  return table;
}

}  // namespace tessary::node
