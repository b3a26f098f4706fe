// The log facility: its line format, level filter, file, rotation, and the
// URL form of log lines.
#include "desktop/framework/gtk/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "backend/platform/root_testing.h"
#include "desktop/shell/logging.h"

namespace tessary::desktop::framework::log {
namespace {

using ::testing::ElementsAre;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LogTest, LinesCarryUtcTimeTargetAndLevelAndDebugIsDropped) {
  tessary::platform::testing::TempTree dir;
  // Fourteen hours from UTC: a line in local time could not pass.
  ::setenv("TZ", "Pacific/Kiritimati", 1);
  ::tzset();
  auto stamp = [] {
    char text[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(text, sizeof text, "[%Y-%m-%d][%H:%M:%S]", std::gmtime(&now));
    return std::string(text);
  };
  ASSERT_TRUE(Install({.folder = dir.At("logs"), .file_name = "Tessary.log", .to_stdout = false}));
  const std::string before = stamp();
  Write(Level::kDebug, "app_lib::connect", "not kept");
  Info("app_lib::connect", "connected");
  Warn("app_lib::node", "show the offline page: refused");
  Error("app_lib::node", "gone");
  const std::string after = stamp();
  const std::string text = Read(dir.At("logs/Tessary.log"));
  std::istringstream lines(text);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 3u) << text;
  const std::regex form(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[([a-z_:]+)\]\[([A-Z]+)\] (.*))");
  std::vector<std::string> parts;
  for (const auto& l : got) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, form)) << l;
    parts.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
  }
  EXPECT_THAT(parts, ElementsAre("app_lib::connect INFO connected", "app_lib::node WARN show the offline page: refused",
                                 "app_lib::node ERROR gone"));
  // The date and time are UTC's.
  EXPECT_GE(got[0].substr(0, before.size()), before);
  EXPECT_LE(got[2].substr(0, after.size()), after);
  struct stat st {};
  ASSERT_EQ(::stat(dir.At("logs/Tessary.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.At("logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(LogTest, AFullFileIsRotatedAndOneRotatedFileKept) {
  tessary::platform::testing::TempTree dir;
  ASSERT_TRUE(Install({.folder = dir.Path(), .file_name = "Tessary.log", .max_file_bytes = 200, .to_stdout = false}));
  for (int i = 0; i < 20; ++i) Info("app_lib", "record " + std::to_string(i) + std::string(40, 'x'));
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_THAT(files, ElementsAre("Tessary.1.log", "Tessary.log"));
  EXPECT_LE(std::filesystem::file_size(dir.At("Tessary.log")), 200u);
  EXPECT_NE(Read(dir.At("Tessary.log")).find("record 19"), std::string::npos);
}

TEST(LogTest, AFolderThatCannotBeMadeFailsTheInstall) {
  tessary::platform::testing::TempTree dir;
  dir.File("file");
  EXPECT_FALSE(Install({.folder = dir.At("file/logs"), .file_name = "Tessary.log", .to_stdout = false}));
}

TEST(LogTest, TheFileIsOpenedAnewAfterThePurgeRemovedIt) {
  tessary::platform::testing::TempTree dir;
  ASSERT_TRUE(Install({.folder = dir.Path(), .file_name = "Tessary.log", .to_stdout = false}));
  Info("app_lib", "before");
  ASSERT_TRUE(std::filesystem::remove(dir.At("Tessary.log")));
  Info("app_lib", "lost");  // written where nobody can read it
  shell::ReopenLogFile();
  Info("app_lib", "after");
  const std::string text = Read(dir.At("Tessary.log"));
  EXPECT_EQ(text.find("before"), std::string::npos);
  EXPECT_EQ(text.find("lost"), std::string::npos);
  EXPECT_NE(text.find("[app_lib][INFO] after"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(dir.At("Tessary.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A file still there is appended to, not emptied.
  shell::ReopenLogFile();
  Info("app_lib", "again");
  EXPECT_NE(Read(dir.At("Tessary.log")).find("after"), std::string::npos);
}

}  // namespace
}  // namespace tessary::desktop::framework::log
