// Cloud-link frames: one encoding byte (0 plain, 1 brotli) and one Envelope.
//
// Frames are encoded into pooled buffers before the connection's write slot
// is taken, so compression runs in parallel and only the write is serialized.
// Decoding is bounded: a brotli body never expands past kMaxFrame bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "backend/pkg/errors/errors.h"
#include "tessary/worksync/v1/worksync.pb.h"

namespace tessary::worksyncwire {

using Envelope = tessary::worksync::v1::Envelope;

inline constexpr size_t kMaxEnvelope = 64u << 20;          // encoded Envelope limit
inline constexpr size_t kMaxFrame = kMaxEnvelope + 1;      // whole message: the read limit
inline constexpr size_t kCompressThreshold = 4096;         // smaller envelopes go plain
inline constexpr size_t kMaxPooledBuffer = 1u << 20;       // larger buffers are dropped

inline constexpr unsigned char kEncodingPlain = 0;
inline constexpr unsigned char kEncodingBrotli = 1;

// "workspace frame too large": one shared value callers compare against.
const Error& ErrFrameTooLarge();

// A growable buffer holding one encoded frame.
struct FrameBuffer {
  std::string data;
};

// Takes a buffer from the pool (empty) or makes one.
std::unique_ptr<FrameBuffer> TakeFrameBuffer();
// Returns a buffer to the pool unless its capacity exceeds 1 MiB.
void ReleaseFrameBuffer(std::unique_ptr<FrameBuffer> buf);

// Empties `buf` and writes the frame of `env` into it.
Status EncodeFrame(FrameBuffer& buf, const Envelope& env);
// The first step of EncodeFrame: the checked, size-limited plain frame,
// without the compression that EncodeFrame then tries.
Status EncodePlainFrame(FrameBuffer& buf, const Envelope& env);
// Decodes the whole data of one binary message.
Result<Envelope> DecodeFrame(std::string_view message);

}  // namespace tessary::worksyncwire
