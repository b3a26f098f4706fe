// The desktop channel's line reader.
#include "backend/internal/protocol/desktopchannel/line_reader.h"

#include <algorithm>
#include <cstring>

#include "backend/pkg/utf8scan/utf8.h"
#include "backend/platform/io.h"

namespace tessary::desktopchannel {

const Error& ErrLineTooLong() {
  static const Error e = Error::New("desktop channel line too long");
  return e;
}

const Error& ErrLineNotUtf8() {
  static const Error e = Error::New("desktop channel line is not UTF-8");
  return e;
}

// The bytes from start_ to `end` as a line; reading goes on at `next`.
Result<std::optional<std::string_view>> LineReader::Take(size_t end, size_t next) {
  std::string_view line(buf_.data() + start_, end - start_);
  start_ = next;
  scanned_ = 0;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (options_.utf8_only && !utf8scan::Valid(line)) return Fail(ErrLineNotUtf8());
  return line;
}

Result<std::optional<std::string_view>> LineReader::Next() {
  const size_t limit = options_.max_line_bytes;
  for (;;) {
    // A line already in the buffer.
    if (end_ > start_ + scanned_) {
      const char* base = buf_.data();
      const void* nl = std::memchr(base + start_ + scanned_, '\n', end_ - start_ - scanned_);
      if (nl != nullptr) {
        size_t at = static_cast<size_t>(static_cast<const char*>(nl) - base);
        return Take(at, at + 1);
      }
      scanned_ = end_ - start_;
    }
    if (limit != 0 && end_ - start_ >= limit) return Fail(ErrLineTooLong());
    if (eof_) {
      if (end_ == start_) return std::optional<std::string_view>();
      return Take(end_, end_);
    }
    // Make room: move the pending bytes to the front, then grow by doubling.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      size_t grown = buf_.empty() ? std::max<size_t>(options_.buffer_bytes, 1) : buf_.size() * 2;
      if (limit != 0) grown = std::min(grown, limit);
      buf_.resize(grown);
    }
    auto n = platform::ReadSome(fd_, std::span(buf_.data() + end_, buf_.size() - end_));
    if (!n) return Fail(n.error());
    if (*n == 0) eof_ = true;
    end_ += *n;
  }
}

}  // namespace tessary::desktopchannel
