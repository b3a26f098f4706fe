// Frame encoding and decoding: worked frames, thresholds, limits and the
// buffer pool.
#include "backend/internal/protocol/worksyncwire/frame.h"
#include "backend/internal/protocol/worksyncwire/frame_testing.h"

#include <gtest/gtest.h>

#include <random>

#include "backend/proto/proto_check.h"

namespace tessary::worksyncwire {
namespace {

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string Encode(const Envelope& env) {
  FrameBuffer buf;
  auto st = EncodeFrame(buf, env);
  EXPECT_TRUE(st) << st.error().Text();
  return buf.data;
}

TEST(Frame, WorkedFramesByteForByte) {
  Envelope cancel;
  cancel.set_id(5);
  cancel.set_cancel(true);
  EXPECT_EQ(Hex(Encode(cancel)), "00 08 05 30 01");

  Envelope empty_reply;
  empty_reply.set_id(1);
  empty_reply.set_response(true);
  EXPECT_EQ(Hex(Encode(empty_reply)), "00 08 01 10 01");

  Envelope busy;
  busy.set_id(7);
  busy.set_response(true);
  busy.mutable_error()->set_code("busy");
  busy.mutable_error()->set_message("too many workspace requests");
  std::string want = std::string("\x00\x08\x07\x10\x01\x2a\x23\x0a\x04", 9) + "busy" + "\x12\x1b" +
                     "too many workspace requests";
  std::string got = Encode(busy);
  EXPECT_EQ(got.size(), 42u);
  EXPECT_EQ(Hex(got), Hex(want));
}

// An Envelope whose encoding is exactly `n` bytes: tag, length varint, payload.
Envelope OfEncodedSize(size_t n, char fill) {
  Envelope env;
  for (size_t len = n; len > 0; --len) {
    env.set_payload(std::string(len, fill));
    if (env.ByteSizeLong() == n) return env;
    if (env.ByteSizeLong() < n) break;
  }
  ADD_FAILURE() << "no payload gives " << n;
  return env;
}

TEST(Frame, CompressionThreshold) {
  struct Case {
    size_t size;
    bool random;
    unsigned char want_encoding;
  } cases[] = {
      {4095, false, kEncodingPlain},   // below the threshold: never compressed
      {4096, false, kEncodingBrotli},  // at the threshold and compressible
      {4096, true, kEncodingPlain},    // brotli cannot shorten random bytes
  };
  for (const auto& c : cases) {
    Envelope env = OfEncodedSize(c.size, 'a');
    if (c.random) {
      std::mt19937 rng(7);
      std::string p = env.payload();
      for (auto& ch : p) ch = static_cast<char>(rng());
      env.set_payload(p);
    }
    ASSERT_EQ(env.ByteSizeLong(), c.size);
    std::string frame = Encode(env);
    EXPECT_EQ(static_cast<unsigned char>(frame[0]), c.want_encoding) << c.size << " random=" << c.random;
    if (c.want_encoding == kEncodingPlain) {
      EXPECT_EQ(frame.size(), c.size + 1);
    }
    auto back = DecodeFrame(frame);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->payload(), env.payload());
  }
}

TEST(Frame, LargeDenseEnvelopesSkipCompression) {
  // Large envelopes are probed at their start, middle and end first: dense
  // bytes everywhere go plain at once; text anywhere in a probed window is
  // still compressed, dense parts and all.
  const size_t n = 1 << 20;
  std::mt19937 rng(11);
  std::string dense(n, '\0');
  for (auto& ch : dense) ch = static_cast<char>(rng());
  std::string text;
  while (text.size() < n) text += "2026-12-21 19:41:22 INFO request served in 3 ms\n";
  text.resize(n);
  std::string mixed = dense;
  mixed.replace(n / 2 - 64 * 1024, 128 * 1024, text, 0, 128 * 1024);
  struct Case {
    const char* name;
    const std::string& payload;
    unsigned char want_encoding;
  } cases[] = {
      {"dense", dense, kEncodingPlain},
      {"text", text, kEncodingBrotli},
      {"dense with text in the middle", mixed, kEncodingBrotli},
  };
  for (const auto& c : cases) {
    Envelope env;
    env.set_id(1);
    env.set_payload(c.payload);
    std::string frame = Encode(env);
    EXPECT_EQ(static_cast<unsigned char>(frame[0]), c.want_encoding) << c.name;
    auto back = DecodeFrame(frame);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->payload(), c.payload) << c.name;
  }
}

