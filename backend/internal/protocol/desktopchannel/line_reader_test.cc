// The line reader with both sides' options: the node's bounded lines, the
// desktop's unbounded ones from a small buffer, and the UTF-8 rule.
#include "backend/internal/protocol/desktopchannel/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "backend/platform/io.h"

namespace tessary::desktopchannel {
namespace {

// A descriptor reading `bytes` from a memory file.
int FileWith(const std::string& bytes) {
  int fd = memfd_create("linereader", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(platform::WriteAll(fd, bytes));
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::vector<std::string> ReadLines(int fd, LineReaderOptions options = kNodeInput, std::optional<Error>* err = nullptr) {
  LineReader r(fd, options);
  std::vector<std::string> out;
  for (;;) {
    auto l = r.Next();
    if (!l) {
      if (err) *err = l.error();
      break;
    }
    if (!*l) break;
    out.emplace_back(**l);
  }
  close(fd);
  return out;
}

TEST(LineReader, SplitsAtFeedsAndDropsOneCarriageReturn) {
  for (LineReaderOptions options : {kNodeInput, kDesktopInput}) {
    EXPECT_EQ(ReadLines(FileWith("a\r\n\nb\r\r\nlast"), options), (std::vector<std::string>{"a", "", "b\r", "last"}));
    EXPECT_EQ(ReadLines(FileWith(""), options), std::vector<std::string>{});
    EXPECT_EQ(ReadLines(FileWith("x\n"), options), std::vector<std::string>{"x"});
  }
}

TEST(LineReader, NodeLimitIsOneMebibyteIncludingTheFeed) {
  const std::string longest(kMaxLineBytes - 1, 'x');
  // Lines that cross the first buffer's end and the doublings.
  auto lines = ReadLines(FileWith("short\n" + longest + "\n" + longest + "\nend"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], longest);
  EXPECT_EQ(lines[2], longest);
  EXPECT_EQ(lines[3], "end");
  // Without a feed at the end, the longest line is still served.
  EXPECT_EQ(ReadLines(FileWith(longest)).size(), 1u);

  for (const std::string& input : {std::string(kMaxLineBytes, 'y') + "\n", std::string(kMaxLineBytes, 'y'),
                                   "ok\n" + std::string(kMaxLineBytes + 10, 'y')}) {
    std::optional<Error> err;
    auto got = ReadLines(FileWith(input), kNodeInput, &err);
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->Is(ErrLineTooLong()));
    EXPECT_EQ(got.size(), input.starts_with("ok\n") ? 1u : 0u);
  }
}

// The desktop reads the child's output through a pipe, from a writer that
// sends in pieces smaller than its buffer: lines far longer than the buffer
// and the node's limit come whole.
TEST(LineReader, DesktopReadsLongLinesWholeFromAPipe) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const std::string huge(3 * kMaxLineBytes + 17, 'h');
  const std::string input = "{\"id\":1}\n" + huge + "\r\n" + std::string(8191, 'a') + "\n" + std::string(8192, 'b');
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      size_t n = std::min<size_t>(rest.size(), 5000);
      EXPECT_TRUE(platform::WriteAll(p[1], rest.substr(0, n)));
      rest.remove_prefix(n);
    }
    close(p[1]);
  });
  auto lines = ReadLines(p[0], kDesktopInput);
  writer.join();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "{\"id\":1}");
  EXPECT_EQ(lines[1], huge);
  EXPECT_EQ(lines[2], std::string(8191, 'a'));
  EXPECT_EQ(lines[3], std::string(8192, 'b'));
}

TEST(LineReader, DesktopTakesALineThatIsNotUtf8AsAFailure) {
  std::optional<Error> err;
  auto got = ReadLines(FileWith("{\"a\":\"\xc3\xa9\"}\n{\"a\":\"\xc3\"}\nnever\n"), kDesktopInput, &err);
  EXPECT_EQ(got, std::vector<std::string>{"{\"a\":\"\xc3\xa9\"}"});
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(ErrLineNotUtf8()));
  // The node's reading leaves the bytes to its JSON rules.
  EXPECT_EQ(ReadLines(FileWith("\xc3\n")).size(), 1u);
}

TEST(LineReader, ReadErrorIsReturned) {
  std::optional<Error> err;
  // A descriptor open for writing only cannot be read.
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadLines(fd, kNodeInput, &err).size(), 0u);
  ASSERT_TRUE(err.has_value());
  ASSERT_NE(err->As<SystemError>(), nullptr);
  EXPECT_EQ(err->As<SystemError>()->code, EBADF);
}

}  // namespace
}  // namespace tessary::desktopchannel
