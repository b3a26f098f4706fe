// Whole-file replacement and folder creation on a temp folder.
#include "desktop/platform/replace_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "backend/platform/root_testing.h"

namespace tessary::desktop::platform {
namespace {

using tessary::platform::testing::TempTree;

unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

size_t Entries(const std::string& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(ReplaceFile, ReplacesWholeWithItsModeAndLeavesNoTemporary) {
  TempTree tmp;
  ASSERT_TRUE(ReplaceFile(tmp.At("state.json"), "{\"a\":1}").has_value());
  EXPECT_EQ(tmp.Read("state.json"), "{\"a\":1}");
  EXPECT_EQ(Mode(tmp.At("state.json")), 0600u);

  tmp.File("shared.txt", "old and longer content");
  ASSERT_EQ(::chmod(tmp.At("shared.txt").c_str(), 0644), 0);
  ASSERT_TRUE(ReplaceFile(tmp.At("shared.txt"), "new").has_value());
  EXPECT_EQ(tmp.Read("shared.txt"), "new");
  EXPECT_EQ(Mode(tmp.At("shared.txt")), 0600u);
  ASSERT_TRUE(ReplaceFile(tmp.At("shared.txt"), "", 0644).has_value());
  EXPECT_EQ(tmp.Read("shared.txt"), "");
  EXPECT_EQ(Mode(tmp.At("shared.txt")), 0644u);
  EXPECT_EQ(Entries(tmp.Path()), 2u);

  // A failed rename (a folder in the way) reports it and removes the
  // temporary file; a missing folder is an error before anything is made.
  tmp.File("busy/inside", "x");
  auto blocked = ReplaceFile(tmp.At("busy"), "data");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().As<SystemError>(), nullptr);
  EXPECT_EQ(Entries(tmp.Path()), 3u);
  EXPECT_FALSE(ReplaceFile(tmp.At("missing/file"), "data").has_value());
}

TEST(MakeDirs, CreatesMissingParentsPrivately) {
  TempTree tmp;
  ASSERT_TRUE(MakeDirs(tmp.At("a/b/c")).has_value());
  EXPECT_EQ(Mode(tmp.At("a")), 0700u);
  EXPECT_EQ(Mode(tmp.At("a/b/c")), 0700u);
  ASSERT_TRUE(MakeDirs(tmp.At("a/b")).has_value());
  tmp.File("a/file", "x");
  auto blocked = MakeDirs(tmp.At("a/file/d"));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().As<SystemError>()->code, ENOTDIR);
  EXPECT_EQ(MakeDirs(tmp.At("a/file")).error().As<SystemError>()->code, ENOTDIR);
}

}  // namespace
}  // namespace tessary::desktop::platform
