// Collecting, opening and purging the diagnostic logs.
#include "desktop/supervisor/diagnostics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/utf8scan/utf8.h"
#include "backend/platform/root.h"
#include "desktop/platform/replace_file.h"
#include "desktop/shell/logging.h"
#include "desktop/shell/package.h"
#include "desktop/supervisor/commands.h"

namespace tessary::desktop::supervisor {

namespace {

using framework::Answer;
using framework::Outcome;
using framework::Rejection;
using tessary::platform::Fd;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr size_t kReadBlock = 64 * 1024;

// The length of the maximal subpart of an ill-formed sequence at s[i]: the
// longest start of a well-formed sequence there, at least one byte. Each
// such subpart becomes one replacement character.
size_t MaximalSubpart(std::string_view s, size_t i) {
  const auto b = static_cast<uint8_t>(s[i]);
  size_t need = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t k = 1;
  for (; k < need && i + k < s.size(); ++k) {
    const auto c = static_cast<uint8_t>(s[i + k]);
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
  }
  return k;
}

std::string Lossy(std::string_view s) {
  if (utf8scan::Valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    if (size_t n = utf8scan::SequenceLength(s, i); n != 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += MaximalSubpart(s, i);
    }
  }
  return out;
}

bool HasLogExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == kLogExtension;
}

struct LogEntry {
  std::string name;
  timespec modified{};
  uint64_t size = 0;
};

bool Newer(const LogEntry& a, const LogEntry& b) {
  if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
  return a.modified.tv_nsec > b.modified.tv_nsec;
}

// The bytes of the file from `from` to its end now; nothing when it cannot
// be opened as a regular file, positioned or read.
std::optional<std::string> ReadTail(int dir, const std::string& name, uint64_t from) {
  // O_NONBLOCK: a FIFO named x.log must not hold the collection up.
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (::lseek(fd.get(), static_cast<off_t>(from), SEEK_SET) < 0) return std::nullopt;
  std::string bytes;
  for (;;) {
    const size_t at = bytes.size();
    bytes.resize(at + kReadBlock);
    ssize_t n = ::read(fd.get(), bytes.data() + at, kReadBlock);
    if (n < 0 && errno == EINTR) {
      bytes.resize(at);
      continue;
    }
    if (n < 0) return std::nullopt;
    bytes.resize(at + static_cast<size_t>(n));
    if (n == 0) return bytes;
  }
}

}  // namespace

std::string collect_logs(const std::filesystem::path& folder, uint64_t budget) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return {};
  const int dir = ::dirfd(listing);
  std::vector<LogEntry> entries;
  while (dirent* e = ::readdir(listing)) {
    std::string name = e->d_name;
    if (!HasLogExtension(name)) continue;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(LogEntry{.name = std::move(name), .modified = st.st_mtim, .size = static_cast<uint64_t>(st.st_size)});
  }
  std::stable_sort(entries.begin(), entries.end(), Newer);

  std::string out;
  uint64_t left = budget;
  for (const auto& entry : entries) {
    const uint64_t share = std::min(left, entry.size);
    auto bytes = ReadTail(dir, entry.name, entry.size - share);
    if (!bytes) continue;
    std::string text = Lossy(*bytes);
    out += StrCat(kLogHeaderStart, Lossy(entry.name), kLogHeaderEnd, "\n", text);
    if (text.empty() || text.back() != '\n') out += '\n';
    left -= share;
  }
  ::closedir(listing);
  return out;
}

void purge_logs(framework::App& app) {
  auto folder = shell::AppLogDir(app);
  if (!folder) return;
  if (DIR* listing = ::opendir(folder->c_str())) {
    const int dir = ::dirfd(listing);
    while (dirent* e = ::readdir(listing)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      (void)::unlinkat(dir, e->d_name, 0);  // a folder stays
    }
    ::closedir(listing);
  }
  shell::ReopenLogFile();
}

Outcome desktop_logs(framework::CommandCall& call) {
  auto folder = shell::AppLogDir(*call.app);
  if (!folder) return std::unexpected(Rejection::Text(folder.error().Text()));
  auto text = framework::RunBlocking(call.app->blocking(), [folder = *folder] { return collect_logs(folder, kLogBudget); });
  if (!text) return std::unexpected(Rejection::Text(text.error().Text()));
  return Answer::Value(framework::Json(std::move(*text)));
}

Outcome desktop_open_logs(framework::CommandCall& call) {
  auto folder = shell::AppLogDir(*call.app);
  if (!folder) return std::unexpected(Rejection::Text(folder.error().Text()));
  if (auto made = platform::MakeDirs(folder->string()); !made)
    return std::unexpected(Rejection::Text(opener_failure_text(made.error())));
  auto opened = framework::RunBlocking(call.app->blocking(), [&app = *call.app, folder = *folder]() -> Status {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return Fail(SystemError{"stat", folder.string(), errno}.ToError());
    return app.opener().OpenPath(folder);
  });
  if (!opened) return std::unexpected(Rejection::Text(opened.error().Text()));
  if (!*opened) return std::unexpected(Rejection::Text(opener_failure_text(opened->error())));
  return Answer::Null();
}

}  // namespace tessary::desktop::supervisor
