// The proxy sources: which variable each setting comes from.
#include "desktop/platform/proxy_sources.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "desktop/platform/env_testing.h"

namespace tessary::desktop::platform {
namespace {

TEST(EnvironmentProxySettings, UpperCaseFirstThenLowerCase) {
  using Env = std::map<std::string, std::string, std::less<>>;
  struct Case {
    const char* what;
    Env env;
    EnvironmentProxySettings want;
  };
  const std::string bad = "http://\xff\xfe:8080";
  const Case cases[] = {
      {"nothing set", {}, {}},
      {"upper case wins",
       {{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}},
       {.http = "http://upper:1"}},
      {"an empty upper case value still wins", {{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:2"}}, {.https = ""}},
      {"lower case alone", {{"all_proxy", "socks5://s:1080"}, {"no_proxy", "localhost,.corp"}},
       {.all = "socks5://s:1080", .no_proxy = "localhost,.corp"}},
      {"upper case that is not UTF-8 counts as not set", {{"NO_PROXY", bad}, {"no_proxy", "example.com"}},
       {.no_proxy = "example.com"}},
      {"neither is UTF-8", {{"ALL_PROXY", bad}, {"all_proxy", bad}}, {}},
      {"REQUEST_METHOD present, even empty", {{"REQUEST_METHOD", ""}}, {.request_method = true}},
      {"REQUEST_METHOD with any bytes", {{"REQUEST_METHOD", bad}, {"HTTP_PROXY", "p:3"}},
       {.http = "p:3", .request_method = true}},
      {"lower-case request_method is not it", {{"request_method", "GET"}}, {}},
  };
  for (const auto& c : cases) {
    auto got = EnvironmentProxySettingsFrom([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(EnvironmentProxySettings, ReadsTheProcessEnvironmentAfresh) {
  std::vector<std::unique_ptr<testing::ScopedEnv>> cleared;
  for (const char* n : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                        "no_proxy", "REQUEST_METHOD"})
    cleared.push_back(std::make_unique<testing::ScopedEnv>(n, std::nullopt));
  EXPECT_EQ(ReadEnvironmentProxySettings(), EnvironmentProxySettings{});
  testing::ScopedEnv https("https_proxy", "http://proxy.corp:3128");
  testing::ScopedEnv no_proxy("NO_PROXY", "");
  EXPECT_EQ(ReadEnvironmentProxySettings(),
            (EnvironmentProxySettings{.https = "http://proxy.corp:3128", .no_proxy = ""}));
}

TEST(InternetProxySettings, NoneOnLinux) { EXPECT_EQ(ReadInternetProxySettings(), std::nullopt); }

}  // namespace
}  // namespace tessary::desktop::platform
