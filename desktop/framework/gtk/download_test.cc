// The names downloads are offered under.
#include "desktop/framework/gtk/download.h"

#include <gtest/gtest.h>

namespace tessary::desktop::framework::gtk {
namespace {

TEST(SafeDownloadName, KeepsAFileNameAndNeverAFolder) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"report.pdf", "report.pdf"}, {".profile", ".profile"},  {"notes.", "notes."},   {"...", "..."},
      {"a\\b.txt", "a\\b.txt"},     {"a/b.pdf", "b.pdf"},      {"../x.txt", "x.txt"},  {"/etc/passwd", "passwd"},
      {"", "download"},             {".", "download"},         {"..", "download"},     {"a/..", "download"},
      {"a/", "download"},           {"/", "download"},
  };
  for (const auto& [suggested, name] : cases) EXPECT_EQ(SafeDownloadName(suggested), name) << suggested;
}

}  // namespace
}  // namespace tessary::desktop::framework::gtk
