// Byte I/O and the one-name operations against real files in a temporary
// folder: limits, short files, replaced files whatever the umask, refused
// links and special files.
#include "backend/platform/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "backend/platform/root_testing.h"

namespace tessary::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

Fd Memory(std::string_view bytes) {
  Fd fd(::memfd_create("io", MFD_CLOEXEC));
  EXPECT_TRUE(WriteAll(fd.get(), bytes));
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

int Code(const Error& e) { return e.As<SystemError>() != nullptr ? e.As<SystemError>()->code : 0; }

TEST(Io, ReadAllAndItsLimit) {
  EXPECT_EQ(ReadAll(Memory("abc").get()).value_or(""), "abc");
  EXPECT_EQ(ReadAll(Memory("abc").get(), 3).value_or(""), "abc");
  auto over = ReadAll(Memory("abcd").get(), 3, "f");
  ASSERT_FALSE(over);
  EXPECT_EQ(Code(over.error()), EFBIG);
}

TEST(Io, PreadFullStopsAtTheEndAndKeepsTheOffset) {
  Fd fd = Memory("0123456789");
  char buf[8];
  EXPECT_EQ(PreadFull(fd.get(), buf, 6).value_or(99), 4u);
  EXPECT_EQ(std::string_view(buf, 4), "6789");
  EXPECT_EQ(PreadFull(fd.get(), buf, 20).value_or(99), 0u);
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
}

TEST(Io, WriteAllOfPiecesKeepsTheirOrder) {
  Fd fd = Memory("");
  ASSERT_TRUE(WriteAll(fd.get(), {"ab", "", std::string(100'000, 'x'), "cd"}));
  ::lseek(fd.get(), 0, SEEK_SET);
  auto all = ReadAll(fd.get());
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "ab" + std::string(100'000, 'x') + "cd");
}

TEST(Io, ReplaceFileIsWholeAndKeepsTheOldOneOnFailure) {
  TempTree tree;
  tree.Dir("d").File("d/f", "old");
  Fd dir(::open(tree.At("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const mode_t old_mask = ::umask(077);
  ReplaceOptions o;
  o.mode = 0644;
  ASSERT_TRUE(ReplaceFile(dir, "f", "new", o));
  ::umask(old_mask);
  std::ifstream in(tree.At("d/f"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  EXPECT_EQ(fs::status(tree.At("d/f")).permissions(), fs::perms(0644));
  EXPECT_EQ(std::distance(fs::directory_iterator(tree.At("d")), fs::directory_iterator()), 1);  // no sibling left

  // A fixed sibling that cannot be made: the target stays as it was.
  tree.Dir("d/f.tmp");
  o.temp_name = "f.tmp";
  auto failed = ReplaceFile(dir, "f", "newer", o);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("f.tmp"), std::string::npos) << failed.error().Text();
  std::ifstream again(tree.At("d/f"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "new");
  EXPECT_FALSE(ReplaceFile(dir, "a/b", "x"));
}

TEST(Io, OneNameOpensRefuseLinksPathsAndSpecialFiles) {
  TempTree tree;
  tree.Dir("d/sub").File("d/file", "x").Link("d/link", "sub");
  ASSERT_EQ(::mkfifo(tree.At("d/fifo").c_str(), 0600), 0);
  Fd dir(::open(tree.At("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(OpenFolderAt(dir, "sub"));
  for (const char* bad : {"link", "file", "sub/..", "..", "", "."}) EXPECT_FALSE(OpenFolderAt(dir, bad)) << bad;
  auto file = OpenRegularAt(dir, "file");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->info.size, 1);
  auto fifo = OpenRegularAt(dir, "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(Code(fifo.error()), kSpecialCode);
  auto sub = OpenFolderAt(dir, "sub");
  auto up = OpenParentOf(*sub);
  ASSERT_TRUE(up);
  EXPECT_EQ(StatFd(*up)->ino, StatFd(dir)->ino);
}

TEST(Io, MakeFoldersMakesTheMissingOnesOnly) {
  TempTree tree;
  tree.File("file", "x");
  ASSERT_TRUE(MakeFolders(tree.At("a/b/c"), 0700));
  EXPECT_TRUE(fs::is_directory(tree.At("a/b/c")));
  EXPECT_TRUE(MakeFolders(tree.At("a/b"), 0700));
  auto blocked = MakeFolders(tree.At("file/x"), 0700);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(Code(blocked.error()), ENOTDIR);
}

}  // namespace
}  // namespace tessary::platform
