#include "backend/pkg/headbuf/headbuf.h"

#include <gtest/gtest.h>

#include <thread>

namespace tessary::headbuf {
namespace {

TEST(Buffer, KeepsTheHeadAndReportsFullWrites) {
  Buffer b;
  b.Limit = 5;
  EXPECT_EQ(b.Write("abc"), 3u);
  EXPECT_FALSE(b.Truncated());
  EXPECT_EQ(b.Write("defg"), 4u);
  EXPECT_EQ(b.String(), "abcde");
  EXPECT_EQ(b.Len(), 5);
  EXPECT_TRUE(b.Truncated());
  EXPECT_EQ(b.Write("h"), 1u);  // dropped whole
  EXPECT_EQ(b.Bytes(), "abcde");
}

TEST(Buffer, ExactFillIsNotTruncation) {
  Buffer b;
  b.Limit = 3;
  b.Write("abc");
  EXPECT_FALSE(b.Truncated());
  b.Write("");
  EXPECT_FALSE(b.Truncated());
  b.Write("d");
  EXPECT_TRUE(b.Truncated());
  EXPECT_EQ(b.String(), "abc");
}

TEST(Buffer, CutsBackToWholeCharacters) {
  Buffer b;
  b.Limit = 4;
  b.Write("ab\xE2\x82\xAC");  // the euro sign straddles the limit
  EXPECT_EQ(b.String(), "ab");
  EXPECT_EQ(b.Len(), 2);
  EXPECT_TRUE(b.Truncated());
  // Once truncated, even what would now fit is dropped.
  b.Write("c");
  EXPECT_EQ(b.String(), "ab");

  // A character cut by an earlier exact fill is trimmed when the drop comes.
  Buffer c;
  c.Limit = 4;
  c.Write("ab\xE2\x82");
  EXPECT_EQ(c.Len(), 4);
  c.Write("\xAC");
  EXPECT_EQ(c.String(), "ab");

  // Invalid bytes are left alone.
  Buffer d;
  d.Limit = 3;
  d.Write("a\xFF\xFE" "b");
  EXPECT_EQ(d.String(), "a\xFF\xFE");
}

TEST(Buffer, ZeroLimitKeepsNothing) {
  Buffer b;
  b.Write("");
  EXPECT_FALSE(b.Truncated());
  EXPECT_EQ(b.Write("x"), 1u);
  EXPECT_TRUE(b.Truncated());
  EXPECT_EQ(b.Len(), 0);
  EXPECT_TRUE(b.Bytes().empty());
}

TEST(Buffer, DiscardCountsOnly) {
  Buffer b;
  b.Limit = 4;
  b.Discard = true;
  b.Write("ab");
  EXPECT_EQ(b.Len(), 2);
  EXPECT_FALSE(b.Truncated());
  b.Write("cdef");
  EXPECT_EQ(b.Len(), 4);
  EXPECT_TRUE(b.Truncated());
  EXPECT_TRUE(b.Bytes().empty());
}

TEST(Buffer, MemoryStaysWithinLimit) {
  Buffer b;
  b.Limit = 1000;
  const std::string chunk(7, 'x');
  for (int i = 0; i < 10000; ++i) b.Write(chunk);
  EXPECT_EQ(b.Len(), 1000);  // the 143rd chunk is cut at the limit
  EXPECT_LE(b.Bytes().size(), 1000u);
  EXPECT_LE(b.String().capacity(), 1000u + 32);
}

// One task writes (the output copier) while another polls the counters.
TEST(Buffer, ConcurrentWriterAndReader) {
  Buffer b;
  b.Limit = 1 << 16;
  std::jthread writer([&] {
    for (int i = 0; i < 20000; ++i) b.Write("0123456789");
  });
  int64_t last = 0;
  while (!b.Truncated()) {
    int64_t n = b.Len();
    ASSERT_GE(n, last);
    last = n;
  }
  writer.join();
  EXPECT_EQ(b.Len(), 1 << 16);
  EXPECT_EQ(b.Bytes().size(), size_t{1} << 16);
}

}  // namespace
}  // namespace tessary::headbuf
