// Test helper: a brotli frame made with libbrotli directly, so a test can
// send bodies (bombs, exact sizes) the encoder itself would never write.
#pragma once

#include <brotli/encode.h>

#include <string>
#include <string_view>

#include "backend/internal/protocol/worksyncwire/frame.h"

namespace tessary::worksyncwire::testing {

// The whole frame of `buf` in one string, its pieces joined.
inline std::string Joined(const FrameBuffer& buf) {
  std::string out;
  out.reserve(buf.size());
  out.append(buf.data).append(buf.bulk).append(buf.tail);
  return out;
}

inline std::string BrotliFrameOf(std::string_view plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 1, '\0');
  size_t n = out.size() - 1;
  if (!BrotliEncoderCompress(1, 22, BROTLI_MODE_GENERIC, plain.size(), reinterpret_cast<const uint8_t*>(plain.data()),
                             &n, reinterpret_cast<uint8_t*>(out.data() + 1)))
    return {};
  out.resize(n + 1);
  out[0] = 1;
  return out;
}

}  // namespace tessary::worksyncwire::testing
