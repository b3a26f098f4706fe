// Frame encoding and decoding.
#include "backend/internal/protocol/worksyncwire/frame.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <mutex>
#include <optional>
#include <vector>

#include "backend/pkg/brotlipool/brotlipool.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/proto/proto_check.h"

namespace tessary::worksyncwire {

const Error& ErrFrameTooLarge() {
  static const Error e = Error::New("workspace frame too large");
  return e;
}

namespace {

std::mutex pool_mu;
std::vector<std::unique_ptr<FrameBuffer>>& Pool() {
  static auto* p = new std::vector<std::unique_ptr<FrameBuffer>>();
  return *p;
}
constexpr size_t kMaxPooledBuffers = 128;
// Storage of released chunk buffers, under pool_mu.
std::vector<std::string>& LargePool() {
  static auto* p = new std::vector<std::string>();
  return *p;
}

// Gives `buf` room for `n` bytes from the large pool when it has too little
// and a pooled string is big enough; otherwise the caller's growth allocates.
void RoomFor(FrameBuffer& buf, size_t n) {
  if (buf.data.capacity() >= n || n > kMaxLargeBuffer) return;
  std::lock_guard g(pool_mu);
  auto& large = LargePool();
  for (auto it = large.begin(); it != large.end(); ++it) {
    if (it->capacity() >= n) {
      buf.data.swap(*it);
      large.erase(it);
      return;
    }
  }
}

// Scratch space for compressed output, kept per thread like the frame
// buffers but never shared.
thread_local std::string compressed;

}  // namespace

std::unique_ptr<FrameBuffer> TakeFrameBuffer() {
  {
    std::lock_guard g(pool_mu);
    if (!Pool().empty()) {
      auto b = std::move(Pool().back());
      Pool().pop_back();
      return b;
    }
  }
  return std::make_unique<FrameBuffer>();
}

void ReleaseFrameBuffer(std::unique_ptr<FrameBuffer> buf) {
  if (!buf) return;
  buf->data.clear();
  std::lock_guard g(pool_mu);
  if (buf->data.capacity() > kMaxPooledBuffer) {
    if (buf->data.capacity() > kMaxLargeBuffer || LargePool().size() >= kMaxLargeBuffers) return;
    LargePool().push_back(std::move(buf->data));
    buf->data = std::string();
  }
  if (Pool().size() < kMaxPooledBuffers) Pool().push_back(std::move(buf));
}

Status EncodePlainFrame(FrameBuffer& buf, const Envelope& env) {
  buf.data.clear();
  if (auto st = proto::CheckStrings(env); !st) return st;
  const size_t size = env.ByteSizeLong();
  if (size > kMaxEnvelope) return Fail(ErrFrameTooLarge());
  RoomFor(buf, 1 + size);
  // The encoding overwrites every byte, so skip the zero fill of resize().
  buf.data.resize_and_overwrite(1 + size, [&](char* p, size_t) {
    p[0] = static_cast<char>(kEncodingPlain);
    env.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(p + 1));
    return 1 + size;  // not the size argument: libstdc++ 12 may pass more
  });
  return {};
}

namespace {

// Windows of a large envelope tried before the whole is compressed.
constexpr size_t kProbeWindow = 32 * 1024;
constexpr size_t kProbeFrom = 8 * kProbeWindow;

// True when a quick, low-quality compression of three windows (start,
// middle, end) of `plain` gains almost nothing in each: the envelope is
// mostly dense bytes (file content that is already compressed or random),
// and compressing all of it would cost far more than it could save.
bool LooksIncompressible(std::string_view plain) {
  if (plain.size() < kProbeFrom) return false;
  thread_local std::string out(BrotliEncoderMaxCompressedSize(kProbeWindow), '\0');
  const size_t starts[] = {0, plain.size() / 2 - kProbeWindow / 2, plain.size() - kProbeWindow};
  for (size_t at : starts) {
    size_t out_size = out.size();
    if (!BrotliEncoderCompress(1, 18, BROTLI_MODE_GENERIC, kProbeWindow,
                               reinterpret_cast<const uint8_t*>(plain.data() + at), &out_size,
                               reinterpret_cast<uint8_t*>(out.data())))
      return false;
    if (out_size < kProbeWindow - kProbeWindow / 32) return false;  // saves 3 % or more
  }
  return true;
}

}  // namespace

