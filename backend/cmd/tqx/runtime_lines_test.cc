// The runtime answer's line splitting across chunk boundaries and its limit,
// and which lines read as what. The progress messages are tested through
// the real program in tqx_test.
#include "backend/cmd/tqx/runtime_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessary::tqx {
namespace {

// Feeds `stream` in pieces of `piece` bytes; the lines seen, and whether the
// stream was cut at a line over the limit.
std::pair<std::vector<std::string>, bool> Split(std::string_view stream, size_t piece, size_t limit) {
  LineReader r(limit);
  std::vector<std::string> lines;
  auto keep = [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  };
  for (size_t i = 0; i < stream.size(); i += piece) {
    if (!r.Feed(stream.substr(i, piece), keep)) break;
  }
  r.Finish(keep);
  return {lines, r.Overflowed()};
}

TEST(LineReader, SameLinesWhateverTheChunks) {
  const std::string stream = "one\r\ntwo\n\nthree\r\r\nfour";
  const std::vector<std::string> want = {"one", "two", "", "three\r", "four"};
  for (size_t piece = 1; piece <= stream.size(); ++piece) {
    auto [lines, over] = Split(stream, piece, 64);
    EXPECT_EQ(lines, want) << "piece " << piece;
    EXPECT_FALSE(over);
  }
}

TEST(LineReader, LimitCountsTheLineEnd) {
  // limit 8: seven bytes and "\n" fit, eight do not, also when unterminated.
  struct Case {
    std::string stream;
    std::vector<std::string> lines;
    bool over;
  } cases[] = {
      {"1234567\nok\n", {"1234567", "ok"}, false},
      {"123456\r\nok\n", {"123456", "ok"}, false},
      {"12345678\nlost\n", {}, true},
      {"ok\n12345678", {"ok"}, true},
      {"ok\n1234567", {"ok", "1234567"}, false},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{3}, c.stream.size()}) {
      auto [lines, over] = Split(c.stream, piece, 8);
      EXPECT_EQ(lines, c.lines) << c.stream << " piece " << piece;
      EXPECT_EQ(over, c.over) << c.stream << " piece " << piece;
    }
  }
}

TEST(LineReader, StopsWhenTheLineSaysSo) {
  LineReader r;
  int seen = 0;
  auto first_only = [&](std::string_view) { return ++seen < 1; };
  EXPECT_FALSE(r.Feed("a\nb\nc\n", first_only));
  EXPECT_FALSE(r.Feed("d\n", first_only));
  EXPECT_FALSE(r.Finish(first_only));
  EXPECT_EQ(seen, 1);
  EXPECT_FALSE(r.Overflowed());
}

TEST(DecodeRuntimeLine, Readings) {
  using K = RuntimeLine::Kind;
  struct Case {
    std::string line;
    std::optional<K> kind;
    std::string text = {};
    int64_t received = 0, total = 0;
  } cases[] = {
      {R"({"dir":"/c/runtime/1"})", K::kDir, "/c/runtime/1"},
      {R"(  {"dir":"/d","error":"e"}  )", K::kDir, "/d"},
      {R"({"dir":"","error":"e"})", K::kError, "e"},
      {R"({"DIR":"/upper"})", K::kDir, "/upper"},
      {R"({"status":{"state":"downloading","received":5,"total":9}})", K::kStatus, "", 5, 9},
      {R"({"status":{}})", K::kStatus, "", 0, 0},
      {R"({"status":{"received":1},"dir":"","error":""})", K::kStatus, "", 1, 0},
      {R"({"dir":"a}b","error":"x\"}"})", K::kDir, "a}b"},
      {R"({"status":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"dir":5})", std::nullopt},
      {R"({"dir":"/d","status":"busy"})", std::nullopt},
      {R"({"dir":"/d","status":{"total":1.5}})", std::nullopt},
      {R"({"dir":"/d"} trailing)", std::nullopt},
      {R"({"dir":"/d"}{"dir":"/e"})", std::nullopt},
      {R"({"dir":"/d"}])", std::nullopt},
      {R"({"dir":"/d")", std::nullopt},
      {R"(["dir"])", std::nullopt},
      {R"("dir")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DecodeRuntimeLine(c.line);
    ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind) << c.line;
    EXPECT_EQ(got->text, c.text) << c.line;
    EXPECT_EQ(got->received, c.received) << c.line;
    EXPECT_EQ(got->total, c.total) << c.line;
  }
}

TEST(RuntimeQuarter, TruncatesAndNeverOverflows) {
  EXPECT_EQ(RuntimeQuarter(5, 0), 0);
  EXPECT_EQ(RuntimeQuarter(5, -3), 0);
  EXPECT_EQ(RuntimeQuarter(24, 100), 0);
  EXPECT_EQ(RuntimeQuarter(25, 100), 1);
  EXPECT_EQ(RuntimeQuarter(300, 100), 12);
  EXPECT_EQ(RuntimeQuarter(INT64_MAX, INT64_MAX), 4);
  EXPECT_EQ(RuntimeQuarter(INT64_MAX, 1), INT64_MAX);
  EXPECT_EQ(RuntimeQuarter(INT64_MIN, 1), INT64_MIN);
}

}  // namespace
}  // namespace tessary::tqx
