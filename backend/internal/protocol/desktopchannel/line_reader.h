// Splits a descriptor's bytes into the desktop channel's lines: at line
// feeds, one carriage return before the feed dropped, the last line served
// even without its feed. Both sides read this way with their own buffer:
// the node reads its standard input with a first buffer of 64 KiB that
// doubles up to the 1 MiB line limit; the desktop reads the child's output
// with an 8192-byte buffer and no limit, and takes a line that is not UTF-8
// as a read failure.
//
// A LineReader is used by one thread; it does not own the descriptor.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "backend/pkg/errors/errors.h"

namespace tessary::desktopchannel {

// The longest line the node accepts, line feed included.
inline constexpr size_t kMaxLineBytes = size_t{1} << 20;

struct LineReaderOptions {
  // The first buffer; it doubles while a line does not fit.
  size_t buffer_bytes = 64 * 1024;
  // A line that reaches this many bytes without its feed fails; 0: no limit.
  size_t max_line_bytes = kMaxLineBytes;
  // A line that is not well-formed UTF-8 fails.
  bool utf8_only = false;
};

// The node's reading of its standard input.
inline constexpr LineReaderOptions kNodeInput{};
// The desktop's reading of the child's standard output.
inline constexpr LineReaderOptions kDesktopInput{.buffer_bytes = 8192, .max_line_bytes = 0, .utf8_only = true};

// Sentinels of the two line failures (Error::Is).
const Error& ErrLineTooLong();
const Error& ErrLineNotUtf8();

class LineReader {
 public:
  explicit LineReader(int fd, LineReaderOptions options = kNodeInput) : fd_(fd), options_(options) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line end (valid until the next call), nullopt
  // at the end of the input, or an error: a read error, a line too long
  // (ErrLineTooLong), a line not UTF-8 (ErrLineNotUtf8).
  Result<std::optional<std::string_view>> Next();

 private:
  Result<std::optional<std::string_view>> Take(size_t end, size_t next);

  int fd_;
  LineReaderOptions options_;
  std::vector<char> buf_;
  size_t start_ = 0;    // first byte not yet returned
  size_t end_ = 0;      // end of the bytes read
  size_t scanned_ = 0;  // bytes from start_ already known to hold no feed
  bool eof_ = false;
};

}  // namespace tessary::desktopchannel
