// Frame encoding and decoding.
#include "backend/internal/protocol/worksyncwire/frame.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <cmath>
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

void FrameBuffer::Clear() {
  data.clear();
  bulk = {};
  tail.clear();
  holder.reset();
}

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
  buf->Clear();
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

// Windows of a large envelope looked at before the whole is compressed.
constexpr size_t kProbeWindow = 32 * 1024;
constexpr size_t kProbeFrom = 8 * kProbeWindow;
// Bits per byte of order-0 entropy above which a window counts as dense:
// an entropy coder could save less than 3 % of it.
constexpr double kDenseBits = 7.75;

// The order-0 entropy of `w` in bits per byte.
double ByteEntropy(std::string_view w) {
  // Four tables, so that runs of one byte value do not serialise on one
  // counter.
  uint32_t counts[4][256] = {};
  const auto* p = reinterpret_cast<const unsigned char*>(w.data());
  size_t i = 0;
  for (; i + 4 <= w.size(); i += 4) {
    ++counts[0][p[i]];
    ++counts[1][p[i + 1]];
    ++counts[2][p[i + 2]];
    ++counts[3][p[i + 3]];
  }
  for (; i < w.size(); ++i) ++counts[0][p[i]];
  const double n = static_cast<double>(w.size());
  double bits = 0;
  for (int b = 0; b < 256; ++b) {
    const double c = counts[0][b] + counts[1][b] + counts[2][b] + counts[3][b];
    if (c != 0) bits -= c * std::log2(c / n);
  }
  return bits / n;
}

// True when three windows (start, middle, end) of `plain` are each dense
// bytes by their entropy: the envelope is file content that is already
// compressed or random, and compressing all of it would cost far more than
// it could save. About 15 us a window, where a trial compression of the
// windows cost several hundred.
bool LooksIncompressible(std::string_view plain) {
  if (plain.size() < kProbeFrom) return false;
  const size_t starts[] = {0, plain.size() / 2 - kProbeWindow / 2, plain.size() - kProbeWindow};
  for (size_t at : starts)
    if (ByteEntropy(plain.substr(at, kProbeWindow)) < kDenseBits) return false;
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

namespace {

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

// The singular bytes or text field of `msg` holding the most bytes, when it
// holds at least kBulkFrom.
const google::protobuf::FieldDescriptor* BulkField(const google::protobuf::Message& msg) {
  namespace gp = google::protobuf;
  const gp::Descriptor* d = msg.GetDescriptor();
  const gp::Reflection* r = msg.GetReflection();
  const gp::FieldDescriptor* best = nullptr;
  size_t best_size = kBulkFrom - 1;
  for (int i = 0; i < d->field_count(); ++i) {
    const gp::FieldDescriptor* f = d->field(i);
    if (f->is_repeated() || f->containing_oneof() != nullptr || f->cpp_type() != gp::FieldDescriptor::CPPTYPE_STRING)
      continue;
    std::string scratch;
    const size_t n = r->GetStringReference(msg, f, &scratch).size();
    if (n > best_size) {
      best = f;
      best_size = n;
    }
  }
  return best;
}

// Writes the reply envelope up to its payload's bytes: the encoding byte,
// the head fields and the payload's tag and length.
char* PutReplyHead(char* p, const Envelope& head, size_t payload_size) {
  p[0] = static_cast<char>(kEncodingPlain);
  char* at = reinterpret_cast<char*>(head.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(p + 1)));
  if (payload_size == 0) return at;
  *at++ = static_cast<char>(kPayloadTag);
  return PutVarint(at, payload_size);
}

// Frames the reply around the dense bulk field `field` of `payload`,
// without copying its bytes; false (nothing changed) when the field's
// bytes would compress.
bool FrameAroundBulk(FrameBuffer& buf, const Envelope& head, std::unique_ptr<google::protobuf::Message>& payload,
                     const google::protobuf::FieldDescriptor* field) {
  std::unique_ptr<google::protobuf::Message> holder(payload->New());
  const std::vector<const google::protobuf::FieldDescriptor*> fields{field};
  payload->GetReflection()->SwapFields(payload.get(), holder.get(), fields);
  std::string scratch;
  std::string_view bulk = holder->GetReflection()->GetStringReference(*holder, field, &scratch);
  if (bulk.data() == scratch.data() || !LooksIncompressible(bulk)) {
    payload->GetReflection()->SwapFields(payload.get(), holder.get(), fields);
    return false;
  }
  // The other fields, serialised in field order, go before and after the
  // bulk field as the serializer would place it.
  const std::string rest = payload->SerializeAsString();
  size_t split = rest.size();
  WalkFields(rest, [&](uint64_t number, int, size_t field_at, size_t, size_t) {
    if (number <= static_cast<uint64_t>(field->number())) return true;
    split = field_at;
    return false;
  });
  const uint64_t tag = static_cast<uint64_t>(field->number()) << 3 | 2;
  const size_t payload_size = rest.size() + VarintSize(tag) + VarintSize(bulk.size()) + bulk.size();
  const size_t head_size = 1 + head.ByteSizeLong() + 1 + VarintSize(payload_size) + split + VarintSize(tag) +
                           VarintSize(bulk.size());
  buf.data.resize_and_overwrite(head_size, [&](char* p, size_t) {
    char* at = PutReplyHead(p, head, payload_size);
    at = std::copy_n(rest.data(), split, at);
    at = PutVarint(at, tag);
    at = PutVarint(at, bulk.size());
    return static_cast<size_t>(at - p);
  });
  buf.bulk = bulk;
  buf.tail.assign(rest, split);
  buf.holder = std::move(holder);
  payload.reset();
  return true;
}

}  // namespace

