// SHA-256 against known digests, whole or in pieces, and of a file.
#include "backend/pkg/digest/sha256.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "backend/platform/io.h"

namespace tessary::digest {
namespace {

constexpr std::string_view kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Sha256, KnownDigestsWholeAndInPieces) {
  EXPECT_EQ(Sha256Hex(""), kEmpty);
  EXPECT_EQ(Sha256Hex("abc"), kAbc);
  Sha256 sha;
  sha.Update("a");
  sha.Update("");
  sha.Update("bc");
  EXPECT_EQ(sha.HexDigest(), kAbc);
  EXPECT_EQ(sha.HexDigest(), kEmpty);  // afresh after a digest
}

TEST(Sha256, FileFromItsStartWhateverTheOffsetAndBuffer) {
  int fd = memfd_create("sha", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string data(100'003, 'x');
  ASSERT_TRUE(platform::WriteAll(fd, data));  // the offset is now at the end
  for (size_t buffer : {size_t{1} << 10, size_t{7}, size_t{256} << 10}) {
    auto d = Sha256OfFile(fd, "f", buffer);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->hex, Sha256Hex(data));
    EXPECT_EQ(d->size, static_cast<int64_t>(data.size()));
  }
  ::close(fd);
  auto bad = Sha256OfFile(fd, "gone");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().As<SystemError>()->path, "gone");
}

}  // namespace
}  // namespace tessary::digest
