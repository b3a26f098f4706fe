// The proxy sources on Linux: the process environment, and no Internet
// settings store.
#include "desktop/platform/proxy_sources.h"

#include <cstdlib>

#include "backend/pkg/utf8scan/utf8.h"

namespace tessary::desktop::platform {
namespace {

// The upper-case variable when it is set to a text, else the lower-case one.
std::optional<std::string> Setting(const EnvironmentLookup& lookup, std::string_view upper, std::string_view lower) {
  for (std::string_view name : {upper, lower}) {
    auto value = lookup(name);
    if (value && utf8scan::Valid(*value)) return value;
  }
  return std::nullopt;
}

}  // namespace

EnvironmentProxySettings EnvironmentProxySettingsFrom(const EnvironmentLookup& lookup) {
  EnvironmentProxySettings s;
  s.all = Setting(lookup, "ALL_PROXY", "all_proxy");
  s.http = Setting(lookup, "HTTP_PROXY", "http_proxy");
  s.https = Setting(lookup, "HTTPS_PROXY", "https_proxy");
  s.no_proxy = Setting(lookup, "NO_PROXY", "no_proxy");
  s.request_method = lookup("REQUEST_METHOD").has_value();
  return s;
}

EnvironmentProxySettings ReadEnvironmentProxySettings() {
  return EnvironmentProxySettingsFrom([](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

std::optional<InternetProxySettings> ReadInternetProxySettings() { return std::nullopt; }

}  // namespace tessary::desktop::platform
