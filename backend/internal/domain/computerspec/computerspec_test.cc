#include "backend/internal/domain/computerspec/computerspec.h"

#include <gtest/gtest.h>

#include "backend/platform/host.h"

namespace tessary::computerspec {
namespace {

TEST(Clean, Table) {
  struct Case {
    std::string in, want;
    bool absolute;
  };
  const Case cases[] = {
      // Refused: empty after trimming, NUL, network shares, long-path prefix.
      {"", "", false},
      {" \t\r\n\v\f", "", false},
      {"\xC2\x85\xC2\xA0\xE3\x80\x80\xE2\x80\xA9", "", false},  // NEL, NBSP, ideographic space, U+2029
      {std::string("C:/a\0b", 6), "", false},
      {"//server/share", "", false},
      {"\\\\server\\share", "", false},
      {"\\/x", "", false},
      {" \\\\server", "", false},
      {"\\\\?\\C:\\Work", "", false},
      // Drive paths.
      {" C:\\Work\\docs\\ ", "C:/Work/docs", true},
      {"C:", "C:", true},
      {"C:\\", "C:", true},
      {"z:/", "z:", true},
      {"c:x\\y", "c:x/y", false},
      {"1:/x", "1:/x", false},
      {"C:/a/../..", ".", false},
      {"C:/../x", "x", false},
      {"\xC3\x84:/x", "\xC3\x84:/x", false},  // not an ASCII letter
      // Lexical rules.
      {"x/./y/../z", "x/z", false},
      {"/../x", "/x", true},
      {"/", "/", true},
      {"\\", "/", true},
      {"/a//b/", "/a/b", true},
      {"../../x", "../../x", false},
      {"a/../../x", "../x", false},
      {".", ".", false},
      {"./", ".", false},
      {"a/..", ".", false},
      {"/a/b/../../..", "/", true},
      {"...", "...", false},
      {"a/.b/..c", "a/.b/..c", false},
      {"\xE2\x80\x83/tmp/x\xE3\x80\x80", "/tmp/x", true},  // em space, ideographic space
      // An invalid byte is no white space and stops the trim.
      {"\xFF /a", "\xFF /a", false},
      {"/a \xE3\x80", "/a \xE3\x80", true},
  };
  for (const auto& c : cases) {
    auto [got, absolute] = Clean(c.in);
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(absolute, c.absolute) << testing::PrintToString(c.in);
  }
}

TEST(Relative, Table) {
  struct Case {
    std::string_view os, root, path;
    bool ok;
    std::string rest;
  };
  const Case cases[] = {
      {"windows", "C:/Work/Docs", "c:/work/docs/Report/x.txt", true, "Report/x.txt"},
      {"darwin", "C:/Work/Docs", "c:/work/docs/Report/x.txt", true, "Report/x.txt"},
      {"linux", "C:/Work/Docs", "c:/work/docs/Report/x.txt", false, ""},
      {"", "C:/Work/Docs", "C:/Work/Docs/Report/x.txt", true, "Report/x.txt"},
      {"windows", "C:", "c:/Work/docs", true, "Work/docs"},
      {"windows", "C:/a", "C:/a", true, ""},
      {"darwin", "/a/b", "/a/b", true, ""},
      {"linux", "/", "/", true, ""},
      {"linux", "/", "/etc/passwd", true, "etc/passwd"},
      {"windows", "/a", "C:/a", false, ""},
      {"windows", "C:/a", "/a", false, ""},
      {"windows", "C:/Work/Doc", "C:/Work/Docs", false, ""},  // segments, not text prefixes
      {"windows", "C:/Work/Docs", "C:/Work", false, ""},
      {"linux", "/home/u/work", "/home/u/Work/file", false, ""},
      {"linux", "/a//b/", "/a/b//c/", true, "c"},
      // Case folding orbits: K, k and the Kelvin sign; s, S and the long s.
      {"windows", "/\xE2\x84\xAA" "ey", "/key", true, ""},
      {"windows", "/\xC5\xBF" "ite", "/SITE", true, ""},
      {"windows", "/\xCE\xA3", "/\xCF\x82", true, ""},  // capital sigma and final sigma
      {"windows", "/\xC3\x84rger", "/\xC3\xA4RGER", true, ""},
      {"windows", "/i", "/\xC4\xB0", false, ""},    // dotted capital I folds only in full/Turkic
      {"windows", "/ss", "/\xC3\x9F", false, ""},   // sharp s: full folding only
      {"windows", "/\xFF", "/\xFE", false, ""},     // distinct invalid bytes
      {"windows", "/\xFF" "a", "/\xFF" "A", true, ""},
      // Normalisation only under darwin.
      {"darwin", "/caf\xC3\xAB", "/CAFE\xCC\x88", true, ""},
      {"darwin", "/CAF\xC3\x8B/x", "/cafe\xCC\x88/x/y", true, "y"},
      {"windows", "/caf\xC3\xAB", "/cafe\xCC\x88", false, ""},
      {"linux", "/caf\xC3\xAB", "/cafe\xCC\x88", false, ""},
  };
  for (const auto& c : cases) {
    auto [rest, ok] = Relative(c.os, c.root, c.path);
    EXPECT_EQ(ok, c.ok) << c.os << " " << c.root << " " << c.path;
    EXPECT_EQ(rest, c.rest) << c.os << " " << c.root << " " << c.path;
  }
}

TEST(Relative, RootOfItselfUnderEveryName) {
  for (std::string_view os : {"windows", "darwin", "linux", ""}) {
    for (std::string_view p : {"/", "C:", "C:/Work/Docs", "/home/u/\xC3\xA9t\xC3\xA9", "rel/x"}) {
      auto [rest, ok] = Relative(os, p, p);
      EXPECT_TRUE(ok) << os << " " << p;
      EXPECT_EQ(rest, "") << os << " " << p;
    }
  }
}

// The node matches shared folders with the host's rule: on this case-
// sensitive file system a folder shared as /home/u/Work must not take in
// /home/u/work, which is another folder.
TEST(Relative, HostRuleKeepsCaseDistinctFolders) {
  EXPECT_EQ(platform::PlatformName(), "linux");
  EXPECT_FALSE(Relative(platform::PlatformName(), "/home/u/Work", "/home/u/work/a.txt").second);
  auto [rest, ok] = Relative(platform::PlatformName(), "/home/u/Work", "/home/u/Work/a.txt");
  EXPECT_TRUE(ok);
  EXPECT_EQ(rest, "a.txt");
}

TEST(SameName, Modes) {
  EXPECT_TRUE(sameName("windows", "README.md", "readme.MD"));
  EXPECT_FALSE(sameName("windows", "readme", "readme.md"));
  EXPECT_FALSE(sameName("windows", "a", "\xC3\xA1"));
  EXPECT_TRUE(sameName("darwin", "\xC3\x85ngstr\xC3\xB6m", "a\xCC\x8ANGSTRO\xCC\x88M"));
  EXPECT_FALSE(sameName("linux", "A", "a"));
  EXPECT_TRUE(sameName("linux", "\xFF", "\xFF"));
  // An ill-formed segment under darwin is compared without normalising.
  EXPECT_TRUE(sameName("darwin", "\xFF" "A", "\xFF" "a"));
}

}  // namespace
}  // namespace tessary::computerspec
