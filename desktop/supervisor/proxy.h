// The system proxy for the site: the proxy the user's settings choose for a
// URL, as the text the node's `proxy` method takes, and the line that tells
// it to the node.
//
// Proxy text: "" (no proxy), or scheme "://" host [":" port] "/" with the
// scheme one of http, https, socks4, socks4a, socks5, socks5h and the host
// and port exactly as the setting writes them; never a user name or
// password, even when the setting holds them.
//
// The rules (proxy_for_url_from), a pure function of the two sources of
// proxy_sources.h:
//   1. The environment: the all, http, https and bypass settings.
//   2. The Internet settings, when enabled: ProxyServer fills the http and
//      https settings still empty, ProxyOverride the bypass setting still
//      empty (split at ";", pieces trimmed, joined with ",", every "*."
//      removed). Linux has none.
//   3. REQUEST_METHOD present (a CGI script): no proxy for any URL.
//   4. A setting is read as a URI: no scheme counts as http; any other
//      scheme than the six, no host, or a value that is not a URI gives no
//      proxy from that setting.
//   5. http URLs take the http setting's proxy, else the all setting's;
//      https URLs the https one's, else the all one's; other schemes none.
//   6. The bypass setting, split at "," and trimmed: IP networks and
//      addresses match hosts that are addresses; other entries match names
//      (ASCII case ignored): equal, the entry a dot and the host, the host
//      ending in the entry where the entry begins with a dot or a dot comes
//      before it, or "*". A bypassed host gets no proxy.
// Nothing is cached: every call reads its sources afresh.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/platform/proxy_sources.h"

namespace tessary::desktop::supervisor {

// The proxy text for `url` from the given sources; "" for a URL that cannot
// be read.
std::string proxy_for_url_from(std::string_view url, const platform::EnvironmentProxySettings& environment,
                               const std::optional<platform::InternetProxySettings>& internet);

// The same from this process's environment and the user's Internet settings.
std::string system_proxy_for_url(std::string_view url);

// {"method":"proxy","params":{"proxy": proxy}} and a line feed.
std::string proxy_message(std::string_view proxy);

}  // namespace tessary::desktop::supervisor
