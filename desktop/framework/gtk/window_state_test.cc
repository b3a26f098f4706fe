// The window-state file's records.
#include "desktop/framework/gtk/window_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "backend/platform/root_testing.h"
#include "desktop/framework/core/builder.h"
#include "desktop/framework/core/json.h"

namespace tessary::desktop::framework::gtk {
namespace {

TEST(WindowStateTest, RecordsRoundTripWithTheUnusedFieldsAtTheirDefaults) {
  WindowStates states{{"main", {.width = 1280, .height = 840, .x = -20, .y = 30, .maximized = true}}};
  const std::string text = FormatWindowStates(states);
  EXPECT_EQ(text, R"({"main":{"width":1280,"height":840,"x":-20,"y":30,"prev_x":-20,"prev_y":30,)"
                  R"("maximized":true,"visible":false,"decorated":false,"fullscreen":false}})");
  auto back = ParseWindowStates(text);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back["main"].width, 1280u);
  EXPECT_EQ(back["main"].x, -20);
  EXPECT_TRUE(back["main"].maximized);
}

TEST(WindowStateTest, RecordsThatDoNotReadAreLeftOut) {
  auto states = ParseWindowStates(
      R"({"ok":{"width":1,"height":2,"x":3,"y":4,"maximized":false},)"
      R"("negative":{"width":-1,"height":2,"x":3,"y":4,"maximized":false},)"
      R"("huge":{"width":1,"height":2,"x":3000000000,"y":4,"maximized":false},)"
      R"("text":{"width":"1","height":2,"x":3,"y":4,"maximized":false},)"
      R"("partial":{"width":1,"height":2},"scalar":5})");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_TRUE(states.contains("ok"));
  EXPECT_TRUE(ParseWindowStates("not json").empty());
  EXPECT_TRUE(ParseWindowStates("[1]").empty());
}

TEST(WindowStateTest, TheFileIsWrittenWholeAndPrivately) {
  tessary::platform::testing::TempTree dir;
  const auto file = std::filesystem::path(dir.At("config/app")) / std::string(window_state::kDefaultFileName);
  EXPECT_TRUE(ReadWindowStates(file).empty());
  ASSERT_TRUE(WriteWindowStates(file, {{"main", {.width = 5, .height = 6}}}));
  ASSERT_TRUE(WriteWindowStates(file, {{"main", {.width = 7, .height = 8}}}));
  auto states = ReadWindowStates(file);
  EXPECT_EQ(states["main"].width, 7u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary sibling is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

}  // namespace
}  // namespace tessary::desktop::framework::gtk