namespace {

// Compresses the plain frame in `buf` when that pays.
Status MaybeCompress(FrameBuffer& buf) {
  const size_t size = buf.data.size() - 1;
  if (size < kCompressThreshold) return {};
  if (LooksIncompressible(std::string_view(buf.data.data() + 1, size))) return {};

  std::string_view plain(buf.data.data() + 1, size);
  compressed.clear();
  compressed.reserve(1 + BrotliEncoderMaxCompressedSize(size));
  compressed.push_back(static_cast<char>(kEncodingBrotli));
  auto w = brotlipool::Get(&compressed);
  Status werr = w->Write(plain);
  Status cerr = w->Close();
  brotlipool::Put(std::move(w));
  if (!werr) return werr;
  if (!cerr) return cerr;
  if (compressed.size() < buf.data.size()) {
    buf.data.swap(compressed);
    // Keep the scratch from ballooning on one huge frame.
    if (compressed.capacity() > kMaxPooledBuffer) std::string().swap(compressed);
  }
  return {};
}

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

char* PutVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

// Tag of Envelope.payload (field 4, length-delimited).
constexpr uint8_t kPayloadTag = (4 << 3) | 2;
constexpr uint32_t kPayloadField = 4;

}  // namespace

Status EncodeFrame(FrameBuffer& buf, const Envelope& env) {
  if (auto st = EncodePlainFrame(buf, env); !st) return st;
  return MaybeCompress(buf);
}

Status EncodeReplyFrame(FrameBuffer& buf, uint64_t id, const google::protobuf::Message& payload) {
  buf.data.clear();
  if (auto st = proto::CheckStrings(payload); !st) return st;
  Envelope head;
  head.set_id(id);
  head.set_response(true);
  const size_t head_size = head.ByteSizeLong();
  const size_t payload_size = payload.ByteSizeLong();
  // An empty payload is not written at all, as the serializer does; the
  // payload field comes last in field order, so the bytes are the
  // serializer's own.
  const size_t field_size = payload_size == 0 ? 0 : 1 + VarintSize(payload_size) + payload_size;
  if (head_size + field_size > kMaxEnvelope) return Fail(ErrFrameTooLarge());
  const size_t total = 1 + head_size + field_size;
  RoomFor(buf, total);
  try {
    buf.data.resize_and_overwrite(total, [&](char* p, size_t) {
      p[0] = static_cast<char>(kEncodingPlain);
      char* at = reinterpret_cast<char*>(head.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(p + 1)));
      if (payload_size != 0) {
        *at++ = static_cast<char>(kPayloadTag);
        at = PutVarint(at, payload_size);
        payload.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(at));
      }
      return total;  // not the size argument: libstdc++ 12 may pass more
    });
  } catch (const std::exception& e) {
    buf.data.clear();
    return Fail(Error::Wrap(proto::ErrCannotSerialize(), e.what()));
  }
  return MaybeCompress(buf);
}

namespace {

// Decompresses a whole brotli stream, producing at most `limit` bytes.
Result<std::string> Decompress(std::string_view body, size_t limit) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (s == nullptr) return Fail("brotli: out of memory");
  std::string out;
  out.resize(std::min<size_t>(limit, std::max<size_t>(body.size() * 4, 65536)));
  size_t produced = 0;
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(body.data());
  size_t avail_in = body.size();
  Result<std::string> result = Fail("brotli: unexpected end");
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= limit) {
        // The cap is reached: report the overflow without decoding further.
        result = Fail(ErrFrameTooLarge());
        break;
      }
      out.resize(std::min(limit, out.size() * 2));
    }
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data() + produced);
    size_t avail_out = out.size() - produced;
    auto r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    produced = out.size() - avail_out;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      out.resize(produced);
      result = std::move(out);
      break;
    }
    if (r == BROTLI_DECODER_RESULT_ERROR) {
      result = Fail(StrCat("brotli: ", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(s))));
      break;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      result = Fail(UnexpectedEOF());
      break;
    }
    // NEEDS_MORE_OUTPUT: grow and go on.
  }
  BrotliDecoderDestroyInstance(s);
  return result;
}

}  // namespace

