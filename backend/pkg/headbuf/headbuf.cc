// Buffer's write rule: once the limit cuts input, later input is dropped
// whole and the kept bytes never end inside a character.
#include "backend/pkg/headbuf/headbuf.h"

#include <algorithm>

#include "backend/pkg/utf8scan/prefix.h"

namespace tessary::headbuf {

size_t Buffer::Write(std::string_view p) {
  std::lock_guard g(mu_);
  if (truncated_) return p.size();
  const int64_t room = Limit - size_;
  size_t keep = p.size();
  if (static_cast<int64_t>(p.size()) > room) {
    truncated_ = true;
    keep = static_cast<size_t>(std::max<int64_t>(room, 0));
  }
  size_ += static_cast<int64_t>(keep);
  if (!Discard) {
    // Grow geometrically but never past the limit, so a buffer's memory is
    // bounded by Limit whatever the producer writes.
    const size_t need = data_.size() + keep;
    if (need > data_.capacity())
      data_.reserve(std::min(std::max(need, 2 * data_.capacity()), static_cast<size_t>(Limit)));
    data_.append(p.substr(0, keep));
    if (truncated_) {
      data_.resize(utf8scan::CompletePrefix(data_));
      size_ = static_cast<int64_t>(data_.size());
    }
  }
  return p.size();
}

std::string_view Buffer::Bytes() const {
  std::lock_guard g(mu_);
  return data_;
}

std::string Buffer::String() const {
  std::lock_guard g(mu_);
  return data_;
}

int64_t Buffer::Len() const {
  std::lock_guard g(mu_);
  return size_;
}

bool Buffer::Truncated() const {
  std::lock_guard g(mu_);
  return truncated_;
}

}  // namespace tessary::headbuf
