#include "backend/pkg/termtext/termtext.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace tessary::termtext {
namespace {

#define ESC "\x1b"

TEST(Plain, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      // Carriage returns, backspaces.
      {"10%\r20%\r30%\n", "30%\n"},
      {"abc\rX\n", "Xbc\n"},
      {"abc\b\bX", "aXc"},
      {"\b\bab", "ab"},  // BS at column 0 stays at 0
      {"a\tb\rX", "X\tb"},  // TAB is kept and takes one column
      // Erase in line.
      {"abc" ESC "[2Kx", "   x"},
      {"abcdef\r" ESC "[1K", " bcdef"},
      {"abcdef\b\b\b\b" ESC "[1K", "   def"},
      {"abcdef\r" "xy" ESC "[K", "xy"},
      {"abcdef\r" "xy" ESC "[0K", "xy"},
      {"abcdef\r" "xy" ESC "[00K", "xycdef"},  // two parameter bytes: nothing
      {"abcdef\r" "xy" ESC "[3K", "xycdef"},
      {"abcdef\r" "xy" ESC "[ K", "xy"},  // intermediate bytes are ignored
      {"ab" ESC "[2K\n", "\n"},
      {"ab\b\b\b" ESC "[K", ""},
      // Other control sequences vanish without moving the cursor.
      {ESC "[31mred" ESC "[0m\n", "red\n"},
      {"ab" ESC "[10Dc", "abc"},
      {ESC "[?25lok" ESC "[?25h", "ok"},
      {"a" ESC "[12\nb", "a\nb"},  // a non-final byte ends the sequence and is input again
      {"a" ESC "[1;\xC3\xA9", "a\xC3\xA9"},
      // Operating system commands.
      {ESC "]0;title\x07ok", "ok"},
      {ESC "]0;title" ESC "\\ok", "ok"},
      {ESC "]0;title\nok", "\nok"},
      {ESC "]0;title" ESC "[31mok", "ok"},
      {ESC "]0;never ends", ""},
      // Unfinished sequences at the end are dropped.
      {"ab" ESC, "ab"},
      {"ab" ESC "[12", "ab"},
      {"ab" ESC "(", "ab"},
      // Other escapes: intermediates and one final byte vanish.
      {ESC "7a" ESC "8b", "ab"},
      {ESC "=a", "a"},
      {ESC "(Bok", "ok"},
      {ESC "\x01" "a", "a"},
      {ESC ESC "[31ma", "a"},
      {ESC "\xC3\xA9", "\xC3\xA9"},
      // Other control characters vanish, C1 included.
      {"a\x01\x7f" "b\xC2\x85" "c\r", "abc"},
      {std::string("a\0b\r", 4), "ab"},
      // Invalid bytes become U+FFFD once the text is replayed.
      {"\xFF" "ab\r", "\xEF\xBF\xBD" "ab"},
      {"\xE2\x82x\rY", "Y\xEF\xBF\xBDx"},  // two replacement characters, Y over the first
      {"\xFFline\nrest\r", "\xEF\xBF\xBDline\nrest"},
      // Columns count characters, not bytes.
      {"\xC3\xA9\xE2\x82\xAC" "c\bX", "\xC3\xA9\xE2\x82\xAC" "X"},
      {"\xF0\x9F\x98\x80" "b\rX", "Xb"},
      // A lone 0xC2 or one before a byte outside C1 is no control character.
      {"a\xC2", "a\xC2"},
      {"a\xC2\xA0" "b", "a\xC2\xA0" "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Plain(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(Plain, TextWithoutReplayComesBackUntouched) {
  // Only LF and TAB, invalid bytes left as they are.
  const std::string in = "line one\n\tindented \xFF\xC2\nlast \xE2\x82\xAC";
  std::string arg = in;
  const char* storage = arg.data();
  std::string out = Plain(std::move(arg));
  EXPECT_EQ(out, in);
  EXPECT_EQ(out.data(), storage);  // moved through, not copied
  EXPECT_EQ(Plain(""), "");
}

// The rules of Plain written out as plainly as possible, to check
// the optimised replay against on many generated inputs.
std::string Reference(const std::string& s) {
  auto control = [](char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); };
  auto decode = [&](size_t i, size_t& len) -> char32_t {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
      return k < s.size() && b(k) >= lo && b(k) <= hi;
    };
    unsigned b0 = b(i);
    len = 1;
    if (b0 < 0x80) return b0;
    if (b0 >= 0xC2 && b0 <= 0xDF && cont(i + 1)) {
      len = 2;
      return ((b0 & 0x1F) << 6) | (b(i + 1) & 0x3F);
    }
    if (b0 >= 0xE0 && b0 <= 0xEF && cont(i + 1, b0 == 0xE0 ? 0xA0 : 0x80, b0 == 0xED ? 0x9F : 0xBF) &&
        cont(i + 2)) {
      len = 3;
      return ((b0 & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    }
    if (b0 >= 0xF0 && b0 <= 0xF4 && cont(i + 1, b0 == 0xF0 ? 0x90 : 0x80, b0 == 0xF4 ? 0x8F : 0xBF) &&
        cont(i + 2) && cont(i + 3)) {
      len = 4;
      return ((b0 & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    }
    return 0xFFFD;
  };
  bool replay = false;
  for (size_t i = 0, len; i < s.size(); i += len) {
    char32_t c = decode(i, len);
    if (control(c) && c != '\n' && c != '\t') replay = true;
  }
  if (!replay) return s;

  std::u32string done, line;
  size_t col = 0;
  auto in = [](unsigned char b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  size_t i = 0;
  while (i < s.size()) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    if (b(i) == 0x1B) {
      size_t n = s.size() - i, used;
      auto r = [&](size_t k) { return b(i + k); };
      if (n == 1) {
        used = 1;
      } else if (r(1) == '[') {
        size_t k = 2;
        while (k < n && in(r(k), 0x30, 0x3F)) ++k;
        std::string params = s.substr(i + 2, k - 2);
        while (k < n && in(r(k), 0x20, 0x2F)) ++k;
        if (k == n) {
          used = n;
        } else if (!in(r(k), 0x40, 0x7E)) {
          used = k;
        } else {
          if (r(k) == 'K') {
            if (params.empty() || params == "0") line.resize(std::min(line.size(), col));
            else if (params == "1")
              for (size_t x = 0; x <= col && x < line.size(); ++x) line[x] = ' ';
            else if (params == "2") line.clear();
          }
          used = k + 1;
        }
      } else if (r(1) == ']') {
        used = n;
        for (size_t k = 2; k < n; ++k) {
          if (r(k) == 0x07) { used = k + 1; break; }
          if (r(k) == '\n') { used = k; break; }
          if (r(k) == 0x1B) { used = (k + 1 < n && r(k + 1) == '\\') ? k + 2 : k; break; }
        }
      } else {
        size_t k = 1;
        while (k < n && in(r(k), 0x20, 0x2F)) ++k;
        used = k == n ? n : in(r(k), 0x30, 0x7E) ? k + 1 : k;
      }
      i += used;
      continue;
    }
    size_t len;
    char32_t c = decode(i, len);
    i += len;
    if (c == '\n') {
      done += line;
      done += U'\n';
      line.clear();
      col = 0;
    } else if (c == '\r') {
      col = 0;
    } else if (c == '\b') {
      if (col > 0) --col;
    } else if (c == '\t' || !control(c)) {
      while (line.size() < col) line += U' ';
      if (col < line.size()) line[col] = c;
      else line += c;
      ++col;
    }
  }
  done += line;
  std::string out;
  for (char32_t c : done) {
    if (c < 0x80) out += char(c);
    else if (c < 0x800) { out += char(0xC0 | (c >> 6)); out += char(0x80 | (c & 0x3F)); }
    else if (c < 0x10000) { out += char(0xE0 | (c >> 12)); out += char(0x80 | ((c >> 6) & 0x3F)); out += char(0x80 | (c & 0x3F)); }
    else { out += char(0xF0 | (c >> 18)); out += char(0x80 | ((c >> 12) & 0x3F)); out += char(0x80 | ((c >> 6) & 0x3F)); out += char(0x80 | (c & 0x3F)); }
  }
  return out;
}

TEST(Plain, MatchesTheStraightforwardReplay) {
  // Pieces chosen to hit every branch: escapes and their parts, control
  // characters, multi-byte and broken characters.
  const std::vector<std::string> pieces = {
      "a", "b", "xyz", " ", "\t", "\n", "\r", "\b", "\x07", "\x7f", "\x01", std::string(1, '\0'),
      ESC, ESC "[", ESC "]", "[", "]", "K", "0", "1", "2", "3", ";", "?", "m", "\\", "(", "B", "7",
      "\xC2\x85", "\xC2", "\x85", "\xC3\xA9", "\xE2\x82\xAC", "\xE2\x82", "\xF0\x9F\x98\x80", "\xFF",
      ESC "[K", ESC "[1K", ESC "[2K", ESC "[0K", ESC "[31m", ESC "]0;t\x07", "          ",
      // Long runs take the sixteen-byte paths.
      "abcdefghijklmnopqrstuvwxyz0123456789", "\xE2\x96\x88\xE2\x96\x88 45%|\xE2\x96\x88 ok ok ok ok ok ok ok"};
  std::mt19937 rng(20240611);
  for (int round = 0; round < 200000; ++round) {
    std::string in;
    const int parts = 1 + static_cast<int>(rng() % 32);
    for (int k = 0; k < parts; ++k) in += pieces[rng() % pieces.size()];
    ASSERT_EQ(Plain(in), Reference(in)) << testing::PrintToString(in);
  }
}

// Output built to make a naive replay quadratic: erase-line sequences that
// keep the cursor far to the right, and ESC [ 1 K at the end of a long line.
TEST(Plain, HostileOutputTakesLinearTime) {
  struct Inputs {
    std::string keep_column, blank_again, into_padding;
  };
  auto make = [](int n) {
    std::string wide(n, 'x');
    Inputs in{wide, wide, wide};
    for (int i = 0; i < n; ++i) {
      in.keep_column += ESC "[2Ky";
      in.blank_again += ESC "[1K";
      in.into_padding += ESC "[2Ky\b\bz";
    }
    return in;
  };
  auto time = [](const Inputs& in) {
    const auto start = std::chrono::steady_clock::now();
    for (const std::string* s : {&in.keep_column, &in.blank_again, &in.into_padding}) {
      volatile size_t n = Plain(*s).size();
      (void)n;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // Four times the input must take about four times as long, not sixteen:
  // a ratio that holds on a slow or loaded machine and under sanitizers.
  const double small = time(make(50000));
  const double large = time(make(200000));
  EXPECT_LT(large, 8 * small + 0.05) << small << " s for n, " << large << " s for 4n";
  std::string wide(200000, 'x');
  std::string keep_column = wide, blank_again = wide, into_padding = wide;
  for (int i = 0; i < 200000; ++i) {
    keep_column += ESC "[2Ky";
    blank_again += ESC "[1K";
    into_padding += ESC "[2Ky\b\bz";
  }
  const std::string a = Plain(keep_column);
  const std::string b = Plain(blank_again);
  const std::string c = Plain(into_padding);
  EXPECT_EQ(a, std::string(399999, ' ') + "y");
  EXPECT_EQ(b, std::string(200000, ' '));
  EXPECT_EQ(c.size(), 200000u + 1);
  EXPECT_EQ(c.substr(c.size() - 3), " zy");
}

}  // namespace
}  // namespace tessary::termtext
