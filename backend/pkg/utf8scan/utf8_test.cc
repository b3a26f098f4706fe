// Tests of UTF-8 validation and sanitising, against tables and an
// independent decoder over every short sequence.
#include "backend/pkg/utf8scan/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace tessary::utf8scan {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

// Length of the well-formed sequence at s[i], decoded the long way round:
// assemble the code point, then reject overlongs, surrogates and values
// past U+10FFFF. 0 when none starts there.
size_t ReferenceLength(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t cp;
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) len = 2, cp = b & 0x1F;
  else if ((b & 0xF0) == 0xE0) len = 3, cp = b & 0x0F;
  else if ((b & 0xF8) == 0xF0) len = 4, cp = b & 0x07;
  else return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (c & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return len;
}

bool ReferenceValid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = ReferenceLength(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string ReferenceSanitize(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = ReferenceLength(s, i);
    if (len == 0) {
      out += kFFFD;
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string R(size_t n) {
  std::string r;
  for (size_t i = 0; i < n; ++i) r += kFFFD;
  return r;
}

TEST(Utf8Test, Table) {
  struct Case {
    std::string in;
    bool valid;
    std::string sanitized;  // empty: same as the input
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, ""},
      {std::string("nul\0inside", 10), true, ""},
      // Boundaries of each length.
      {"\x7F", true, ""},
      {"\xC2\x80", true, ""},                // U+0080
      {"\xDF\xBF", true, ""},                // U+07FF
      {"\xE0\xA0\x80", true, ""},            // U+0800
      {"\xED\x9F\xBF", true, ""},            // U+D7FF
      {"\xEE\x80\x80", true, ""},            // U+E000
      {"\xEF\xBF\xBF", true, ""},            // U+FFFF
      {"\xF0\x90\x80\x80", true, ""},        // U+10000
      {"\xF4\x8F\xBF\xBF", true, ""},        // U+10FFFF
      {"中文 é 😀", true, ""},
      // Overlongs.
      {"\xC0\x80", false, R(2)},
      {"\xC1\xBF", false, R(2)},
      {"\xE0\x80\x80", false, R(3)},
      {"\xE0\x9F\xBF", false, R(3)},
      {"\xF0\x80\x80\x80", false, R(4)},
      {"\xF0\x8F\xBF\xBF", false, R(4)},
      // Surrogates.
      {"\xED\xA0\x80", false, R(3)},
      {"\xED\xBF\xBF", false, R(3)},
      {"\xED\xA0\x80\xED\xB0\x80", false, R(6)},  // an encoded pair is still two surrogates
      // Past U+10FFFF, and bytes that never occur.
      {"\xF4\x90\x80\x80", false, R(4)},
      {"\xF5\x80\x80\x80", false, R(4)},
      {"\xF8\x88\x80\x80\x80", false, R(5)},
      {"\xFE", false, R(1)},
      {"\xFF", false, R(1)},
      // Lone continuation bytes.
      {"\x80", false, R(1)},
      {"a\xBF" "b", false, "a" + R(1) + "b"},
      // Truncated sequences: one replacement per byte, the next character kept.
      {"\xC2", false, R(1)},
      {"\xE2\x82", false, R(2)},
      {"\xF0\x9F\x98", false, R(3)},
      {"\xF0\x9F\x98" "A", false, R(3) + "A"},
      {"\xE2\x82\xE2\x82\xAC", false, R(2) + "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", false, R(3) + "😀"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Valid(c.in), c.valid) << testing::PrintToString(c.in);
    EXPECT_EQ(Sanitize(c.in), c.valid ? c.in : c.sanitized) << testing::PrintToString(c.in);
  }
  EXPECT_EQ(SequenceLength("a\xE2\x82\xAC", 0), 1u);
  EXPECT_EQ(SequenceLength("a\xE2\x82\xAC", 1), 3u);
  EXPECT_EQ(SequenceLength("a\xE2\x82\xAC", 2), 0u);
  EXPECT_EQ(SequenceLength("\xF0\x9F\x98\x80", 0), 4u);
}

TEST(Utf8Test, InvalidByteFoundAtEveryOffsetOfTheAsciiFastPath) {
  for (size_t len = 1; len <= 40; ++len) {
    for (size_t at = 0; at < len; ++at) {
      std::string s(len, 'a');
      s[at] = '\x80';
      EXPECT_FALSE(Valid(s)) << len << " " << at;
      s[at] = 'b';
      EXPECT_TRUE(Valid(s));
    }
    // A multi-byte character cut off by the end, right after an ASCII run.
    std::string cut = std::string(len, 'a') + "\xE4\xB8";
    EXPECT_FALSE(Valid(cut)) << len;
  }
}

TEST(Utf8Test, AgreesWithAReferenceDecoderOnEveryShortSequence) {
  std::string s;
  size_t checked = 0;
  auto check = [&] {
    ASSERT_EQ(Valid(s), ReferenceValid(s)) << testing::PrintToString(s);
    ++checked;
  };
  for (int a = 0; a < 256; ++a) {
    s.assign(1, static_cast<char>(a));
    check();
    for (int b = 0; b < 256; ++b) {
      s.assign({static_cast<char>(a), static_cast<char>(b)});
      check();
    }
  }
  // Three-byte leads with every second and third byte; four-byte leads with
  // every second and third byte and a fourth at each edge of the
  // continuation range.
  for (int a = 0xE0; a <= 0xEF; ++a)
    for (int b = 0; b < 256; ++b)
      for (int c = 0; c < 256; ++c) {
        s.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        check();
      }
  for (int a = 0xF0; a <= 0xF5; ++a)
    for (int b = 0; b < 256; ++b)
      for (int c = 0; c < 256; ++c)
        for (int d : {0x7F, 0x80, 0xBF, 0xC0}) {
          s.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
          check();
        }
  EXPECT_GT(checked, 2'000'000u);
}

TEST(Utf8Test, SanitizeAgreesWithTheReferenceOnRandomText) {
  std::mt19937 rng(7);
  // Mostly high bytes, so sequences start, break and truncate often.
  const unsigned char alphabet[] = {'a', ' ', 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0,
                                    0xE2, 0xED, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
  for (int round = 0; round < 20000; ++round) {
    std::string s(rng() % 24, ' ');
    for (auto& ch : s) ch = static_cast<char>(alphabet[rng() % sizeof alphabet]);
    std::string got = Sanitize(s);
    ASSERT_EQ(got, ReferenceSanitize(s)) << testing::PrintToString(s);
    ASSERT_TRUE(Valid(got));
    ASSERT_EQ(Valid(s), got == s);
  }
}

}  // namespace
}  // namespace tessary::utf8scan
