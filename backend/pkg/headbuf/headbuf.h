// Buffer: a writer that keeps only the first Limit bytes of what is written
// to it, cut back to whole UTF-8 characters once it had to drop input, and
// remembers that it dropped something. Captured command output goes here so
// a chatty program costs no more memory than the limit.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace tessary::headbuf {

class Buffer {
 public:
  // Most bytes to keep; set before the first write.
  int64_t Limit = 0;
  // When true nothing is kept, only counted up to Limit.
  bool Discard = false;

  // Keeps what still fits and always reports all of `p` as written, so the
  // producer never sees a short write and keeps draining its source.
  size_t Write(std::string_view p);

  // The kept bytes: the buffer's own storage, valid until the next Write.
  // Read it only after writing has ended.
  std::string_view Bytes() const;
  // A copy of the kept bytes.
  std::string String() const;
  // Bytes counted as kept (with Discard, those that would have been kept).
  int64_t Len() const;
  // Whether any input was dropped; never cleared.
  bool Truncated() const;

 private:
  mutable std::mutex mu_;
  std::string data_;
  int64_t size_ = 0;
  bool truncated_ = false;
};

}  // namespace tessary::headbuf
