// URLs as browsers read them: the part of the WHATWG URL standard the desktop
// program needs to compare the page's origin with the site's, to build its
// own addresses and to read deep links.
//
// ParseUrl is the standard's basic URL parser (no state override): leading
// and trailing C0 controls and spaces are stripped, tabs and newlines
// removed, special schemes (http, https, ws, wss, ftp, file) take "\" as
// "/", get their host lower-cased and checked (IPv4 in any of its number
// forms, IPv6, internationalised names through UTS #46), lose their default
// port and always have a path. Other schemes keep an opaque host and path
// as written, percent-encoded where the standard says. A relative reference
// resolves against a base. Invalid UTF-8 in the input reads as U+FFFD.
//
// Serialize gives the standard's href; SerializeOrigin the ASCII
// serialisation of the origin ("null" for an opaque one). FormUrlEncode is
// application/x-www-form-urlencoded. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/pkg/errors/errors.h"

namespace tessary::desktop::framework {

struct Url {
  std::string scheme = {};  // lower case, without ":"
  std::string username = {};  // percent-encoded
  std::string password = {};  // percent-encoded
  // The serialised host: a domain, a dotted IPv4 address, "[...]" for IPv6,
  // an opaque host, or "" (file URLs). nullopt: the URL has no host.
  std::optional<std::string> host = {};
  std::optional<uint16_t> port = {};  // nullopt also for the scheme's default
  // An opaque path (mailto:x, a link without "//") is kept whole; any other
  // path is its list of segments.
  bool has_opaque_path = false;
  std::string opaque_path = {};
  std::vector<std::string> path = {};
  std::optional<std::string> query = {};  // without "?"; "" when only "?" was given
  std::optional<std::string> fragment = {};  // without "#"

  bool IsSpecial() const;
  // The path as the standard serialises it ("/a/b", "" for an empty list).
  std::string PathText() const;
};

// True for http, https, ws, wss, ftp and file.
bool IsSpecialScheme(std::string_view scheme);
// 80, 443, 80, 443, 21; nullopt for other schemes.
std::optional<uint16_t> DefaultPort(std::string_view scheme);

// Parses `input`, relative to `base` when given. Fails with "invalid URL"
// wrapped with the reason (for example "invalid URL: empty host").
Result<Url> ParseUrl(std::string_view input, const Url* base = nullptr);

// The href: scheme ":" ["//" [userinfo "@"] host [":" port]] path ["?" query]
// ["#" fragment].
std::string Serialize(const Url& url, bool exclude_fragment = false);

// The origin's ASCII serialisation: scheme "://" host [":" port] for http,
// https, ws, wss and ftp URLs; "null" for every other URL.
std::string SerializeOrigin(const Url& url);
// True when both have a tuple origin and it is the same (scheme, host, port).
bool SameOrigin(const Url& a, const Url& b);

// application/x-www-form-urlencoded: name=value pairs joined with "&"; a
// space becomes "+", and every byte other than ASCII letters, digits and
// "*-._" is percent-encoded (upper-case hex).
std::string FormUrlEncode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tessary::desktop::framework
