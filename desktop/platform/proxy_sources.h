// The two places the system's proxy settings come from, read afresh on each
// call and handed over as plain values, so that the rules that choose a
// proxy for a URL are a pure function of them:
//   - the environment: ALL_PROXY, HTTP_PROXY, HTTPS_PROXY and NO_PROXY, each
//     from the upper-case variable when it is set (even to the empty text),
//     else from the lower-case one; a variable that is not valid UTF-8
//     counts as not set. And whether REQUEST_METHOD is present at all (a
//     program run as a CGI script must not take a proxy from its caller).
//   - the user's Internet settings (ProxyEnable, ProxyServer and
//     ProxyOverride of the system's per-user settings store). Linux has no
//     such store, so this source always answers none.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::desktop::platform {

struct EnvironmentProxySettings {
  std::optional<std::string> all = std::nullopt;
  std::optional<std::string> http = std::nullopt;
  std::optional<std::string> https = std::nullopt;
  std::optional<std::string> no_proxy = std::nullopt;
  // REQUEST_METHOD is present, with whatever value.
  bool request_method = false;

  bool operator==(const EnvironmentProxySettings&) const = default;
};

// The value of an environment variable, or nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The environment source over any lookup.
EnvironmentProxySettings EnvironmentProxySettingsFrom(const EnvironmentLookup& lookup);
// The environment source over this process's environment.
EnvironmentProxySettings ReadEnvironmentProxySettings();

// The Internet settings source; each member is absent when its value cannot
// be read.
struct InternetProxySettings {
  std::optional<std::uint32_t> proxy_enable = std::nullopt;
  std::optional<std::string> proxy_server = std::nullopt;
  std::optional<std::string> proxy_override = std::nullopt;

  bool operator==(const InternetProxySettings&) const = default;
};

// The user's Internet settings; nothing when they cannot be opened, which
// on Linux is always.
std::optional<InternetProxySettings> ReadInternetProxySettings();

}  // namespace tessary::desktop::platform
