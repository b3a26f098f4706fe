#include "backend/pkg/utf8scan/prefix.h"

#include <gtest/gtest.h>

#include <string>

namespace tessary::utf8scan {
namespace {

TEST(CompletePrefix, Table) {
  struct Case {
    std::string in;
    size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"ab\xE2\x82", 2},              // first two bytes of the euro sign
      {"ab\xE2\x82\xAC", 5},          // the whole euro sign
      {"ab\xE2\x28", 4},              // can never be completed: kept
      {"\xF0\x9F\x98", 0},            // three of four bytes of an emoji
      {"a\xF0\x9F\x98\x80", 5},
      {"a\xC3", 1},                   // lone lead byte
      {"a\xE2", 1},
      {"a\xF0", 1},
      {"a\xE0\xA0", 1},               // E0 allows A0..BF second
      {"a\xE0\x80", 3},               // overlong: kept
      {"a\xED\x9F", 1},
      {"a\xED\xA0", 3},               // surrogate: kept
      {"a\xF0\x90", 1},
      {"a\xF0\x8F", 3},               // overlong four-byte: kept
      {"a\xF4\x8F\xBF", 1},
      {"a\xF4\x90", 3},               // beyond U+10FFFF: kept
      {"a\xF0\x9F\x28", 4},           // third byte is no continuation
      {"\xC0", 1},                    // bytes that cannot lead count as complete
      {"\xC1\x80", 2},
      {"\xF5\x80", 2},
      {"\xFF", 1},
      {"\x80\x80\x80", 3},            // continuation bytes only
      {"a\x80\x80\x80", 4},           // no lead byte within three bytes
      {"\xE2\x82\xAC\xE2", 3},
      {"\xF0\x9F\x98\x80\x80", 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompletePrefix(c.in), c.want) << testing::PrintToString(c.in);
  }
}

// Cutting well-formed text anywhere must give back the last character
// boundary at or before the cut.
TEST(CompletePrefix, EveryCutOfValidText) {
  const std::string text = "a\xC3\xA9" "\xE2\x82\xAC" "\xF0\x9F\x98\x80" "z\xED\x9F\xBF\xF4\x8F\xBF\xBF";
  std::vector<size_t> boundaries = {0, 1, 3, 6, 10, 11, 14, 18};
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    size_t want = 0;
    for (size_t b : boundaries)
      if (b <= cut) want = b;
    EXPECT_EQ(CompletePrefix(std::string_view(text).substr(0, cut)), want) << "cut " << cut;
  }
}

}  // namespace
}  // namespace tessary::utf8scan
