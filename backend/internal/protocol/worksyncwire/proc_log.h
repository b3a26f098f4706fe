// Command logs: each output stream of a command is a file written in append
// mode. These functions read a log from an offset, take its last bytes as
// text, and keep it from growing without bound. They hold no state and
// report no errors: a log that cannot be opened, examined or read reads as
// empty, size 0, or an unchanged offset. Negative offsets read nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessary::worksyncwire {

// The stream words that name the two logs of a command.
inline constexpr std::string_view kStdoutLog = "out";
inline constexpr std::string_view kStderrLog = "err";

// Most bytes one pass of ReadProc takes from one log.
inline constexpr int64_t kProcReadChunk = 262'144;
// A log larger than this is trimmed by TrimLog (exactly this size is not)...
inline constexpr int64_t kTrimLogAbove = 52'428'800;
// ...down to the marker line and the text of its last kTrimLogKeep bytes.
inline constexpr int64_t kTrimLogKeep = 5'242'880;
inline constexpr std::string_view kTrimLogMarker = "[earlier output dropped to keep the log small]\n";
// Most bytes LogSince returns from one log, whatever tail the cloud asks
// for: two streams of this stay well inside one 64 MiB frame, and a request
// never holds gigabytes in memory.
inline constexpr int64_t kLogSinceMaxTail = 16 << 20;

struct LogChunk {
  std::string bytes;     // raw, no UTF-8 handling
  int64_t next = 0;      // where the next read starts
  bool reached = false;  // the final end is known and was reached
};

// Up to kProcReadChunk bytes of the log from `offset`, never past `end`
// (the log's final end, or -1 while the command runs).
LogChunk ReadProcLog(const std::string& path, int64_t offset, int64_t end);

// The log's size; 0 when it cannot be examined (a missing log included).
int64_t LogSize(const std::string& path);

struct LogTail {
  std::string text;      // valid UTF-8 without NULs
  int64_t next = 0;      // an incomplete character at the end is left for the next call
  bool skipped = false;  // bytes after `offset` were left out
};

// The text written since `offset`, at most its last `tail` bytes (capped at
// kLogSinceMaxTail). An offset past the end (the log was emptied or trimmed
// since) starts again from 0.
LogTail LogSince(const std::string& path, int64_t offset, int64_t tail);

// At most the last `limit` bytes of [from, to), as the plain text a terminal
// would have shown.
std::string TailBetween(const std::string& path, int64_t from, int64_t to, int64_t limit);

// Cuts a log larger than kTrimLogAbove down to kTrimLogMarker followed by
// the text of its last kTrimLogKeep bytes. A log that cannot be opened or
// emptied is left as it is; a missing one is not created.
void TrimLog(const std::string& path);

// The bytes of [from, to) that could be read (a short read or an error only
// shortens the result).
std::string ReadRange(const std::string& path, int64_t from, int64_t to);

// `bytes` with every invalid UTF-8 sequence dropped, then every NUL.
std::string LogText(std::string bytes);

// Length of the longest prefix that does not end inside an incomplete UTF-8
// sequence (utf8scan::CompletePrefix).
size_t CompleteUTF8(std::string_view bytes);

}  // namespace tessary::worksyncwire
