// The proxy rules as one table over the two sources, and the proxy line.
#include "desktop/supervisor/proxy.h"

#include <gtest/gtest.h>

#include "desktop/platform/env_testing.h"

namespace tessary::desktop::supervisor {
namespace {

using platform::EnvironmentProxySettings;
using platform::InternetProxySettings;

struct Case {
  const char* name;
  const char* url;
  EnvironmentProxySettings env;
  std::optional<InternetProxySettings> internet;
  const char* want;
};

InternetProxySettings Enabled(std::optional<std::string> server, std::optional<std::string> bypass = std::nullopt) {
  return {.proxy_enable = 1, .proxy_server = std::move(server), .proxy_override = std::move(bypass)};
}

constexpr const char* kSite = "https://app.tessary.example";

TEST(SystemProxy, Rules) {
  const Case cases[] = {
      {"nothing anywhere", kSite, {}, std::nullopt, ""},
      {"https setting", kSite, {.https = "http://proxy.example:3128"}, std::nullopt, "http://proxy.example:3128/"},
      {"http setting is not for https", kSite, {.http = "http://proxy.example:3128"}, std::nullopt, ""},
      {"http setting for http", "http://127.0.0.1:8080", {.http = "proxy.example:3128"}, std::nullopt,
       "http://proxy.example:3128/"},
      {"all setting as the fallback", kSite, {.all = "socks5://proxy.example:1080"}, std::nullopt,
       "socks5://proxy.example:1080/"},
      {"an empty https setting falls to all", kSite, {.all = "http://all.example:1", .https = ""}, std::nullopt,
       "http://all.example:1/"},
      {"an unusable https setting falls to all", kSite, {.all = "http://all.example:1", .https = "ftp://x:21"},
       std::nullopt, "http://all.example:1/"},
      {"another scheme as the only setting", kSite, {.all = "ftp://proxy.example:21"}, std::nullopt, ""},
      {"user and password left out, path made /", kSite,
       {.https = "socks5h://user:secret@proxy.example:1080/some/path?q=1"}, std::nullopt,
       "socks5h://proxy.example:1080/"},
      {"host and port exactly as written", kSite, {.https = "HTTPS://Proxy.Example:08080"}, std::nullopt,
       "https://Proxy.Example:08080/"},
      {"an address as the proxy host", kSite, {.https = "[::1]:3128"}, std::nullopt, "http://[::1]:3128/"},
      {"no port", kSite, {.https = "http://proxy.example"}, std::nullopt, "http://proxy.example/"},
      {"a port out of range", kSite, {.https = "proxy.example:99999"}, std::nullopt, ""},
      {"no host", kSite, {.https = "http://:3128"}, std::nullopt, ""},
      {"not a URI", kSite, {.https = "http://proxy example:1"}, std::nullopt, ""},
      {"a URL that cannot be read", "not a url", {.https = "http://proxy.example:1"}, std::nullopt, ""},
      {"a URL of another scheme", "wss://app.tessary.example", {.all = "http://proxy.example:1"}, std::nullopt, ""},
      {"CGI guard", kSite,
       {.all = "http://a:1", .http = "http://h:1", .https = "http://s:1", .request_method = true},
       Enabled("corp:8080"), ""},

      {"Internet settings off", kSite, {}, InternetProxySettings{.proxy_enable = 0, .proxy_server = "corp:8080"}, ""},
      {"Internet settings without a scheme", kSite, {}, Enabled("corp.example:8080"), "http://corp.example:8080/"},
      {"the environment before the Internet settings", kSite, {.https = "http://env.example:1"},
       Enabled("corp.example:8080"), "http://env.example:1/"},
      {"the Internet settings before the all setting", kSite, {.all = "http://all.example:1"},
       Enabled("corp.example:8080"), "http://corp.example:8080/"},
      {"the Internet bypass list, rewritten", kSite, {}, Enabled("corp.example:8080", " *.tessary.example ; other"),
       ""},
      {"the local entry of the Internet bypass list is just a name", "http://localhost:8080", {},
       Enabled("corp.example:8080", "<local>"), "http://corp.example:8080/"},
      {"the environment's bypass list before the Internet one", kSite, {.no_proxy = "other.example"},
       Enabled("corp.example:8080", "*.tessary.example"), "http://corp.example:8080/"},

      {"bypass: the host itself", kSite, {.https = "http://p:1", .no_proxy = "app.tessary.example"}, std::nullopt,
       ""},
      {"bypass: the parent with a dot", kSite, {.https = "http://p:1", .no_proxy = "x, .tessary.example"},
       std::nullopt, ""},
      {"bypass: the parent without a dot", kSite, {.https = "http://p:1", .no_proxy = "tessary.example"},
       std::nullopt, ""},
      {"bypass: a dot and the host", kSite, {.https = "http://p:1", .no_proxy = ".app.tessary.example"},
       std::nullopt, ""},
      {"bypass: everything", kSite, {.https = "http://p:1", .no_proxy = "*"}, std::nullopt, ""},
      {"bypass: case is ignored", kSite, {.https = "http://p:1", .no_proxy = "APP.Tessary.EXAMPLE"}, std::nullopt,
       ""},
      {"bypass: a suffix that is not a domain", kSite, {.https = "http://p:1", .no_proxy = "ary.example"},
       std::nullopt, "http://p:1/"},
      {"bypass: another name", kSite, {.https = "http://p:1", .no_proxy = "tessary.example.org"}, std::nullopt,
       "http://p:1/"},
      {"bypass: a network", "http://127.0.0.1:8080", {.http = "http://p:1", .no_proxy = "10.0.0.0/8, 127.0.0.0/8"},
       std::nullopt, ""},
      {"bypass: another address", "http://10.0.0.2", {.http = "http://p:1", .no_proxy = "10.0.0.1"}, std::nullopt,
       "http://p:1/"},
      {"bypass: an IPv6 address", "http://[::1]:8080", {.http = "http://p:1", .no_proxy = "::1"}, std::nullopt, ""},
      {"bypass: an IPv6 network", "http://[fd00::5]", {.http = "http://p:1", .no_proxy = "fd00::/8"}, std::nullopt,
       ""},
      {"bypass: names never match an address", "http://127.0.0.1", {.http = "http://p:1", .no_proxy = "*"},
       std::nullopt, "http://p:1/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(proxy_for_url_from(c.url, c.env, c.internet), c.want) << c.name;
}

TEST(SystemProxy, FromThisProcessEnvironment) {
  platform::testing::ScopedEnv cgi("REQUEST_METHOD", std::nullopt);
  platform::testing::ScopedEnv upper("HTTPS_PROXY", "http://upper.example:3128");
  platform::testing::ScopedEnv lower("https_proxy", "http://lower.example:3128");
  platform::testing::ScopedEnv bypass("NO_PROXY", std::nullopt);
  platform::testing::ScopedEnv bypass_lower("no_proxy", std::nullopt);
  EXPECT_EQ(system_proxy_for_url(kSite), "http://upper.example:3128/");
  {
    platform::testing::ScopedEnv off("NO_PROXY", "tessary.example");
    EXPECT_EQ(system_proxy_for_url(kSite), "");
  }
}

TEST(SystemProxy, ProxyLine) {
  EXPECT_EQ(proxy_message(""), "{\"method\":\"proxy\",\"params\":{\"proxy\":\"\"}}\n");
  EXPECT_EQ(proxy_message("socks5://p.example:1080/"),
            "{\"method\":\"proxy\",\"params\":{\"proxy\":\"socks5://p.example:1080/\"}}\n");
}

}  // namespace
}  // namespace tessary::desktop::supervisor