namespace {

// The envelope bytes of a message: `message` past its encoding byte, or the
// inflation of it, kept in `inflated`.
Result<std::string_view> EnvelopeBytes(std::string_view message, std::string& inflated) {
  if (message.empty()) return Fail(UnexpectedEOF());
  const unsigned char encoding = static_cast<unsigned char>(message[0]);
  std::string_view body = message.substr(1);
  if (encoding == kEncodingBrotli) {
    auto r = Decompress(body, kMaxFrame);
    if (!r) return Fail(r.error());
    inflated = std::move(*r);
    body = inflated;
  } else if (encoding != kEncodingPlain) {
    return Fail(StrCat("unknown workspace encoding ", static_cast<int>(encoding)));
  }
  if (body.size() > kMaxEnvelope) return Fail(ErrFrameTooLarge());
  return body;
}

bool GetVarint(std::string_view s, size_t& at, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && at < s.size(); shift += 7) {
    const auto b = static_cast<uint8_t>(s[at++]);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Walks the top-level fields of the envelope `body`, calling
// `field(number, wire_type, field_at, value_at, end)` for each (value_at is
// where a varint's or a length-delimited field's bytes start); false when
// the bytes cannot be walked (groups, invalid wire types, cut short) or
// `field` says stop.
template <class Field>
bool WalkFields(std::string_view body, Field field) {
  size_t at = 0;
  while (at < body.size()) {
    const size_t field_at = at;
    uint64_t tag, v;
    if (!GetVarint(body, at, tag)) return false;
    size_t value_at = at;
    switch (tag & 7) {
      case 0:
        if (!GetVarint(body, at, v)) return false;
        break;
      case 1:
        if (body.size() - at < 8) return false;
        at += 8;
        break;
      case 5:
        if (body.size() - at < 4) return false;
        at += 4;
        break;
      case 2:
        if (!GetVarint(body, at, v) || v > body.size() - at) return false;
        value_at = at;
        at += static_cast<size_t>(v);
        break;
      default:
        return false;
    }
    if (!field(tag >> 3, static_cast<int>(tag & 7), field_at, value_at, at)) return false;
  }
  return true;
}

// Where the one payload field of the envelope `body` lies: its bytes and
// the whole field (tag to end). Nothing when the envelope has no payload
// field, more than one, or cannot be walked (the full parse then judges it).
struct PayloadField {
  size_t field_at, data_at, end;
};
std::optional<PayloadField> FindPayload(std::string_view body) {
  std::optional<PayloadField> found;
  bool walked = WalkFields(body, [&](uint64_t number, int wire, size_t field_at, size_t value_at, size_t end) {
    if (number != kPayloadField || wire != 2) return true;
    if (found) return false;
    found = PayloadField{field_at, value_at, end};
    return true;
  });
  if (!walked) return std::nullopt;
  return found;
}

// Envelope.response (field 2, a varint).
constexpr uint64_t kResponseField = 2;

}  // namespace

Result<Envelope> DecodeFrame(std::string_view message) {
  std::string inflated;
  auto body = EnvelopeBytes(message, inflated);
  if (!body) return Fail(body.error());
  Envelope env;
  if (auto st = proto::Decode(*body, &env); !st) return Fail(st.error());
  return env;
}

bool IsPlainReply(std::string_view message) {
  if (message.empty() || static_cast<unsigned char>(message[0]) != kEncodingPlain) return false;
  std::string_view body = message.substr(1);
  bool response = false;
  bool walked = WalkFields(body, [&](uint64_t number, int wire, size_t, size_t value_at, size_t end) {
    // The last value of a field wins, as in the parser; any bit set is true.
    if (number == kResponseField && wire == 0) {
      response = false;
      for (size_t i = value_at; i < end; ++i) response = response || (static_cast<uint8_t>(body[i]) & 0x7f) != 0;
    }
    return true;
  });
  return walked && response;
}

Result<DecodedFrame> DecodeFrameInPlace(std::string&& message) {
  DecodedFrame out;
  std::string inflated;
  auto body = EnvelopeBytes(message, inflated);
  if (!body) return Fail(body.error());
  auto field = body->size() >= kPayloadInPlace ? FindPayload(*body) : std::nullopt;
  if (!field || field->end - field->data_at < kPayloadInPlace) {
    if (auto st = proto::Decode(*body, &out.env); !st) return Fail(st.error());
    return out;
  }
  // The other fields are parsed on their own; the payload, a bytes field,
  // has nothing to check.
  std::string rest;
  rest.reserve(body->size() - (field->end - field->field_at));
  rest.append(body->substr(0, field->field_at));
  rest.append(body->substr(field->end));
  if (auto st = proto::Decode(rest, &out.env); !st) return Fail(st.error());
  const size_t skip = static_cast<size_t>(body->data() - (inflated.empty() ? message.data() : inflated.data()));
  out.body = inflated.empty() ? std::move(message) : std::move(inflated);
  out.payload_at = skip + field->data_at;
  out.payload_size = field->end - field->data_at;
  out.in_body = true;
  return out;
}

}  // namespace tessary::worksyncwire
