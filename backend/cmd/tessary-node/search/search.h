// Folder search: glob (file paths matching wildcard patterns) and grep
// (lines of text files matching a regular expression), on the walker of the
// file operations, within budgets of files, bytes and time. Files that are
// not UTF-8 in their first 8,192 bytes are read as GB18030.
//
// Grep reads files on several threads while the walk goes on, but its
// answer is the one a walk that reads each file in turn gives: results are
// taken in walk order, and a file read ahead under a larger byte budget
// than it turns out to have is read again under the right one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "backend/cmd/tessary-node/files/fs.h"
#include "backend/internal/domain/wildmatch.h"

namespace tessary::node {

inline constexpr size_t kGrepPeek = 8192;        // bytes that decide binary, UTF-8 or GB18030
inline constexpr size_t kGrepBuffer = 65536;     // read size of a file scan
inline constexpr size_t kGb18030Buffer = 4096;   // decoder buffers on both sides
// Match text one reply may carry, so it stays well under the 64 MiB frame.
inline constexpr size_t kMaxGrepReplyText = 48u << 20;

// Threads that read files for one grep by default, and at most. The walk
// runs on one thread and keeps about four readers busy on a tree of small
// files; more only sleep, wake and take the walk's processor on a busy
// machine. How many files, and the folders of how many, may be walked ahead
// of the first one not yet taken into the answer (each holds its folder open
// until then): far enough that the walk never waits for a reader on a busy
// machine.
inline constexpr int kGrepThreads = 4;
inline constexpr int kGrepThreadsMax = 16;
inline constexpr size_t kGrepWindow = 4096;
inline constexpr size_t kGrepFoldersOpen = 256;
// Files waiting to be read before another reading thread is woken, and how
// many pass between the walking thread and a reading thread at once.
inline constexpr size_t kGrepWakeBatch = 32;
inline constexpr size_t kGrepHandOver = 4;
inline constexpr size_t kGrepWakeFolders = 4;

struct SearchOptions {
  // The placeholder attributes of a file (tests stand in for the system).
  std::function<std::uint32_t(const platform::Fd& dir, std::string_view name)> attributes;
  // Threads that read files: 1 reads each in turn on the calling thread;
  // 0 is kGrepThreads, or fewer on a machine with fewer cores.
  int threads = 0;
  size_t window = kGrepWindow;
  // The clock the time budget is read from (tests turn it by hand).
  std::function<std::chrono::steady_clock::time_point()> now;
  size_t max_reply_text = kMaxGrepReplyText;
};

// Compiles glob patterns in basename mode, exactly as given.
Result<std::vector<domain::WildcardPattern>> Patterns(const google::protobuf::RepeatedPtrField<std::string>& list);
bool MatchAny(const std::vector<domain::WildcardPattern>& compiled, std::string_view path);

Result<pb::GlobResponse> Glob(FileOps& files, const Context& ctx, const pb::GlobRequest& req);
Result<pb::GrepResponse> Grep(FileOps& files, const Context& ctx, const pb::GrepRequest& req,
                              const SearchOptions& opts = {});

// The combined expression: each pattern (quoted when literal) as "(?:p)",
// joined with "|", "(?i)" in front for ignore_case.
Result<std::unique_ptr<RE2>> GrepExpression(const pb::GrepRequest& req);

// Finds a fixed byte string: candidates where the needle's two rarest bytes
// (by their frequency in source code and text) sit at their offsets, sixteen
// or thirty-two positions at a time, each confirmed by comparing the whole
// needle.
class LiteralFinder {
 public:
  explicit LiteralFinder(std::string needle);
  // The first position at or after `from` where the needle starts, or npos.
  size_t Find(std::string_view hay, size_t from) const;

 private:
  size_t Scalar(const char* h, size_t p, size_t last) const;
  size_t Sse2(const char* h, size_t p, size_t last, size_t n) const;
  size_t Avx2(const char* h, size_t p, size_t last, size_t n) const;

  std::string needle_;
  size_t first_ = 0, second_ = 0;  // offsets of the rarest and the next rarest byte
  bool avx2_ = false;
};

// Finds where in a run of whole lines a match may start, so lines before it
// can be skipped unread: the expression in multi-line mode, or the literal
// finder for a single case-sensitive literal. Only a hint: the handler
// decides per line.
class Prefilter {
 public:
  explicit Prefilter(const RE2* multi) : multi_(multi) {}
  explicit Prefilter(std::string literal)
      : literal_(literal), plain_(literal.find_first_of("\r\n") == std::string::npos) {}
  // The position of the first candidate at or after `from`, or npos.
  size_t Find(std::string_view block, size_t from) const;
  // Whether the lines' carriage returns leave what it finds unchanged: true
  // for a literal that holds no line-end byte; an expression's "$" does not
  // match before the CR that the line loses.
  bool IgnoresCarriageReturns() const { return plain_; }

 private:
  const RE2* multi_ = nullptr;
  std::optional<LiteralFinder> literal_;
  bool plain_ = false;
};

// Scans the regular file `name` in folder `dir`, reading at most `limit`
// bytes, and gives each line (numbered from 1, trailing CR and LF removed) to
// `line` until it returns false; with a prefilter, only lines that may match.
// Returns the bytes read, read-ahead included; fails when the file cannot be
// opened or its first read fails (no longer a readable file).
using LineHandler = std::function<bool(int64_t number, std::string_view text)>;
Result<int64_t> GrepFile(const platform::Fd& dir, std::string_view name, int64_t limit, const Prefilter* prefilter,
                         const LineHandler& line);

// `data` without an incomplete UTF-8 sequence at its end.
std::string_view TrimPartialRune(std::string_view data);

}  // namespace tessary::node