TEST(Frame, DecodeErrors) {
  struct Case {
    std::string frame;
    std::string want;
  } cases[] = {
      {"", "unexpected EOF"},
      {std::string("\x02", 1), "unknown workspace encoding 2"},
      {std::string("\xff\x08\x01", 3), "unknown workspace encoding 255"},
      {std::string("\x01\x00\x01\x02", 4), ""},          // not a brotli stream
      {std::string("\x00\x08", 2), ""},                  // truncated varint
  };
  for (const auto& c : cases) {
    auto r = DecodeFrame(c.frame);
    ASSERT_FALSE(r) << Hex(c.frame);
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
  // The single byte 0 is an Envelope with every field at its default.
  auto r = DecodeFrame(std::string("\x00", 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id(), 0u);
  EXPECT_TRUE(r->method().empty());
  EXPECT_FALSE(r->response() || r->cancel() || r->has_error());
}

std::string BrotliFrame(std::string_view plain) {
  std::string f = testing::BrotliFrameOf(plain);
  EXPECT_FALSE(f.empty());
  return f;
}

TEST(Frame, DecompressedLimit) {
  Envelope at_limit = OfEncodedSize(kMaxEnvelope, 'z');
  std::string encoded = at_limit.SerializeAsString();
  auto ok = DecodeFrame(BrotliFrame(encoded));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->payload().size(), at_limit.payload().size());

  // One byte more decompresses past the limit; so does a bomb far larger.
  Envelope over = OfEncodedSize(kMaxEnvelope + 1, 'z');
  for (const std::string& plain : {over.SerializeAsString(), std::string(200u << 20, '\0')}) {
    auto r = DecodeFrame(BrotliFrame(plain));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrFrameTooLarge())) << r.error().Text();
  }
}

TEST(Frame, EncodeTooLargeLeavesBufferEmpty) {
  Envelope env = OfEncodedSize(kMaxEnvelope + 1, 'q');
  FrameBuffer buf;
  buf.data = "old";
  auto st = EncodeFrame(buf, env);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrFrameTooLarge()));
  EXPECT_EQ(st.error().Text(), "workspace frame too large");
  EXPECT_TRUE(buf.data.empty());
}

TEST(Frame, InvalidUtf8StringIsAnEncodingError) {
  Envelope env;
  env.set_id(3);
  env.set_method("fs.\xff");
  FrameBuffer buf;
  EXPECT_FALSE(EncodeFrame(buf, env));
  env.set_method("fs.read");
  env.set_payload("\xff\xfe");  // bytes may hold anything
  EXPECT_TRUE(EncodeFrame(buf, env));
}

TEST(Frame, RepliesCarryErrorOrPayload) {
  Envelope err;
  err.set_id(9);
  err.set_response(true);
  err.mutable_error()->set_code("not_found");
  auto back = DecodeFrame(Encode(err));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->payload().empty());
  EXPECT_EQ(back->error().code(), "not_found");
}

TEST(Frame, ReplyFramesAreTheEnvelopesOwnBytes) {
  std::mt19937 rng(5);
  std::string dense(1 << 20, '\0');
  for (auto& ch : dense) ch = static_cast<char>(rng());
  std::string text;
  while (text.size() < (1u << 20)) text += "2026-12-21 19:41:22 INFO request served in 3 ms\n";
  // Any message serves as a payload; an Envelope is at hand. Dense bytes
  // go out in pieces around the message's own field, fields before and
  // after it kept in their places.
  Envelope empty, small, large_dense, large_text, dense_between;
  small.set_method("fs.stat");
  large_dense.set_payload(dense);
  large_text.set_payload(text);
  dense_between.set_id(9);
  dense_between.set_method("fs.read");
  dense_between.set_payload(dense);
  dense_between.mutable_error()->set_message("after");
  for (const Envelope* payload : {&empty, &small, &large_dense, &large_text, &dense_between}) {
    Envelope whole;
    whole.set_id(300);
    whole.set_response(true);
    whole.set_payload(payload->SerializeAsString());
    FrameBuffer buf;
    ASSERT_TRUE(EncodeReplyFrame(buf, 300, std::make_unique<Envelope>(*payload)));
    const bool in_pieces = payload->payload() == dense;
    EXPECT_EQ(buf.bulk.size(), in_pieces ? dense.size() : 0) << payload->ByteSizeLong();
    EXPECT_EQ(buf.holder != nullptr, in_pieces);
    EXPECT_EQ(testing::Joined(buf), Encode(whole)) << payload->ByteSizeLong();
    buf.Clear();
    EXPECT_EQ(buf.size(), 0u);
  }

  Envelope bad;
  bad.set_method("\xff");
  FrameBuffer buf;
  auto st = EncodeReplyFrame(buf, 1, std::make_unique<Envelope>(bad));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(proto::ErrInvalidUTF8()));
  Envelope huge = OfEncodedSize(kMaxEnvelope, 'q');
  buf.data = "old";
  st = EncodeReplyFrame(buf, 1, std::make_unique<Envelope>(huge));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrFrameTooLarge()));
  EXPECT_TRUE(buf.data.empty());
}

