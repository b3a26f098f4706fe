// The proxy rules over the proxy sources, and the proxy line.
#include "desktop/supervisor/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include "backend/internal/protocol/desktopchannel/channel.h"
#include "backend/pkg/errors/strcat.h"
#include "desktop/framework/core/url.h"

namespace tessary::desktop::supervisor {
namespace {

constexpr std::array<std::string_view, 6> kProxySchemes = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
constexpr std::string_view kSpace = " \t\n\r\f\v";

std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A byte that no URI holds as it is (controls, space, non-ASCII, and the
// characters that must always be percent-encoded).
bool NeverInUri(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u >= 0x7F || std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos;
}

// A registered name: unreserved characters, sub-delimiters and complete
// percent escapes.
bool ValidRegName(std::string_view host) {
  for (size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '%') {
      if (i + 2 >= host.size() || !IsHex(host[i + 1]) || !IsHex(host[i + 2])) return false;
      i += 2;
    } else if (!IsAlpha(c) && !IsDigit(c) && std::string_view("-._~!$&'()*+,;=").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return !host.empty();
}

struct Address {
  int family = 0;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> bytes = {};
};

std::optional<Address> ParseAddress(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string s(text);
  Address a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

// The proxy text a setting gives, or nothing.
std::optional<std::string> ProxyOfSetting(std::string_view value) {
  for (char c : value)
    if (NeverInUri(c)) return std::nullopt;
  std::string scheme = "http";
  std::string_view rest = value;
  if (size_t sep = value.find("://"); sep != std::string_view::npos) {
    std::string_view given = value.substr(0, sep);
    if (given.empty() || !IsAlpha(given[0])) return std::nullopt;
    for (char c : given)
      if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme = LowerAscii(given);
    rest = value.substr(sep + 3);
  }
  bool accepted = false;
  for (std::string_view s : kProxySchemes) accepted = accepted || s == scheme;
  if (!accepted) return std::nullopt;

  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  std::string_view after_host;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || !ParseAddress(authority.substr(1, close - 1))) return std::nullopt;
    host = authority.substr(0, close + 1);
    after_host = authority.substr(close + 1);
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    after_host = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    if (!ValidRegName(host)) return std::nullopt;
  }
  std::string_view port;
  if (!after_host.empty()) {
    if (after_host[0] != ':') return std::nullopt;
    port = after_host.substr(1);
    unsigned value_of_port = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value_of_port);
    if (!port.empty() && (ec != std::errc() || end != port.data() + port.size() || value_of_port > 65535))
      return std::nullopt;
  }
  return port.empty() ? StrCat(scheme, "://", host, "/") : StrCat(scheme, "://", host, ":", port, "/");
}

bool Empty(const std::optional<std::string>& s) { return !s || s->empty(); }

// ProxyOverride as a bypass setting: ";" to ",", pieces trimmed, "*." gone.
std::string RewriteOverride(std::string_view value) {
  std::string joined;
  for (size_t start = 0;;) {
    const size_t end = value.find(';', start);
    if (start > 0) joined += ',';
    joined += Trim(value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string out;
  for (size_t i = 0; i < joined.size(); ++i) {
    if (joined.compare(i, 2, "*.") == 0) {
      ++i;
      continue;
    }
    out += joined[i];
  }
  return out;
}

bool InNetwork(const Address& host, const Address& net, unsigned prefix) {
  if (host.family != net.family) return false;
  for (unsigned bit = 0; bit < prefix; ++bit) {
    const uint8_t mask = static_cast<uint8_t>(0x80u >> (bit % 8));
    if ((host.bytes[bit / 8] & mask) != (net.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

// An entry of the bypass setting that is an address (prefix = the full
// length) or a network.
struct AddressEntry {
  Address address;
  unsigned prefix = 0;
};

std::optional<AddressEntry> ParseAddressEntry(std::string_view piece) {
  std::string_view addr = piece;
  std::optional<unsigned> prefix;
  if (size_t slash = piece.find('/'); slash != std::string_view::npos) {
    addr = piece.substr(0, slash);
    std::string_view len = piece.substr(slash + 1);
    unsigned n = 0;
    auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
    if (len.empty() || ec != std::errc() || end != len.data() + len.size()) return std::nullopt;
    prefix = n;
  }
  auto a = ParseAddress(addr);
  if (!a) return std::nullopt;
  const unsigned full = a->family == AF_INET ? 32 : 128;
  if (prefix && *prefix > full) return std::nullopt;
  return AddressEntry{*a, prefix.value_or(full)};
}

bool NameMatches(std::string_view host, std::string_view entry) {
  if (entry == host) return true;
  if (entry.starts_with('.') && entry.substr(1) == host) return true;
  if (host.ends_with(entry)) {
    if (entry.starts_with('.')) return true;
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.') return true;
  }
  return entry == "*";
}

bool Bypassed(std::string_view host, std::string_view bypass) {
  const auto host_address = ParseAddress(host);
  const std::string host_name = LowerAscii(host);
  for (size_t start = 0; start <= bypass.size();) {
    const size_t end = std::min(bypass.find(',', start), bypass.size());
    const std::string_view piece = Trim(bypass.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    if (auto entry = ParseAddressEntry(piece)) {
      if (host_address && InNetwork(*host_address, entry->address, entry->prefix)) return true;
    } else if (!host_address && NameMatches(host_name, LowerAscii(piece))) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string proxy_for_url_from(std::string_view url, const platform::EnvironmentProxySettings& environment,
                               const std::optional<platform::InternetProxySettings>& internet) {
  auto parsed = framework::ParseUrl(url);
  if (!parsed || !parsed->host) return {};
  if (environment.request_method) return {};

  std::optional<std::string> http = environment.http;
  std::optional<std::string> https = environment.https;
  std::optional<std::string> bypass = environment.no_proxy;
  if (internet && internet->proxy_enable.value_or(0) != 0) {
    if (internet->proxy_server) {
      if (Empty(http)) http = internet->proxy_server;
      if (Empty(https)) https = internet->proxy_server;
    }
    if (Empty(bypass) && internet->proxy_override) bypass = RewriteOverride(*internet->proxy_override);
  }

  std::string host = *parsed->host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (bypass && Bypassed(host, *bypass)) return {};

  const std::optional<std::string>* chosen = nullptr;
  if (parsed->scheme == "http") chosen = &http;
  else if (parsed->scheme == "https") chosen = &https;
  else return {};
  if (*chosen)
    if (auto proxy = ProxyOfSetting(**chosen)) return *proxy;
  if (environment.all)
    if (auto proxy = ProxyOfSetting(*environment.all)) return *proxy;
  return {};
}

std::string system_proxy_for_url(std::string_view url) {
  return proxy_for_url_from(url, platform::ReadEnvironmentProxySettings(), platform::ReadInternetProxySettings());
}

std::string proxy_message(std::string_view proxy) {
  return desktopchannel::RequestLine(0, desktopchannel::kMethodProxy, {{desktopchannel::kProxyParam, proxy}});
}

}  // namespace tessary::desktop::supervisor
