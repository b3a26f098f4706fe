// The update install's files on real folders: fresh owner-only folders,
// new files that never replace one, the top-level files in byte order, and
// zips whose entries would leave their folder.
#include "desktop/platform/install_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <gtest/gtest.h>

#include "backend/platform/root_testing.h"
#include "desktop/platform/install_testing.h"

namespace tessary::desktop::platform {
namespace {

namespace fs = std::filesystem;
using testing::MakeZip;
using testing::ZipEntry;

TEST(InstallFiles, FreshFoldersAndNewFiles) {
  tessary::platform::testing::TempTree tree;
  auto a = MakeFreshFolder(tree.Path(), "Tessary-1.0.6-updater-");
  auto b = MakeFreshFolder(tree.Path(), "Tessary-1.0.6-updater-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(fs::path(*a).filename().string().size(), std::string("Tessary-1.0.6-updater-XXXXXX").size());
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const std::string file = *a + "/T.exe";
  ASSERT_TRUE(WriteNewFile(file, "MZ bytes"));
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  auto again = WriteNewFile(file, "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "File exists (os error 17)");
  // Nor through a link planted at the name.
  ASSERT_EQ(::symlink(file.c_str(), (*a + "/link.exe").c_str()), 0);
  EXPECT_FALSE(WriteNewFile(*a + "/link.exe", "other"));
  std::ifstream in(file, std::ios::binary);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "MZ bytes");

  ASSERT_TRUE(RemoveFile(file));
  EXPECT_TRUE(RemoveFile(file)) << "a missing file is no error";
  EXPECT_EQ(MakeFreshFolder(tree.At("missing"), "x-").error().Text(), "No such file or directory (os error 2)");
}

TEST(InstallFiles, TopLevelFilesInByteOrder) {
  tessary::platform::testing::TempTree tree;
  auto dir = MakeFreshFolder(tree.Path(), "unpack-");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(UnpackZip(MakeZip({{"b.exe", "x"},
                                 {"B.msi", "x"},
                                 {"a", "", 0755, ZipEntry::Kind::kDir},
                                 {"a/inner.exe", "x"},
                                 {"c.exe", "b.exe", 0777, ZipEntry::Kind::kSymlink}}),
                        *dir));
  auto names = TopLevelFiles(*dir);
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_EQ(*names, (std::vector<std::string>{"B.msi", "b.exe"}));
}

TEST(InstallFiles, UnpackRefusesEntriesThatLeaveTheFolder) {
  tessary::platform::testing::TempTree tree;
  struct Case {
    std::vector<ZipEntry> entries;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {{{"../evil.exe", "x"}}, "archive entry \"../evil.exe\" leaves the folder with \"..\""},
           {{{"a/../../evil.exe", "x"}}, "archive entry \"a/../../evil.exe\" leaves the folder with \"..\""},
           {{{"/tmp/evil.exe", "x"}}, "archive entry \"/tmp/evil.exe\" has an absolute path"},
           {{{"up", "../outside", 0777, ZipEntry::Kind::kSymlink}}, "archive entry \"up\" links out of the folder"},
           {{{"abs", "/etc", 0777, ZipEntry::Kind::kSymlink}}, "archive entry \"abs\" links out of the folder"},
       }) {
    auto dir = MakeFreshFolder(tree.Path(), "unpack-");
    ASSERT_TRUE(dir) << dir.error().Text();
    auto st = UnpackZip(MakeZip(c.entries), *dir);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().Text(), c.error);
  }
  EXPECT_FALSE(fs::exists(tree.At("evil.exe")));
  // A link that stays inside is fine; writing through it is not.
  auto dir = MakeFreshFolder(tree.Path(), "unpack-");
  ASSERT_TRUE(dir);
  auto inside = UnpackZip(MakeZip({{"d", "", 0755, ZipEntry::Kind::kDir},
                                   {"d/link", "../e", 0777, ZipEntry::Kind::kSymlink},
                                   {"e", "", 0755, ZipEntry::Kind::kDir},
                                   {"d/link/x.exe", "x"}}),
                          *dir);
  EXPECT_FALSE(inside);
  EXPECT_FALSE(fs::exists(*dir + "/e/x.exe"));
  EXPECT_TRUE(fs::is_symlink(*dir + "/d/link"));
  // Garbage is the reader's error.
  EXPECT_FALSE(UnpackZip(std::string_view("PK\x03\x04garbage", 11), *dir));
}

}  // namespace
}  // namespace tessary::desktop::platform
