// Path equality on both systems' rules, last components, the page's file
// name rule, a name's stem and extension, and which files may open by
// themselves.
#include "desktop/updates/download_paths.h"

#include <gtest/gtest.h>

#include "desktop/supervisor/openable.h"

namespace tessary::desktop::updates {
namespace {

struct PathPair {
  std::string a, b;
  bool equal;
};

TEST(DownloadPathsTest, LinuxEqualityIgnoresOnlyWhatNamesNothing) {
  const PathPair cases[] = {
      {"/home/u/Downloads", "/home/u/Downloads", true},
      {"/home/u/Downloads", "/home/u//Downloads", true},
      {"/home/u/Downloads", "/home/u/Downloads/", true},
      {"/home/u/Downloads", "/home/u/./Downloads/.", true},
      {"/home/u/Downloads", "//home/u/Downloads", true},
      {"./a", ".//a/", true},
      {"./a", "a", false},  // a leading "." counts
      {"/a", "a", false},
      {"/home/u/Downloads", "/home/u/downloads", false},
      {"/home/u/a/../Downloads", "/home/u/Downloads", false},
      {"/home/u\\Downloads", "/home/u/Downloads", false},  // a back-slash is a character here
      {"", ".", false},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " | " << c.b;
}

TEST(DownloadPathsTest, WindowsEqualityFoldsOnlyTheDriveLetter) {
  const PathPair cases[] = {
      {R"(C:\Users\u\Downloads\report.pdf)", "c:/Users/u/Downloads/report.pdf", true},
      {R"(C:\Users\u\Downloads)", R"(C:\Users\u\Downloads\)", true},
      {R"(C:\Users\u\Downloads)", R"(C:\Users\\u\.\Downloads)", true},
      {R"(C:\Users\u\Downloads\report.pdf)", R"(C:\Users\u\Downloads\Report.pdf)", false},
      {R"(C:\Users\u)", R"(C:\users\u)", false},
      {R"(\\?\C:\Users\u)", R"(C:\Users\u)", false},  // the long form is another path
      {R"(\\?\c:\Users\u)", R"(\\?\C:\Users\u)", true},
      {R"(\\srv\share\x.pdf)", "//srv/share/x.pdf", true},
      {R"(\\srv\share)", R"(\\srv\share\)", true},
      {R"(\\SRV\share\x.pdf)", R"(\\srv\share\x.pdf)", false},
      {R"(\\?\UNC\srv\share\x)", R"(\\srv\share\x)", false},
      {R"(C:a)", R"(C:\a)", false},
      {R"(.\a)", R"(a)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_paths_equal(c.a, c.b), c.equal) << c.a << " | " << c.b;
}

TEST(DownloadPathsTest, LastComponent) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/d/report.pdf", "report.pdf"},
      {"/d/folder/", "folder"},
      {"/d/folder/.", "folder"},
      {"report.pdf", "report.pdf"},
      {"a\\b.pdf", "a\\b.pdf"},
      {"/d/..", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(last_component(path), want) << path;
}

TEST(DownloadPathsTest, PlainFileNames) {
  for (std::string_view refused : {"", ".", "..", "a/b.txt", "a\\b.txt", "C:x.txt", "c:", "/a", "a/", "./a"})
    EXPECT_FALSE(is_plain_file_name(refused)) << refused;
  for (std::string_view taken : {"notes.", "...", "report.pdf", ".profile", "a b (1).txt", "ab:c.txt"})
    EXPECT_TRUE(is_plain_file_name(taken)) << taken;
}

TEST(DownloadPathsTest, StemAndExtension) {
  struct Case {
    std::string name, stem;
    std::optional<std::string> extension;
  };
  const Case cases[] = {
      {"report.pdf", "report", "pdf"},
      {"archive.tar.gz", "archive.tar", "gz"},
      {".profile", ".profile", std::nullopt},
      {"README", "README", std::nullopt},
      {"notes.", "notes", ""},
      {"..profile", ".", "profile"},
      {"a\xff.t\xfe", "a\xEF\xBF\xBD", "t\xEF\xBF\xBD"},  // as text
  };
  for (const auto& c : cases) {
    NameParts parts = split_file_name(c.name);
    EXPECT_EQ(parts.stem, c.stem) << c.name;
    EXPECT_EQ(parts.extension, c.extension) << c.name;
  }
}

TEST(OpenableTest, DocumentsAndMediaOnly) {
  EXPECT_EQ(supervisor::OPENABLE_EXTENSIONS.front(), "pdf");
  EXPECT_EQ(supervisor::OPENABLE_EXTENSIONS.back(), "3gp");
  for (std::string_view ext : supervisor::OPENABLE_EXTENSIONS) {
    std::string upper;
    for (char c : ext) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(supervisor::is_openable_extension("/d/file." + std::string(ext))) << ext;
    EXPECT_TRUE(supervisor::is_openable_extension("file." + upper)) << upper;
  }
  for (std::string_view yes : {"Report.PDF", "/d/x.tar.mp4", "C:\\d\\photo.JPG", "docs.pdf/", "x.pdf/.", "a\\.pdf"})
    EXPECT_TRUE(supervisor::is_openable_extension(yes)) << yes;
  for (std::string_view no : {"notes.txt", "archive.tar.gz", "archive.zip", "setup.exe", ".pdf", "file.", "pdf",
                              "docs.pdf/readme", "docs.pdf\\readme", "..", "/", "", "a.p\xff", "a.PDF\xc4",
                              // a backslash is part of a Linux file name
                              "docs.pdf\\.", "x.pdf\\"})
    EXPECT_FALSE(supervisor::is_openable_extension(no)) << no;
}

}  // namespace
}  // namespace tessary::desktop::updates
