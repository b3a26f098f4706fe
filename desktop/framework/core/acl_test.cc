// The permission authority: what a capability admits, for which windows and
// pages, and how names, sets and denies resolve.
#include "desktop/framework/core/acl.h"

#include <gtest/gtest.h>

namespace tessary::desktop::framework {
namespace {

std::vector<Manifest> Manifests() {
  std::vector<Manifest> m;
  m.push_back(CommandManifest(std::string(kAppManifestKey), {"desktop_info", "computer_read_file", "desktop_loaded"},
                              std::nullopt));
  m.push_back(CommandManifest("core:window", {"close", "minimize", "maximize"}, std::vector<std::string>{"minimize"}));
  m.push_back(CommandManifest("notification", {"notify", "cancel"}, std::vector<std::string>{"notify", "cancel"}));
  Manifest core{.key = "core"};
  core.default_set = PermissionSet{.identifier = "default", .permissions = {"core:window:default"}};
  m.push_back(std::move(core));
  return m;
}

Capability Site(std::vector<std::string> permissions) {
  return Capability{.identifier = "site",
                    .local = true,
                    .remote_urls = {"https://site.example/*"},
                    .windows = {"main"},
                    .permissions = std::move(permissions)};
}

CommandRef Ref(std::string_view invoked) { return *ParseCommandName(invoked); }

TEST(AclTest, NamesMapToTheirManifests) {
  EXPECT_EQ(Ref("desktop_info"), (CommandRef{std::string(kAppManifestKey), "desktop_info"}));
  EXPECT_EQ(Ref("plugin:window|internal_toggle_maximize"), (CommandRef{"core:window", "internal_toggle_maximize"}));
  EXPECT_EQ(Ref("plugin:event|listen"), (CommandRef{"core:event", "listen"}));
  EXPECT_EQ(Ref("plugin:notification|notify"), (CommandRef{"notification", "notify"}));
  EXPECT_EQ(Ref("plugin:opener|open_url"), (CommandRef{"opener", "open_url"}));
  for (const char* bad : {"plugin:window", "plugin:|close", "plugin:window|", "plugin:"})
    EXPECT_FALSE(ParseCommandName(bad)) << bad;
  EXPECT_EQ(AllowIdentifier("computer_read_file"), "allow-computer-read-file");
  EXPECT_EQ(DenyIdentifier("desktop_info"), "deny-desktop-info");
}

TEST(AclTest, NothingIsAdmittedBeforeACapability) {
  Authority acl(Manifests());
  EXPECT_FALSE(acl.Admits(Ref("desktop_info"), "main", "https://site.example/app"));
  EXPECT_FALSE(acl.Admits(Ref("plugin:window|minimize"), "main", "https://site.example/app"));
}

TEST(AclTest, ACapabilityCoversItsWindowsAndPages) {
  Authority acl(Manifests());
  ASSERT_TRUE(acl.AddCapability(Site({"allow-computer-read-file", "allow-desktop-info", "core:window:allow-close",
                                      "notification:default"})));
  struct Case {
    const char* command;
    const char* window;
    const char* url;
    bool admitted;
  } cases[] = {
      {"computer_read_file", "main", "https://site.example/app", true},
      {"computer_read_file", "main", "https://SITE.example:443/app/chat?x=1#y", true},
      {"computer_read_file", "main", "https://site.example", true},
      {"computer_read_file", "main", "tessary-asset://localhost/offline.html?site=x&chrome=linux", true},
      {"computer_read_file", "main", "https://site.example:8443/app", false},
      {"computer_read_file", "main", "http://site.example/app", false},
      {"computer_read_file", "main", "https://other.example/app", false},
      {"computer_read_file", "main", "https://site.example.other.example/app", false},
      {"computer_read_file", "main", "tessary-asset://elsewhere/offline.html", false},
      {"computer_read_file", "main", "not a url", false},
      {"computer_read_file", "other", "https://site.example/app", false},
      {"desktop_loaded", "main", "https://site.example/app", false},
      {"Desktop_info", "main", "https://site.example/app", false},
      {"plugin:window|close", "main", "https://site.example/app", true},
      {"plugin:window|minimize", "main", "https://site.example/app", false},
      {"plugin:notification|cancel", "main", "https://site.example/app", true},
      // A framework command is admitted only through its own manifest.
      {"plugin:event|close", "main", "https://site.example/app", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(acl.Admits(Ref(c.command), c.window, c.url), c.admitted) << c.command << " " << c.window << " " << c.url;
}

TEST(AclTest, SetsExpandAcrossManifestsAndDeniesWin) {
  Authority acl(Manifests());
  auto core = acl.Resolve("core:default");
  ASSERT_TRUE(core) << core.error().Text();
  ASSERT_EQ(core->allow.size(), 1u);
  EXPECT_EQ(core->allow[0], (CommandRef{"core:window", "minimize"}));

  ASSERT_TRUE(acl.AddCapability(Site({"core:default", "core:window:allow-maximize"})));
  ASSERT_TRUE(acl.AddCapability(Capability{.identifier = "guard",
                                           .remote_urls = {"https://site.example/*"},
                                           .windows = {"*"},
                                           .permissions = {"core:window:deny-maximize"}}));
  EXPECT_TRUE(acl.Admits(Ref("plugin:window|minimize"), "main", "https://site.example/app"));
  EXPECT_FALSE(acl.Admits(Ref("plugin:window|maximize"), "main", "https://site.example/app"));
}

TEST(AclTest, UnknownNamesFailAndGrantNothing) {
  Authority acl(Manifests());
  for (const char* bad : {"allow-desktop-fly", "core:window:allow-fly", "core:nothing:allow-close", "deny-nothing"}) {
    auto s = acl.AddCapability(Site({"allow-desktop-info", bad}));
    ASSERT_FALSE(s) << bad;
    EXPECT_NE(s.error().Text().find(bad), std::string::npos) << s.error().Text();
  }
  EXPECT_FALSE(acl.AddCapability(Capability{.identifier = "x", .remote_urls = {"site.example/*"}, .windows = {"main"}}));
  EXPECT_FALSE(acl.Admits(Ref("desktop_info"), "main", "https://site.example/app"));
}

}  // namespace
}  // namespace tessary::desktop::framework
