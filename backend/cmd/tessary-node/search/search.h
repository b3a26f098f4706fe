// Folder search: glob (file paths matching wildcard patterns) and grep
// (lines of text files matching a regular expression), on the walker of the
// file operations, within budgets of files, bytes and time. Files that are
// not UTF-8 in their first 8,192 bytes are read as GB18030.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

struct SearchOptions {
  // The placeholder attributes of a file (tests stand in for the system).
  std::function<std::uint32_t(const platform::Fd& dir, std::string_view name)> attributes;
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

// Finds where in a run of whole lines a match may start, so lines before it
// can be skipped unread: the expression in multi-line mode, or memmem for a
// single case-sensitive literal. Only a hint: the handler decides per line.
class Prefilter {
 public:
  explicit Prefilter(const RE2* multi) : multi_(multi) {}
  explicit Prefilter(std::string literal) : literal_(std::move(literal)) {}
  // The position of the first candidate at or after `from`, or npos.
  size_t Find(std::string_view block, size_t from) const;

 private:
  const RE2* multi_ = nullptr;
  std::string literal_;
};

// Scans the regular file `name` in folder `dir`, reading at most `limit`
// bytes, and gives each line (numbered from 1, trailing CR and LF removed) to
// `line` until it returns false; with a prefilter, only lines that may match.
// Returns the bytes read, read-ahead included.
using LineHandler = std::function<bool(int64_t number, std::string_view text)>;
Result<int64_t> GrepFile(const platform::Fd& dir, std::string_view name, int64_t limit, const Prefilter* prefilter,
                         const LineHandler& line);

// `data` without an incomplete UTF-8 sequence at its end.
std::string_view TrimPartialRune(std::string_view data);

}  // namespace tessary::node
