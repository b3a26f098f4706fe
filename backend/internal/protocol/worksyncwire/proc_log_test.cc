#include "backend/internal/protocol/worksyncwire/proc_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tessary::worksyncwire {
namespace {

// A temporary folder for real log files, removed afterwards.
class LogFiles : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "proclog-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(std::string_view name) const { return (dir_ / name).string(); }

  std::string Write(std::string_view name, std::string_view content) const {
    std::ofstream(Path(name), std::ios::binary | std::ios::trunc).write(content.data(), content.size());
    return Path(name);
  }

  // A sparse file of `size` bytes with `tail` written at its very end and
  // `pieces` written at their offsets.
  std::string Sparse(std::string_view name, int64_t size, std::string_view tail,
                     std::vector<std::pair<int64_t, std::string>> pieces = {}) const {
    const std::string p = Path(name);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    pieces.emplace_back(size - static_cast<int64_t>(tail.size()), std::string(tail));
    for (const auto& [at, bytes] : pieces)
      EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return p;
  }

  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
};

TEST_F(LogFiles, ReadProcLogTable) {
  const std::string log = Write("out.log", "hello world");
  const std::string missing = Path("gone.log");
  struct Case {
    std::string file;
    int64_t offset, end;
    std::string bytes;
    int64_t next;
    bool reached;
  };
  const Case cases[] = {
      {log, 0, -1, "hello world", 11, false},  // running: the end is unknown
      {log, 6, -1, "world", 11, false},
      {log, 0, 5, "hello", 5, true},           // never past the final end
      {log, 3, 11, "lo world", 11, true},
      {log, 11, 11, "", 11, true},
      {log, 20, 11, "", 20, true},              // beyond the final end
      {log, 20, -1, "", 20, false},
      {log, 0, 20, "hello world", 11, false},  // the file is shorter than its recorded end
      {log, -1, 11, "", -1, false},             // negative offsets read nothing
      {log, INT64_MIN, 11, "", INT64_MIN, false},
      {log, INT64_MAX, -1, "", INT64_MAX, false},
      {missing, 0, -1, "", 0, false},
      {missing, 5, 10, "", 5, true},            // deleted after settling: read to its end
  };
  for (const auto& c : cases) {
    const LogChunk got = ReadProcLog(c.file, c.offset, c.end);
    EXPECT_EQ(got.bytes, c.bytes) << c.file << " " << c.offset << " " << c.end;
    EXPECT_EQ(got.next, c.next) << c.offset << " " << c.end;
    EXPECT_EQ(got.reached, c.reached) << c.offset << " " << c.end;
  }
}