TEST(Frame, InPlaceDecodingAgreesWithDecodeFrame) {
  const std::string big(kPayloadInPlace, 'p');
  auto field = [](int number, std::string_view bytes) {
    std::string out(1, static_cast<char>(number << 3 | 2));
    for (uint64_t n = bytes.size(); ; n >>= 7) {
      out += static_cast<char>(n >= 0x80 ? (n & 0x7f) | 0x80 : n);
      if (n < 0x80) break;
    }
    return out.append(bytes);
  };
  const std::string plain(1, '\0');
  Envelope with_error;
  with_error.set_id(4);
  with_error.set_payload(big);
  with_error.mutable_error()->set_message("after the payload");
  struct Case {
    const char* name;
    std::string frame;
    bool left_in_place;
  } cases[] = {
      {"fields after the payload", plain + with_error.SerializeAsString(), true},
      {"a reply, its payload before the id", plain + field(4, big) + "\x08\x07\x10\x01", true},
      {"compressed", testing::BrotliFrameOf(with_error.SerializeAsString()), true},
      {"two payloads: the last wins", plain + field(4, big) + field(4, big + "2"), false},
      {"small payload", plain + field(4, "abc") + "\x08\x01", false},
      {"payload cut short", (plain + field(4, big)).substr(0, 1000), false},
      {"invalid text beside the payload", plain + field(4, big) + field(3, "\xff"), false},
  };
  for (const auto& c : cases) {
    auto whole = DecodeFrame(c.frame);
    std::string message = c.frame;
    auto in_place = DecodeFrameInPlace(std::move(message));
    ASSERT_EQ(whole.has_value(), in_place.has_value()) << c.name;
    // A message not kept is left as it came, for the read loop to take.
    if (!in_place || !in_place->in_body) {
      EXPECT_EQ(message, c.frame) << c.name;
    }
    if (!whole) {
      EXPECT_EQ(whole.error().Text(), in_place.error().Text()) << c.name;
      continue;
    }
    EXPECT_EQ(in_place->in_body, c.left_in_place) << c.name;
    EXPECT_EQ(in_place->payload(), whole->payload()) << c.name;
    Envelope rebuilt = in_place->env;
    rebuilt.set_payload(std::string(in_place->payload()));
    EXPECT_EQ(rebuilt.SerializeAsString(), whole->SerializeAsString()) << c.name;
  }
}

TEST(Frame, FieldsDecodedLeavingOneInPlace) {
  const std::string big(kPayloadInPlace, 'p');
  Envelope env;
  env.set_id(3);
  env.set_payload(big);
  env.mutable_error()->set_code("after");
  const std::string once = env.SerializeAsString();
  const std::string twice = once + std::string("\x22\x01x", 3);  // a second payload: the last wins
  Envelope no_payload;
  no_payload.set_id(4);
  const auto* field = Envelope::descriptor()->FindFieldByName("payload");
  struct Case {
    const char* name;
    std::string bytes;
    bool in_bytes;  // the view lies in the input
    std::string want_error;
  } cases[] = {
      {"once", once, true, ""},
      {"twice", twice, false, ""},
      {"absent", no_payload.SerializeAsString(), false, ""},
      {"invalid text beside it", once + std::string("\x1a\x01\xff", 3), false, "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    Envelope whole, rest;
    const bool parsed = whole.ParseFromString(c.bytes);
    auto got = DecodeLeavingField(c.bytes, field, &rest);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().Text().find(c.want_error), std::string::npos) << c.name << ": " << got.error().Text();
      continue;
    }
    ASSERT_TRUE(parsed && got) << c.name;
    EXPECT_EQ(*got, whole.payload()) << c.name;
    EXPECT_EQ(got->data() >= c.bytes.data() && got->data() < c.bytes.data() + c.bytes.size(), c.in_bytes) << c.name;
    rest.set_payload(std::string(*got));
    EXPECT_EQ(rest.SerializeAsString(), whole.SerializeAsString()) << c.name;
  }
}

TEST(Frame, BufferPoolKeepsOnlySmallBuffers) {
  auto big = TakeFrameBuffer();
  big->data.reserve(kMaxPooledBuffer + 1);
  ReleaseFrameBuffer(std::move(big));
  auto next = TakeFrameBuffer();
  EXPECT_LE(next->data.capacity(), kMaxPooledBuffer);  // the big one was dropped

  auto exact = std::make_unique<FrameBuffer>();
  exact->data.reserve(kMaxPooledBuffer);
  ASSERT_EQ(exact->data.capacity(), kMaxPooledBuffer);
  exact->data = "leftover";
  ReleaseFrameBuffer(std::move(exact));
  auto again = TakeFrameBuffer();
  EXPECT_EQ(again->data.capacity(), kMaxPooledBuffer);
  EXPECT_TRUE(again->data.empty());

  // The storage of a (dense) chunk frame serves the next one.
  std::mt19937 rng(3);
  std::string dense(4u << 20, '\0');
  for (auto& ch : dense) ch = static_cast<char>(rng());
  Envelope chunk;
  chunk.set_payload(dense);
  auto first = TakeFrameBuffer();
  ASSERT_TRUE(EncodePlainFrame(*first, chunk));
  const char* storage = first->data.data();
  ReleaseFrameBuffer(std::move(first));
  auto second = TakeFrameBuffer();
  ASSERT_TRUE(EncodePlainFrame(*second, chunk));
  EXPECT_EQ(second->data.data(), storage);
  ReleaseFrameBuffer(std::move(second));
}

}  // namespace
}  // namespace tessary::worksyncwire
