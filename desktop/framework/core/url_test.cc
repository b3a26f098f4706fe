// The URL module against the cases the shell meets: origins of site pages
// (ports, case of hosts), resolution of site paths and of the offline page,
// deep links of the program's own scheme (kept as written), `?#` endings,
// backslashes in special schemes, host forms, and form encoding.
#include "desktop/framework/core/url.h"

#include <gtest/gtest.h>

namespace tessary::desktop::framework {
namespace {

struct HrefCase {
  const char* input;
  const char* base;  // nullptr: none
  const char* href;  // nullptr: the parse fails
};

TEST(UrlTest, ParsesAndSerializesAsBrowsersDo) {
  const HrefCase cases[] = {
      // Case of schemes and hosts, default ports.
      {"HTTPS://Site.EXAMPLE/app", nullptr, "https://site.example/app"},
      {"https://site.example:443/app", nullptr, "https://site.example/app"},
      {"https://site.example:0443/app", nullptr, "https://site.example/app"},
      {"http://site.example:80", nullptr, "http://site.example/"},
      {"https://site.example:8443", nullptr, "https://site.example:8443/"},
      {"http://127.0.0.1:8080/app", nullptr, "http://127.0.0.1:8080/app"},
      // "?" and "#" with nothing after them stay.
      {"https://site.example/app?#", nullptr, "https://site.example/app?#"},
      {"https://site.example/app#", nullptr, "https://site.example/app#"},
      // Backslashes separate in special schemes only.
      {"https:\\\\site.example\\app\\x", nullptr, "https://site.example/app/x"},
      {"https:site.example/app", nullptr, "https://site.example/app"},
      {"https:///site.example/app", nullptr, "https://site.example/app"},
      {"tessary://app\\x", nullptr, nullptr},
      {"tessary:/\\app", nullptr, "tessary:/\\app"},
      // Tabs and newlines vanish; surrounding controls and spaces are cut.
      {"  ht\ttps://site.exa\nmple/a\rpp \x01", nullptr, "https://site.example/app"},
      // Percent-encoding per component.
      {"https://site.example/a b?c d'#e f", nullptr, "https://site.example/a%20b?c%20d%27#e%20f"},
      {"tessary://app/a b?c d'", nullptr, "tessary://app/a%20b?c%20d'"},
      {"https://site.example/\xC3\xA9", nullptr, "https://site.example/%C3%A9"},
      {"https://site.example/\xFF", nullptr, "https://site.example/%EF%BF%BD"},
      // Dot segments.
      {"https://site.example/a/./b/../c", nullptr, "https://site.example/a/c"},
      {"https://site.example/a/%2e%2E/c", nullptr, "https://site.example/c"},
      {"https://site.example/a/..", nullptr, "https://site.example/"},
      // Host forms.
      {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
      {"http://2130706433/", nullptr, "http://127.0.0.1/"},
      {"http://0177.0.0.1/", nullptr, "http://127.0.0.1/"},
      {"http://256.256.256.256/", nullptr, nullptr},
      {"http://1.2.3.4.5/", nullptr, nullptr},
      {"http://[0:0:0:0:0:0:0:1]:8080/", nullptr, "http://[::1]:8080/"},
      {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/"},
      {"http://[::ffff:1.2.3.4]/", nullptr, "http://[::ffff:102:304]/"},
      {"http://[::1/", nullptr, nullptr},
      {"https://B\xC3\x9C" "CHER.example/", nullptr, "https://xn--bcher-kva.example/"},
      {"https://si%74e.example/", nullptr, "https://site.example/"},
      {"http://exa mple.com/", nullptr, nullptr},
      {"http://exa%25mple.com/", nullptr, nullptr},
      // Failures.
      {"https://", nullptr, nullptr},
      {"https://site.example:99999/", nullptr, nullptr},
      {"https://site.example:8x/", nullptr, nullptr},
      {"http://a:b@/", nullptr, nullptr},
      {"app/x", nullptr, nullptr},
      {"", nullptr, nullptr},
      // User info.
      {"https://user:pa ss@site.example/", nullptr, "https://user:pa%20ss@site.example/"},
      {"https://a@b@site.example/", nullptr, "https://a%40b@site.example/"},
      // Opaque paths and other schemes.
      {"mailto:someone@example.com", nullptr, "mailto:someone@example.com"},
      {"tessary://App/Chat/42/", nullptr, "tessary://App/Chat/42/"},
      {"tessary://user:pw@app:99/x?q#f", nullptr, "tessary://user:pw@app:99/x?q#f"},
      {"tessary:app", nullptr, "tessary:app"},
      {"file:///tmp/x", nullptr, "file:///tmp/x"},
      {"file://localhost/tmp/x", nullptr, "file:///tmp/x"},
      {"file:///C|/x", nullptr, "file:///C:/x"},
      // Resolution against a base.
      {"/app/chat/42", "https://site.example/app", "https://site.example/app/chat/42"},
      {"/login?next=%2F#top", "https://site.example:8443/app", "https://site.example:8443/login?next=%2F#top"},
      {"offline.html", "tessary-asset://localhost/", "tessary-asset://localhost/offline.html"},
      {"../x", "https://site.example/a/b/c", "https://site.example/a/x"},
      {"?q", "https://site.example/a/b", "https://site.example/a/b?q"},
      {"#f", "https://site.example/a?q", "https://site.example/a?q#f"},
      {"//other.example/y", "https://site.example/a", "https://other.example/y"},
      {"https:x", "https://site.example/a/b", "https://site.example/a/x"},
      {"\\x", "https://site.example/a/b", "https://site.example/x"},
      {"http://other.example/", "https://site.example/a", "http://other.example/"},
      {"#f", "mailto:x", "mailto:x#f"},
      {"y", "mailto:x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "input " << c.input << (c.base ? std::string(" base ") + c.base : ""));
    std::optional<Url> base;
    if (c.base) {
      auto b = ParseUrl(c.base);
      ASSERT_TRUE(b) << b.error().Text();
      base = *b;
    }
    auto u = ParseUrl(c.input, base ? &*base : nullptr);
    if (c.href == nullptr) {
      ASSERT_FALSE(u) << Serialize(*u);
      EXPECT_TRUE(u.error().Text().starts_with("invalid URL")) << u.error().Text();
      continue;
    }
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(Serialize(*u), c.href);
    // The serialisation parses back to itself.
    auto again = ParseUrl(Serialize(*u));
    ASSERT_TRUE(again);
    EXPECT_EQ(Serialize(*again), c.href);
  }
}

TEST(UrlTest, DeepLinksKeepTheirHostAsWrittenAndSplitTheirParts) {
  auto u = ParseUrl("tessary://user:pw@App:99/chat/42/?code=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "tessary");
  EXPECT_EQ(u->host, "App");
  EXPECT_EQ(u->port, 99);
  EXPECT_EQ(u->username, "user");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->PathText(), "/chat/42/");
  EXPECT_EQ(u->query, "code=1");
  EXPECT_EQ(u->fragment, "frag");

  auto bare = ParseUrl("tessary://login");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->PathText(), "");
  EXPECT_FALSE(bare->query);
  EXPECT_FALSE(bare->fragment);

  auto empty = ParseUrl("tessary://app/?#");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->query, "");
  EXPECT_EQ(empty->fragment, "");

  auto opaque = ParseUrl("tessary:invite");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->host);
  EXPECT_TRUE(opaque->has_opaque_path);
}

TEST(UrlTest, OriginsSerializeWithoutDefaultPortsAndCompare) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"https://Site.Example/app", "https://site.example"},
      {"https://site.example:443/app?x#y", "https://site.example"},
      {"https://site.example:8443/", "https://site.example:8443"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"http://[::1]:3000/app", "http://[::1]:3000"},
      {"wss://site.example/ws", "wss://site.example"},
      {"tessary-asset://localhost/offline.html", "null"},
      {"file:///tmp/x", "null"},
      {"mailto:x@example.com", "null"},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(SerializeOrigin(*u), c.origin) << c.url;
  }

  auto same = [](const char* a, const char* b) { return SameOrigin(*ParseUrl(a), *ParseUrl(b)); };
  EXPECT_TRUE(same("https://site.example/app", "https://SITE.example:443/other?q"));
  EXPECT_FALSE(same("https://site.example/", "http://site.example/"));
  EXPECT_FALSE(same("https://site.example/", "https://site.example:8443/"));
  EXPECT_FALSE(same("https://site.example/", "https://sub.site.example/"));
  // Opaque origins are never the same, not even as themselves.
  EXPECT_FALSE(same("tessary-asset://localhost/a", "tessary-asset://localhost/a"));
}

TEST(UrlTest, FormEncodingEncodesAllButLettersDigitsAndFourMarks) {
  EXPECT_EQ(FormUrlEncode({{"site", "https://site.example:8443"}, {"chrome", "linux"}}),
            "site=https%3A%2F%2Fsite.example%3A8443&chrome=linux");
  EXPECT_EQ(FormUrlEncode({{"a b", "*-._~!'()+&="}}), "a+b=*-._%7E%21%27%28%29%2B%26%3D");
  EXPECT_EQ(FormUrlEncode({{"k", "\xC3\xA9"}}), "k=%C3%A9");
  EXPECT_EQ(FormUrlEncode({}), "");
}

}  // namespace
}  // namespace tessary::desktop::framework