TEST_F(LogFiles, ReadProcLogTakesAtMostOneChunk) {
  std::string big(300'000, 'x');
  big[kProcReadChunk] = 'y';
  const std::string log = Write("big.log", big);
  LogChunk first = ReadProcLog(log, 0, 300'000);
  EXPECT_EQ(first.bytes.size(), static_cast<size_t>(kProcReadChunk));
  EXPECT_EQ(first.next, kProcReadChunk);
  EXPECT_FALSE(first.reached);
  LogChunk rest = ReadProcLog(log, first.next, 300'000);
  EXPECT_EQ(rest.bytes.size(), 300'000u - kProcReadChunk);
  EXPECT_EQ(rest.bytes[0], 'y');
  EXPECT_TRUE(rest.reached);
}

TEST_F(LogFiles, LogSizeOfMissingAndPresent) {
  EXPECT_EQ(LogSize(Path("none")), 0);
  EXPECT_EQ(LogSize(Write("a", "12345")), 5);
}

TEST_F(LogFiles, LogSinceTable) {
  const std::string digits = Write("digits", "0123456789");
  const std::string partial = Write("partial", "ab\xE2\x82");  // two of the euro sign's three bytes
  const std::string dirty = Write("dirty", std::string("a\0b\xFF" "c\xC3", 6));
  const std::string missing = Path("missing");
  struct Case {
    std::string file;
    int64_t offset, tail;
    std::string text;
    int64_t next;
    bool skipped;
  };
  const Case cases[] = {
      {digits, 0, 100, "0123456789", 10, false},
      {digits, 0, 4, "6789", 10, true},
      {digits, 8, 4, "89", 10, false},
      {digits, 10, 4, "", 10, false},
      {digits, 50, 4, "6789", 10, true},            // beyond the end: restart at 0, the tail cuts
      {digits, 50, 100, "0123456789", 10, false},
      {digits, -3, 100, "", -3, false},             // negative offsets read nothing
      {digits, INT64_MIN, INT64_MAX, "", INT64_MIN, false},
      {partial, 0, 100, "ab", 2, false},            // the partial character waits for the next call
      {dirty, 0, 100, "abc", 5, false},             // invalid bytes and NULs dropped, C3 left for later
      {missing, 0, 100, "", 0, false},
      {missing, 7, 100, "", 0, false},
  };
  for (const auto& c : cases) {
    const LogTail got = LogSince(c.file, c.offset, c.tail);
    EXPECT_EQ(got.text, c.text) << c.file << " " << c.offset << " " << c.tail;
    EXPECT_EQ(got.next, c.next) << c.file << " " << c.offset << " " << c.tail;
    EXPECT_EQ(got.skipped, c.skipped) << c.file << " " << c.offset << " " << c.tail;
  }
  // Once the character is complete it comes whole from the returned offset.
  std::ofstream(partial, std::ios::binary | std::ios::app) << "\xAC";
  EXPECT_EQ(LogSince(partial, 2, 100).text, "\xE2\x82\xAC");
}

// The cloud may ask for up to 2 GiB a stream; the reply holds at most 16 MiB
// of each and says that it left bytes out.
TEST_F(LogFiles, LogSinceCapsTheTail) {
  const int64_t size = 20 << 20;
  const std::string log = Sparse("huge", size, "the end\n",
                                  {{size - kLogSinceMaxTail - 7, "dropped"}, {size - kLogSinceMaxTail, "X"}});
  const LogTail got = LogSince(log, 0, INT32_MAX);
  EXPECT_EQ(got.text, "X" "the end\n");  // the hole reads as NULs, which go
  EXPECT_EQ(got.next, size);
  EXPECT_TRUE(got.skipped);
}

TEST_F(LogFiles, TailBetween) {
  const std::string log = Write("t", "\xE2\x82\xAC" "abc\rABC\n10%\r99%\n");
  const int64_t size = LogSize(log);
  EXPECT_EQ(TailBetween(log, 0, size, 4000), "ABCc\n99%\n");
  EXPECT_EQ(TailBetween(log, 2, size, 4000), "ABC\n99%\n");  // the cut character vanishes
  EXPECT_EQ(TailBetween(log, 0, size, 4), "99%\n");
  EXPECT_EQ(TailBetween(log, 0, 6, 4000), "\xE2\x82\xAC" "abc");
  EXPECT_EQ(TailBetween(log, 8, 3, 4000), "");  // from after to
  EXPECT_EQ(TailBetween(log, -5, size, 4000), "");
  EXPECT_EQ(TailBetween(Path("missing"), 0, 100, 4000), "");
}

TEST_F(LogFiles, TrimLogAtExactlyTheLimitLeavesTheLog) {
  const std::string log = Sparse("limit", kTrimLogAbove, "tail\n");
  TrimLog(log);
  EXPECT_EQ(LogSize(log), kTrimLogAbove);
  EXPECT_EQ(ReadRange(log, kTrimLogAbove - 5, kTrimLogAbove), "tail\n");
  const std::string small = Write("small", "keep me");
  TrimLog(small);
  EXPECT_EQ(Read(small), "keep me");
}

TEST_F(LogFiles, TrimLogKeepsTheTextOfTheLastFiveMiB) {
  const int64_t size = kTrimLogAbove + 1;
  const int64_t window = size - kTrimLogKeep;
  // The euro sign straddles the window's start, so only its last two bytes
  // fall inside; the hole between reads as NULs.
  const std::string tail = std::string("line 1 \xC3\xBCn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9\n") + "bad\xFF byte\n" +
                           std::string("nul\0here\n", 9) + "last \xF0\x9F\x98\x80";
  const std::string log = Sparse("big", size, tail, {{window - 1, "\xE2\x82\xAC"}});

  // The command keeps writing through its own append-mode handle.
  const int writer = ::open(log.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  TrimLog(log);
  ASSERT_EQ(::write(writer, "\nafter", 6), 6);
  ::close(writer);

  const std::string want = std::string(kTrimLogMarker) + "line 1 \xC3\xBCn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9\n" +
                           "bad byte\nnulhere\nlast \xF0\x9F\x98\x80" + "\nafter";
  EXPECT_EQ(kTrimLogMarker.size(), 47u);
  EXPECT_EQ(Read(log), want);
}

TEST_F(LogFiles, TrimLogDoesNotCreateAMissingLog) {
  TrimLog(Path("missing"));
  EXPECT_FALSE(std::filesystem::exists(Path("missing")));
}

TEST_F(LogFiles, ReadRangeStopsAtTheEnd) {
  const std::string log = Write("r", "abcdef");
  EXPECT_EQ(ReadRange(log, 2, 4), "cd");
  EXPECT_EQ(ReadRange(log, 4, INT64_MAX), "ef");  // a far end allocates nothing beyond the file
  EXPECT_EQ(ReadRange(log, 4, 2), "");
  EXPECT_EQ(ReadRange(log, -2, 3), "");
  EXPECT_EQ(ReadRange(Path("missing"), 0, 3), "");
}

TEST(LogText, DropsInvalidSequencesThenNuls) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain \xE2\x82\xAC text", "plain \xE2\x82\xAC text"},
      {"a\xFF" "b", "ab"},
      {"\xE2\x82" "x", "x"},                         // a broken sequence goes whole
      {"\xED\xA0\x80" "s", "s"},                      // surrogate
      {"\xC0\xAF", ""},                               // overlong
      {std::string("a\0b\0", 4), "ab"},
      {std::string("\xC3\0\xA9", 3), ""},             // no new character forms across a NUL
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogText(c.in), c.want) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace tessary::worksyncwire
