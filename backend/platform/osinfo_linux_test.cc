// The OS description's parts and the per-user folders from the environment.
#include "backend/platform/osinfo.h"
#include "backend/testsupport/scoped_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tessary::platform {
namespace {

TEST(OSRelease, PrettyName) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Single quoted \\n'\n", "Single quoted \\n"},
      {"PRETTY_NAME=\"Esc \\\"q\\\" \\$x \\\\ \\n\"", "Esc \"q\" $x \\ \\n"},
      {"PRETTY_NAME=Bare\\ word\r\n", "Bare word"},
      {"# PRETTY_NAME=\"comment\"\nXPRETTY_NAME=no\n", ""},
      {"PRETTY_NAME=\"first\"\nPRETTY_NAME=\"second\"\n", "second"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PrettyNameFromOSRelease(c.text), c.want) << c.text;
  EXPECT_EQ(DescribeOS("Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64"),
            "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)");
  EXPECT_EQ(DescribeOS("", "6.1"), "Linux (kernel 6.1)");
  EXPECT_EQ(DescribeOS("", ""), "Linux");
  EXPECT_NE(OSVersion().find("(kernel "), std::string::npos);
}

using testsupport::ScopedEnv;

TEST(UserFolders, XdgThenHome) {
  ScopedEnv home("HOME"), config("XDG_CONFIG_HOME"), cache("XDG_CACHE_HOME");
  home.Set("/h");
  config.Set(std::nullopt);
  cache.Set("");
  EXPECT_EQ(UserConfigDir().value(), "/h/.config");
  EXPECT_EQ(UserCacheDir().value(), "/h/.cache");
  EXPECT_EQ(UserHomeDir().value(), "/h");
  config.Set("/x/conf");
  cache.Set("relative/cache");  // relative values are ignored
  EXPECT_EQ(UserConfigDir().value(), "/x/conf");
  EXPECT_EQ(UserCacheDir().value(), "/h/.cache");
  home.Set("");
  EXPECT_EQ(UserConfigDir().value(), "/x/conf");
  auto c = UserCacheDir();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "neither $XDG_CACHE_HOME nor $HOME are defined");
  // Without $HOME the account's home folder is used.
  auto h = UserHomeDir();
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_FALSE(h->empty());
}

TEST(Host, NameAndArch) {
  EXPECT_FALSE(HostName().empty());
  EXPECT_EQ(Arch(), "amd64");
}

}  // namespace
}  // namespace tessary::platform
