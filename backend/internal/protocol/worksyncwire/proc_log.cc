// Command-log reading and trimming over plain POSIX file calls, each behind
// a small function so the confined-folder layer can take their place.
#include "backend/internal/protocol/worksyncwire/proc_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "backend/pkg/termtext/termtext.h"
#include "backend/pkg/utf8scan/prefix.h"
#include "backend/pkg/utf8scan/utf8.h"
#include "backend/platform/io.h"

namespace tessary::worksyncwire {

namespace {

// An open log; closed when it goes out of scope.
class LogFile {
 public:
  static LogFile OpenForReading(const std::string& path) { return LogFile(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }
  // Write access as emptying needs it; writes go to the end. Never creates.
  static LogFile OpenForEmptying(const std::string& path) {
    return LogFile(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  }

  LogFile(LogFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  LogFile& operator=(LogFile&&) = delete;
  ~LogFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  explicit operator bool() const { return fd_ >= 0; }

  std::optional<int64_t> size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return std::nullopt;
    return static_cast<int64_t>(st.st_size);
  }

  struct ReadResult {
    std::string bytes;
    bool failed = false;  // a read error (not end of file) stopped it
  };

  // Up to `n` bytes at `offset` (offset >= 0); stops early at end of file.
  ReadResult ReadAt(int64_t offset, size_t n) const {
    ReadResult r;
    r.bytes.resize_and_overwrite(n, [&](char* p, size_t) -> size_t {
      auto got = platform::PreadFull(fd_, std::span(p, n), offset);
      r.failed = !got;
      return got.value_or(0);
    });
    return r;
  }

  bool empty() const { return ::ftruncate(fd_, 0) == 0; }

  // Writes both pieces, in that order, as one append where the system allows.
  bool WriteAll(std::string_view a, std::string_view b) const { return platform::WriteAll(fd_, {a, b}).has_value(); }

 private:
  explicit LogFile(int fd) : fd_(fd) {}
  int fd_;
};

// [from, to) of an open log, bounded by its present size so a far `to`
// allocates nothing.
std::string RangeOf(const LogFile& f, int64_t from, int64_t to) {
  if (!f || from < 0 || to <= from) return {};
  const std::optional<int64_t> size = f.size();
  if (!size) return {};
  const int64_t end = std::min(to, *size);
  if (end <= from) return {};
  return f.ReadAt(from, static_cast<size_t>(end - from)).bytes;
}

}  // namespace

LogChunk ReadProcLog(const std::string& path, int64_t offset, int64_t end) {
  const bool known = end >= 0;
  if (offset < 0) return {{}, offset, false};
  const LogFile f = LogFile::OpenForReading(path);
  // A log that no longer exists counts as read to its end once the command
  // has settled.
  if (!f) return {{}, offset, known};
  int64_t amount = known ? std::min(end - offset, kProcReadChunk) : kProcReadChunk;
  if (amount <= 0) return {{}, offset, known};
  // Allocate only what is there: an idle command is polled every 50 ms.
  if (const std::optional<int64_t> size = f.size()) amount = std::min(amount, std::max<int64_t>(*size - offset, 0));
  LogFile::ReadResult r = f.ReadAt(offset, static_cast<size_t>(amount));
  if (r.failed) return {{}, offset, false};
  const int64_t next = offset + static_cast<int64_t>(r.bytes.size());
  return {std::move(r.bytes), next, known && next >= end};
}

int64_t LogSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

LogTail LogSince(const std::string& path, int64_t offset, int64_t tail) {
  if (offset < 0) return {{}, offset, false};
  tail = std::clamp<int64_t>(tail, 0, kLogSinceMaxTail);
  // One descriptor for the size and the read, so both see the same file.
  const LogFile f = LogFile::OpenForReading(path);
  const int64_t size = f ? f.size().value_or(0) : 0;
  if (offset > size) offset = 0;
  const int64_t start = std::max(offset, size - tail);
  std::string bytes = RangeOf(f, start, size);
  bytes.resize(CompleteUTF8(bytes));
  const int64_t next = start + static_cast<int64_t>(bytes.size());
  return {LogText(std::move(bytes)), next, start > offset};
}

std::string TailBetween(const std::string& path, int64_t from, int64_t to, int64_t limit) {
  if (from >= to || to <= 0) return {};
  limit = std::max<int64_t>(limit, 0);
  const int64_t start = std::max(from, to - limit);
  return termtext::Plain(LogText(ReadRange(path, start, to)));
}

void TrimLog(const std::string& path) {
  const int64_t size = LogSize(path);
  if (size <= kTrimLogAbove) return;
  const std::string keep = LogText(ReadRange(path, size - kTrimLogKeep, size));
  const LogFile f = LogFile::OpenForEmptying(path);
  if (!f || !f.empty()) return;
  f.WriteAll(kTrimLogMarker, keep);
}

std::string ReadRange(const std::string& path, int64_t from, int64_t to) {
  if (from < 0 || to <= from) return {};
  return RangeOf(LogFile::OpenForReading(path), from, to);
}

std::string LogText(std::string bytes) {
  if (bytes.find('\0') == std::string::npos && utf8scan::Valid(bytes)) return bytes;
  // Compact in place: the text never needs more room than the bytes.
  size_t w = 0, i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b != 0 && b < 0x80) {
      bytes[w++] = bytes[i++];
      continue;
    }
    if (b == 0) {
      ++i;
      continue;
    }
    const size_t len = utf8scan::SequenceLength(bytes, i);
    if (len == 0) {
      ++i;
      continue;
    }
    for (size_t k = 0; k < len; ++k) bytes[w++] = bytes[i++];
  }
  bytes.resize(w);
  return bytes;
}

size_t CompleteUTF8(std::string_view bytes) { return utf8scan::CompletePrefix(bytes); }

}  // namespace tessary::worksyncwire