Status EncodeReplyFrame(FrameBuffer& buf, uint64_t id, std::unique_ptr<google::protobuf::Message> payload) {
  buf.Clear();
  if (auto st = proto::CheckStrings(*payload); !st) return st;
  Envelope head;
  head.set_id(id);
  head.set_response(true);
  const size_t head_size = head.ByteSizeLong();
  const size_t payload_size = payload->ByteSizeLong();
  // An empty payload is not written at all, as the serializer does; the
  // payload field comes last in field order, so the bytes are the
  // serializer's own.
  const size_t field_size = payload_size == 0 ? 0 : 1 + VarintSize(payload_size) + payload_size;
  if (head_size + field_size > kMaxEnvelope) return Fail(ErrFrameTooLarge());
  try {
    if (payload_size >= kBulkFrom) {
      if (const auto* field = BulkField(*payload); field != nullptr && FrameAroundBulk(buf, head, payload, field))
        return {};
      payload->ByteSizeLong();  // the sizes cached again after the fields went back
    }
    const size_t total = 1 + head_size + field_size;
    RoomFor(buf, total);
    buf.data.resize_and_overwrite(total, [&](char* p, size_t) {
      char* at = PutReplyHead(p, head, payload_size);
      if (payload_size != 0) payload->SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(at));
      return total;  // not the size argument: libstdc++ 12 may pass more
    });
  } catch (const std::exception& e) {
    buf.Clear();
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

// Where the one payload field of the envelope `body` lies: its bytes and
// the whole field (tag to end). Nothing when the envelope has no payload
// field, more than one, or cannot be walked (the full parse then judges it).
struct PayloadField {
  size_t field_at, data_at, end;
};
std::optional<PayloadField> FindPayload(std::string_view body, uint64_t field = kPayloadField) {
  std::optional<PayloadField> found;
  bool walked = WalkFields(body, [&](uint64_t number, int wire, size_t field_at, size_t value_at, size_t end) {
    if (number != field || wire != 2) return true;
    if (found) return false;
    found = PayloadField{field_at, value_at, end};
    return true;
  });
  if (!walked) return std::nullopt;
  return found;
}

}  // namespace

Result<Envelope> DecodeFrame(std::string_view message) {
  std::string inflated;
  auto body = EnvelopeBytes(message, inflated);
  if (!body) return Fail(body.error());
  Envelope env;
  if (auto st = proto::Decode(*body, &env); !st) return Fail(st.error());
  return env;
}

namespace {

// Decodes every field of `bytes` but the one bytes field `skip` lies at;
// that field, being bytes, has nothing to check.
Status DecodeAround(std::string_view bytes, const PayloadField& skip, google::protobuf::Message* msg) {
  std::string rest;
  rest.reserve(bytes.size() - (skip.end - skip.field_at));
  rest.append(bytes.substr(0, skip.field_at));
  rest.append(bytes.substr(skip.end));
  return proto::Decode(rest, msg);
}

}  // namespace

Result<std::string_view> DecodeLeavingField(std::string_view bytes, const google::protobuf::FieldDescriptor* field,
                                            google::protobuf::Message* msg) {
  auto found = FindPayload(bytes, static_cast<uint64_t>(field->number()));
  if (found) {
    if (auto st = DecodeAround(bytes, *found, msg); !st) return Fail(st.error());
    return bytes.substr(found->data_at, found->end - found->data_at);
  }
  // No single instance of the field: the parser judges the whole.
  if (auto st = proto::Decode(bytes, msg); !st) return Fail(st.error());
  std::string scratch;
  std::string_view in_msg = msg->GetReflection()->GetStringReference(*msg, field, &scratch);
  if (in_msg.data() == scratch.data() && !in_msg.empty()) return Fail("field bytes are not kept by the message");
  return in_msg;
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
  if (auto st = DecodeAround(*body, *field, &out.env); !st) return Fail(st.error());
  const size_t skip = static_cast<size_t>(body->data() - (inflated.empty() ? message.data() : inflated.data()));
  out.body = inflated.empty() ? std::move(message) : std::move(inflated);
  out.payload_at = skip + field->data_at;
  out.payload_size = field->end - field->data_at;
  out.in_body = true;
  return out;
}

}  // namespace tessary::worksyncwire
