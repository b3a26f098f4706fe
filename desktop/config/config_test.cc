// The built-in configuration: identity, the window record, settings, the
// embedded page and icon, the deployment settings, the update key form, and
// the permission tables resolved through the real authority.
#include "desktop/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "backend/pkg/context/context.h"
#include "backend/platform/process.h"
#include "backend/platform/root_testing.h"
#include "desktop/config/permissions.h"
#include "desktop/framework/core/url.h"

namespace tessary::desktop::config {
namespace {

using framework::CommandRef;
using framework::Json;

Deployment TestDeployment(bool development = false) {
  return Deployment{.site_origin = "https://site.example",
                    .update_endpoint = "https://updates.example/desktop/latest.json",
                    .update_pubkey = std::string(152, 'A'),
                    .development = development};
}

TEST(ConfigTest, IdentityWindowAndSettings) {
  const auto c = BuildContext(TestDeployment());
  EXPECT_EQ(c.identity.product_name, "Tessary");
  EXPECT_EQ(c.identity.version, "1.0.5");
  EXPECT_EQ(c.identity.identifier, "com.tessary.tessary");

  ASSERT_EQ(c.windows.size(), 1u);
  const auto* main = c.FindWindow("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->title, "Tessary");
  EXPECT_EQ(main->url.kind, framework::WindowUrl::Kind::kExternal);
  EXPECT_EQ(main->url.value, "https://site.example/app");
  auto site = framework::ParseUrl(main->url.value);
  ASSERT_TRUE(site);
  EXPECT_EQ(framework::SerializeOrigin(*site), "https://site.example");
  EXPECT_EQ(site->PathText(), "/app");
  EXPECT_EQ(main->width, 1280);
  EXPECT_EQ(main->height, 840);
  EXPECT_EQ(main->min_width, 768);
  EXPECT_EQ(main->min_height, 560);
  EXPECT_FALSE(main->max_width);
  EXPECT_FALSE(main->x);
  EXPECT_FALSE(main->create);
  EXPECT_FALSE(main->drag_drop);
  EXPECT_TRUE(main->decorations);
  EXPECT_EQ(main->title_bar_style, "overlay");
  EXPECT_TRUE(main->hidden_title);
  EXPECT_EQ(main->traffic_light_position, std::pair(20.0, 20.0));
  EXPECT_TRUE(main->resizable && main->visible && main->focus && !main->fullscreen && !main->maximized);

  EXPECT_EQ(c.build.frontend_folder, "./local");
  EXPECT_EQ(c.bundle.external_binaries, (std::vector<std::string>{"binaries/tessary-node", "binaries/tqx"}));
  EXPECT_EQ(c.bundle.icons.front(), "icons/icon.png");
  EXPECT_EQ(c.package.name, "Tessary");
  EXPECT_EQ(c.package.version.Text(), "1.0.5");
  EXPECT_EQ(c.package.authors, "Lorvane Tessary");
  EXPECT_EQ(framework::ToJsonText(c.plugins),
            R"({"deep-link":{"desktop":{"schemes":["tessary"]}},"updater":{"endpoints":["https://updates.example/desktop/latest.json"],"pubkey":")" +
                std::string(152, 'A') + R"("}})");
}

TEST(ConfigTest, OfflinePageIsEmbeddedCompressedAndServedWhole) {
  const auto c = BuildContext(TestDeployment());
  ASSERT_EQ(c.assets.assets().size(), 1u);
  const auto* asset = c.assets.Find("/offline.html");
  ASSERT_NE(asset, nullptr);
  std::ifstream in(std::string(TESSARY_CONFIG_SOURCE_DIR) + "/local/offline.html", std::ios::binary);
  const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(source.empty());
  EXPECT_EQ(asset->plain_size, source.size());
  EXPECT_LT(asset->brotli.size(), source.size());
  for (const char* path : {"offline.html", "/offline.html"}) {
    auto page = c.assets.Load(path);
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(*page, source);
  }
  for (const char* path : {"index.html", "/offline.html/", "offline.htm", "/OFFLINE.html", ""})
    EXPECT_FALSE(c.assets.Load(path)) << path;
}

TEST(ConfigTest, DefaultIconIsRgbaPixels) {
  const auto c = BuildContext(TestDeployment());
  ASSERT_TRUE(c.default_icon);
  EXPECT_EQ(c.default_icon->width, 32u);
  EXPECT_EQ(c.default_icon->height, 32u);
  ASSERT_EQ(c.default_icon->rgba.size(), 32u * 32 * 4);
  // The rounded corner is transparent; the middle is opaque.
  EXPECT_EQ(c.default_icon->rgba[3], 0);
  EXPECT_EQ(c.default_icon->rgba[(16 * 32 + 4) * 4 + 3], 255);
}

TEST(ConfigTest, DevelopmentBuildsTakeLoopbackOriginsFromTheEnvironment) {
  struct Case {
    bool development;
    const char* site;      // environment value, nullptr: unset
    const char* endpoint;
    const char* want_site;
    const char* want_endpoint;
  } cases[] = {
      {false, "http://127.0.0.1:7000", "http://127.0.0.1:7000/desktop/latest.json", "https://site.example",
       "https://updates.example/desktop/latest.json"},
      {true, nullptr, nullptr, "https://site.example", "https://updates.example/desktop/latest.json"},
      {true, "http://127.0.0.1:7000", "http://127.0.0.1:7000/desktop/latest.json", "http://127.0.0.1:7000",
       "http://127.0.0.1:7000/desktop/latest.json"},
      {true, "http://LOCALHOST:7000/app/", nullptr, "http://localhost:7000", "https://updates.example/desktop/latest.json"},
      {true, "http://[::1]:7000", nullptr, "http://[::1]:7000", "https://updates.example/desktop/latest.json"},
      {true, "https://staging.example:8443", nullptr, "https://staging.example:8443",
       "https://updates.example/desktop/latest.json"},
      {true, "http://staging.example", "http://updates.staging.example/desktop/latest.json", "https://site.example",
       "https://updates.example/desktop/latest.json"},
      {true, "file:///tmp", "not a url", "https://site.example", "https://updates.example/desktop/latest.json"},
  };
  for (const auto& c : cases) {
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      const char* v = name == kSiteOriginVariable ? c.site : name == kUpdateEndpointVariable ? c.endpoint : nullptr;
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    };
    auto d = ResolveDeployment(TestDeployment(c.development), env);
    EXPECT_EQ(d.site_origin, c.want_site) << (c.site ? c.site : "unset");
    EXPECT_EQ(d.update_endpoint, c.want_endpoint) << (c.endpoint ? c.endpoint : "unset");
  }
  // The window follows the origin in use.
  auto d = ResolveDeployment(TestDeployment(true), [](std::string_view n) -> std::optional<std::string> {
    if (n == kSiteOriginVariable) return "http://127.0.0.1:7000";
    return std::nullopt;
  });
  EXPECT_EQ(BuildContext(d).FindWindow("main")->url.value, "http://127.0.0.1:7000/app");
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < bytes.size() ? kAlphabet[v >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

TEST(ConfigTest, UpdateKeyTextHasTheFormOfAMinisignPublicKey) {
  platform::testing::TempTree tree;
  const std::filesystem::path dir = tree.Path();
  // minisign writes the key id without leading zeros: a pair whose id has
  // them is made again, so the file has its full 113 bytes.
  std::string file;
  for (int attempt = 0; attempt < 32 && file.size() != 113; ++attempt) {
    auto spawned = platform::Spawn(platform::SpawnOptions{
        .argv = {"/usr/bin/minisign", "-G", "-W", "-f", "-p", (dir / "k.pub").string(), "-s", (dir / "k.sec").string()},
        .env = {"PATH=/usr/bin:/bin"}});
    ASSERT_TRUE(spawned) << spawned.error().Text();
    auto status = spawned->Wait(Context::Background());
    ASSERT_TRUE(status && status->code == 0);
    std::ifstream in(dir / "k.pub", std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_EQ(file.size(), 113u);
  const size_t newline = file.find('\n');
  ASSERT_EQ(newline, 55u);

  // minisign's own file, and the same key with a comment one longer, as
  // other minisign writers make it: both are 152 characters of base64.
  std::string colon = file;
  colon.insert(38, ":");
  for (const auto& f : {file, colon}) {
    const std::string key = Base64(f);
    EXPECT_EQ(key.size(), kUpdateKeyTextSize);
    EXPECT_TRUE(CheckUpdateKey(key)) << CheckUpdateKey(key).error().Text();
  }

  const std::string key = Base64(colon);
  std::string crlf = colon;
  crlf.replace(55, 1, "\r\n").pop_back();
  std::string not_ed = colon;
  not_ed.replace(57, 2, "RX");
  const std::string bad[] = {
      key.substr(0, 151),
      key + "A",
      std::string(152, '!'),
      Base64(crlf),
      Base64(not_ed),
      Base64(std::string(114, 'x')),
      Base64(std::string(colon).replace(0, 9, "trusted  ")),
  };
  for (const auto& b : bad) EXPECT_FALSE(CheckUpdateKey(b)) << b;
  // The key this tree was configured with, when it has one.
  const auto built_in = BuiltInDeployment().update_pubkey;
  if (!built_in.empty()) {
    EXPECT_TRUE(CheckUpdateKey(built_in));
  }
}

TEST(PermissionsTest, ManifestsFollowTheNamingRule) {
  const auto manifests = PermissionManifests();
  ASSERT_EQ(manifests.size(), 18u);
  framework::Authority acl(manifests);
  const auto* app = acl.FindManifest(framework::kAppManifestKey);
  ASSERT_NE(app, nullptr);
  EXPECT_FALSE(app->default_set);
  EXPECT_EQ(app->permissions.size(), 66u);
  EXPECT_TRUE(std::is_sorted(app->permissions.begin(), app->permissions.end(),
                             [](const auto& a, const auto& b) { return a.identifier < b.identifier; }));
  for (auto command : kPageCommands) {
    auto allow = acl.Resolve(framework::AllowIdentifier(command));
    ASSERT_TRUE(allow) << command;
    EXPECT_EQ(allow->allow, (std::vector<CommandRef>{{std::string(framework::kAppManifestKey), std::string(command)}}));
    EXPECT_TRUE(allow->deny.empty());
    auto deny = acl.Resolve(framework::DenyIdentifier(command));
    ASSERT_TRUE(deny) << command;
    EXPECT_TRUE(deny->allow.empty());
    EXPECT_EQ(deny->deny.size(), 1u);
  }
  for (const auto& m : manifests) {
    if (m.key == framework::kAppManifestKey) continue;
    EXPECT_TRUE(m.default_set) << m.key;
    EXPECT_TRUE(m.sets.empty()) << m.key;
  }
  // The two exceptions of the rule.
  for (const char* p : {"dialog:allow-ask", "dialog:allow-confirm"})
    EXPECT_EQ(acl.Resolve(p)->allow, (std::vector<CommandRef>{{"dialog", "message"}})) << p;
  for (const char* p : {"dialog:deny-ask", "dialog:deny-confirm"})
    EXPECT_EQ(acl.Resolve(p)->deny, (std::vector<CommandRef>{{"dialog", "message"}})) << p;
  auto urls = acl.Resolve("opener:allow-default-urls");
  ASSERT_TRUE(urls);
  EXPECT_TRUE(urls->allow.empty() && urls->deny.empty());
  const auto* opener = acl.FindManifest("opener");
  auto it = std::find_if(opener->permissions.begin(), opener->permissions.end(),
                         [](const auto& p) { return p.identifier == "allow-default-urls"; });
  ASSERT_NE(it, opener->permissions.end());
  EXPECT_EQ(framework::ToJsonText(Json(it->allowed_scope)),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_EQ(acl.Resolve("notification:default")->allow.size(), 17u);
  EXPECT_TRUE(acl.Resolve("core:default"));
}

TEST(PermissionsTest, TheSiteCapabilityAdmitsTheSitesPagesOnly) {
  framework::Authority acl(PermissionManifests());
  const auto ref = [](const char* name) { return *framework::ParseCommandName(name); };
  EXPECT_FALSE(acl.Admits(ref("computer_read_file"), "main", "https://site.example/app"));

  const auto site = SiteCapability("https://site.example");
  EXPECT_EQ(site.identifier, "site");
  EXPECT_EQ(site.permissions.size(), 43u);
  EXPECT_EQ(site.permissions.front(), "allow-computer-status");
  EXPECT_EQ(site.permissions.back(), "notification:default");
  ASSERT_TRUE(acl.AddCapability(site));

  for (auto command : kPageCommands)
    EXPECT_TRUE(acl.Admits(ref(std::string(command).c_str()), "main", "https://site.example/app/x")) << command;
  for (const char* command :
       {"plugin:webview|set_webview_zoom", "plugin:event|listen", "plugin:event|unlisten", "plugin:window|start_dragging",
        "plugin:window|internal_toggle_maximize", "plugin:window|minimize", "plugin:window|toggle_maximize",
        "plugin:window|close", "plugin:window|destroy", "plugin:notification|notify",
        "plugin:notification|permission_state", "plugin:notification|create_channel"})
    EXPECT_TRUE(acl.Admits(ref(command), "main", "https://site.example/app")) << command;
  for (const char* command : {"plugin:dialog|open", "plugin:dialog|message", "plugin:opener|open_url",
                              "plugin:event|emit", "plugin:updater|check", "plugin:log|log", "plugin:deep-link|register",
                              "plugin:window-state|save_window_state", "plugin:resources|close", "Desktop_info"})
    EXPECT_FALSE(acl.Admits(ref(command), "main", "https://site.example/app")) << command;

  EXPECT_TRUE(acl.Admits(ref("desktop_connect"), "main",
                         "tessary-asset://localhost/offline.html?site=https%3A%2F%2Fsite.example&chrome=linux"));
  for (const char* url : {"https://other.example/app", "https://site.example:8443/app", "http://site.example/app",
                          "file:///tmp/app"})
    EXPECT_FALSE(acl.Admits(ref("computer_read_file"), "main", url)) << url;
  EXPECT_FALSE(acl.Admits(ref("computer_read_file"), "other", "https://site.example/app"));
}

}  // namespace
}  // namespace tessary::desktop::config
