// Cloud-link frames: one encoding byte (0 plain, 1 brotli) and one Envelope.
//
// Frames are encoded into pooled buffers before the connection's write slot
// is taken, so compression runs in parallel and only the write is serialized.
// Decoding is bounded: a brotli body never expands past kMaxFrame bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backend/pkg/errors/errors.h"
#include <google/protobuf/message.h>

#include "tessary/worksync/v1/worksync.pb.h"

namespace tessary::worksyncwire {

using Envelope = tessary::worksync::v1::Envelope;

inline constexpr size_t kMaxEnvelope = 64u << 20;          // encoded Envelope limit
inline constexpr size_t kMaxFrame = kMaxEnvelope + 1;      // whole message: the read limit
inline constexpr size_t kCompressThreshold = 4096;         // smaller envelopes go plain
inline constexpr size_t kMaxPooledBuffer = 1u << 20;       // larger buffers are dropped, but for:
// a few buffers of file-chunk frames (4 MiB and their envelope), kept apart
// so that a stream of chunks does not map and fault in fresh memory for
// every frame; several reads may be in flight.
inline constexpr size_t kMaxLargeBuffer = (4u << 20) + (64u << 10);
inline constexpr size_t kMaxLargeBuffers = 4;

inline constexpr unsigned char kEncodingPlain = 0;
inline constexpr unsigned char kEncodingBrotli = 1;

// "workspace frame too large": one shared value callers compare against.
const Error& ErrFrameTooLarge();

// One encoded frame: `data`, or, for a reply framed around a large bytes
// field, `data`, then `bulk` (bytes held by `holder`), then `tail`.
struct FrameBuffer {
  std::string data;
  std::string_view bulk;
  std::string tail;
  std::unique_ptr<google::protobuf::Message> holder;

  size_t size() const { return data.size() + bulk.size() + tail.size(); }
  void Clear();
};

// Takes a buffer from the pool (empty) or makes one.
std::unique_ptr<FrameBuffer> TakeFrameBuffer();
// Returns a buffer to the pool unless its capacity exceeds 1 MiB (a chunk
// buffer goes to the pool of large ones while it has room).
void ReleaseFrameBuffer(std::unique_ptr<FrameBuffer> buf);

// Empties `buf` and writes the frame of `env` into it.
Status EncodeFrame(FrameBuffer& buf, const Envelope& env);
// The first step of EncodeFrame: the checked, size-limited plain frame,
// without the compression that EncodeFrame then tries.
Status EncodePlainFrame(FrameBuffer& buf, const Envelope& env);
// Empties `buf` and writes the frame of the success reply to request `id`
// whose payload is `payload`, serialised straight into the frame (the same
// bytes as EncodeFrame of the Envelope with the encoded payload set). A
// dense bytes field of at least kBulkFrom bytes (file content) is not
// copied: the frame goes in pieces around it and keeps the message.
// Fails as proto::Encode does for a payload with invalid text, and with
// ErrFrameTooLarge for one that does not fit a frame.
inline constexpr size_t kBulkFrom = 256 * 1024;
Status EncodeReplyFrame(FrameBuffer& buf, uint64_t id, std::unique_ptr<google::protobuf::Message> payload);

// Decodes the whole data of one binary message.
Result<Envelope> DecodeFrame(std::string_view message);

// Decodes the message `bytes` into `msg` but for the bytes field `field`
// (singular, of msg's type), whose bytes are returned where they lie in
// `bytes` when the field appears once, else where `msg` keeps them: a large
// field is read without a copy. The same checks and errors as a full decode.
Result<std::string_view> DecodeLeavingField(std::string_view bytes, const google::protobuf::FieldDescriptor* field,
                                            google::protobuf::Message* msg);

// Payloads at least this large are left in the message they came in.
inline constexpr size_t kPayloadInPlace = 64 * 1024;

// One decoded message whose large payload stays where it came in: `env`
// holds every other field, payload() the payload bytes.
struct DecodedFrame {
  Envelope env;
  std::string_view payload() const {
    return in_body ? std::string_view(body).substr(payload_at, payload_size) : std::string_view(env.payload());
  }

  // The envelope bytes the payload lies in, when in_body.
  std::string body;
  size_t payload_at = 0, payload_size = 0;
  bool in_body = false;
};

// DecodeFrame without copying a large payload: the same checks and errors.
// `message` is taken only when the payload is left in place (in_body); it is
// left as it was otherwise, failures included.
Result<DecodedFrame> DecodeFrameInPlace(std::string&& message);

}  // namespace tessary::worksyncwire
