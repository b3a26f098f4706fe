// The record of handed-out files: which description names which file.
#include "desktop/framework/core/handed_out_files.h"

#include <gtest/gtest.h>

namespace tessary::desktop::framework {
namespace {

PageFile Key(std::string name, uint64_t size = 10, int64_t ms = 1000) {
  return PageFile{.name = std::move(name), .size = size, .modified_ms = ms};
}

TEST(HandedOutFiles, OneFitNamesAFileSeveralNameNone) {
  HandedOutFiles files;
  files.Add("/a/report.pdf", Key("report.pdf"), false);
  files.Add("/b/report.pdf", Key("report.pdf", 11), false);
  files.Add("/a/photos", Key("photos", 4096, 5), true);
  EXPECT_EQ(files.Find(Key("report.pdf")), std::filesystem::path("/a/report.pdf"));
  EXPECT_EQ(files.Find(Key("report.pdf", 11)), std::filesystem::path("/b/report.pdf"));
  // A time the web view made up does not rule the file out.
  EXPECT_EQ(files.Find(Key("report.pdf", 10, 999)), std::filesystem::path("/a/report.pdf"));
  EXPECT_EQ(files.Find(Key("other.pdf")), std::nullopt);
  // A folder fits by its name, whatever size and time the page gives it.
  EXPECT_EQ(files.Find(Key("photos", 0, 0)), std::filesystem::path("/a/photos"));
  EXPECT_EQ(files.Find(Key("report.pdf", 99)), std::nullopt);  // files never fit by name alone

  // Two files of one name and size: the time tells them apart, else neither.
  files.Add("/c/report.pdf", Key("report.pdf", 10, 2000), false);
  EXPECT_EQ(files.Find(Key("report.pdf", 10, 2000)), std::filesystem::path("/c/report.pdf"));
  EXPECT_EQ(files.Find(Key("report.pdf", 10, 999)), std::nullopt);
  files.Add("/d/report.pdf", Key("report.pdf"), false);
  EXPECT_EQ(files.Find(Key("report.pdf")), std::nullopt);
  files.Add("/d/report.pdf", Key("report.pdf", 13), false);
  // Handed out again, a file's record is replaced, not doubled.
  files.Add("/c/report.pdf", Key("report.pdf", 12), false);
  EXPECT_EQ(files.Find(Key("report.pdf")), std::filesystem::path("/a/report.pdf"));
  EXPECT_EQ(files.Size(), 5u);

  // Two folders of one name: neither; an exact fit still wins.
  files.Add("/b/photos", Key("photos", 4096, 6), true);
  EXPECT_EQ(files.Find(Key("photos", 0, 0)), std::nullopt);
  EXPECT_EQ(files.Find(Key("photos", 4096, 6)), std::filesystem::path("/b/photos"));
}

TEST(HandedOutFiles, KeepsTheLatest) {
  HandedOutFiles files;
  for (size_t i = 0; i < kMaxHandedOutFiles + 10; ++i)
    files.Add("/f/" + std::to_string(i), Key(std::to_string(i)), false);
  EXPECT_EQ(files.Size(), kMaxHandedOutFiles);
  EXPECT_EQ(files.Find(Key("0")), std::nullopt);
  EXPECT_EQ(files.Find(Key(std::to_string(kMaxHandedOutFiles + 9))),
            std::filesystem::path("/f/" + std::to_string(kMaxHandedOutFiles + 9)));
}

}  // namespace
}  // namespace tessary::desktop::framework
