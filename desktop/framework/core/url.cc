// The WHATWG basic URL parser as a state machine over the input's bytes.
//
// Working on UTF-8 bytes rather than code points changes nothing the
// standard can see: every byte of a non-ASCII code point is in every
// percent-encode set, and the only place code points matter (domains) is
// handed whole to the UTS #46 mapping. IPv6 literals are read by Boost.URL,
// whose grammar for them is the one the standard accepts.
#include "desktop/framework/core/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <boost/url/ipv6_address.hpp>
#include <cstring>

#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/utf8scan/utf8.h"

namespace tessary::desktop::framework {

namespace {

constexpr std::string_view kInvalidUrl = "invalid URL";

std::unexpected<Error> Invalid(std::string_view why) { return Fail(StrCat(kInvalidUrl, ": ", why)); }

bool IsAlpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) { return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
char Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : static_cast<char>(c); }
int HexValue(unsigned char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// ---- percent-encode sets ----------------------------------------------------

enum class Set { kC0, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool InSet(Set set, unsigned char c) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case Set::kC0: return false;
    case Set::kFragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::kQuery: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::kSpecialQuery: return InSet(Set::kQuery, c) || c == '\'';
    case Set::kPath: return InSet(Set::kQuery, c) || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::kUserinfo:
      return InSet(Set::kPath, c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

void AppendEncoded(std::string& out, unsigned char c, Set set) {
  if (InSet(set, c)) {
    out += '%';
    out += kUpperHex[c >> 4];
    out += kUpperHex[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// ---- hosts ------------------------------------------------------------------

bool ForbiddenHost(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool ForbiddenDomain(unsigned char c) { return ForbiddenHost(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// One part of an IPv4 address: decimal, "0x" hex or "0" octal. nullopt when
// it is not a number; values are capped just above 2^32, enough to fail.
std::optional<uint64_t> Ipv4Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  for (unsigned char c : s) {
    int d;
    if (radix == 16 && IsHex(c)) d = HexValue(c);
    else if (IsDigit(c) && c - '0' < radix) d = c - '0';
    else return std::nullopt;
    v = v * radix + d;
    if (v > (uint64_t{1} << 33)) v = uint64_t{1} << 33;
  }
  return v;
}

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool EndsInNumber(std::string_view domain) {
  auto parts = SplitDots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](unsigned char c) { return IsDigit(c); })) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), [](unsigned char c) { return IsHex(c); });
}

Result<std::string> ParseIpv4(std::string_view s) {
  auto parts = SplitDots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Invalid("IPv4 address with too many parts");
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = Ipv4Number(p);
    if (!n) return Invalid("IPv4 address with a part that is not a number");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return Invalid("IPv4 address part out of range");
  uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Invalid("IPv4 address out of range");
  uint64_t v = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return StrCat(static_cast<uint32_t>(v >> 24), '.', static_cast<uint32_t>((v >> 16) & 0xFF), '.',
                static_cast<uint32_t>((v >> 8) & 0xFF), '.', static_cast<uint32_t>(v & 0xFF));
}

Result<std::string> ParseIpv6(std::string_view s) {
  auto addr = boost::urls::parse_ipv6_address(boost::core::string_view(s.data(), s.size()));
  if (!addr) return Invalid("IPv6 address");
  auto bytes = addr->to_bytes();
  std::array<uint16_t, 8> pieces;
  for (size_t i = 0; i < 8; ++i) pieces[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[5];
    auto r = std::to_chars(buf, buf + sizeof buf, pieces[i], 16);
    out.append(buf, r.ptr);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// UTS #46 ToASCII as the URL standard asks for it: non-transitional, no
// hyphen checks, no STD3 rules, no DNS length check.
Result<std::string> DomainToAscii(const std::string& domain) {
  std::string lower = domain;
  for (char& c : lower) c = Lower(c);
  bool plain = std::all_of(domain.begin(), domain.end(), [](unsigned char c) { return c < 0x80; });
  if (plain && lower.find("xn--") == std::string::npos) return lower;
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return Invalid("international domain names are not available");
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return Invalid("domain name");
  out.resize(n);
  if (out.empty()) return Invalid("empty host");
  return out;
}

Result<std::string> ParseHost(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return Invalid("IPv6 address without its closing bracket");
    return ParseIpv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    std::string out;
    for (unsigned char c : input) {
      if (ForbiddenHost(c)) return Invalid("forbidden character in host");
      AppendEncoded(out, c, Set::kC0);
    }
    return out;
  }
  if (input.empty()) return Invalid("empty host");
  std::string domain = utf8scan::Sanitize(PercentDecode(input));
  auto ascii = DomainToAscii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  for (unsigned char c : *ascii)
    if (ForbiddenDomain(c)) return Invalid("forbidden character in host");
  if (EndsInNumber(*ascii)) return ParseIpv4(*ascii);
  return ascii;
}

// ---- the state machine ------------------------------------------------------

bool IsWindowsDriveLetter(std::string_view s) {
  return s.size() == 2 && IsAlpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool IsNormalizedWindowsDriveLetter(std::string_view s) { return s.size() == 2 && IsAlpha(s[0]) && s[1] == ':'; }
bool StartsWithWindowsDriveLetter(std::string_view s) {
  if (s.size() < 2 || !IsWindowsDriveLetter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool EqualsFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}
bool IsSingleDot(std::string_view s) { return s == "." || EqualsFolded(s, "%2e"); }
bool IsDoubleDot(std::string_view s) {
  return s == ".." || EqualsFolded(s, ".%2e") || EqualsFolded(s, "%2e.") || EqualsFolded(s, "%2e%2e");
}

void ShortenPath(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && IsNormalizedWindowsDriveLetter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

enum class State {
  kSchemeStart, kScheme, kNoScheme, kSpecialRelativeOrAuthority, kPathOrAuthority, kRelative, kRelativeSlash,
  kSpecialAuthoritySlashes, kSpecialAuthorityIgnoreSlashes, kAuthority, kHost, kPort, kFile, kFileSlash,
  kFileHost, kPathStart, kPath, kOpaquePath, kQuery, kFragment,
};

constexpr int kEof = -1;

std::string Prepare(std::string_view input) {
  size_t b = 0, e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (size_t i = b; i < e; ++i)
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out += input[i];
  return utf8scan::Sanitize(out);
}

}  // namespace

bool IsSpecialScheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<uint16_t> DefaultPort(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

bool Url::IsSpecial() const { return IsSpecialScheme(scheme); }

std::string Url::PathText() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  for (const auto& seg : path) {
    out += '/';
    out += seg;
  }
  return out;
}

Result<Url> ParseUrl(std::string_view raw, const Url* base) {
  const std::string input = Prepare(raw);
  const int n = static_cast<int>(input.size());
  Url url;
  State state = State::kSchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  auto remaining = [&](int p) { return std::string_view(input).substr(std::min(p + 1, n)); };
  // "?" and "#" open the query and the fragment, wherever they may.
  auto open_query = [&] {
    url.query = "";
    state = State::kQuery;
  };
  auto open_fragment = [&] {
    url.fragment = "";
    state = State::kFragment;
  };
  auto copy_authority = [&] {
    url.username = base->username;
    url.password = base->password;
    url.host = base->host;
    url.port = base->port;
  };

  for (int p = 0;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(input[p]) : kEof;
    switch (state) {
      case State::kSchemeStart:
        if (c != kEof && IsAlpha(c)) {
          buffer += Lower(c);
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --p;
        }
        break;

      case State::kScheme:
        if (c != kEof && (IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += Lower(c);
        } else if (c == ':') {
          url.scheme = std::exchange(buffer, "");
          if (url.scheme == "file") {
            state = State::kFile;
          } else if (url.IsSpecial() && base && base->scheme == url.scheme) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (url.IsSpecial()) {
            state = State::kSpecialAuthoritySlashes;
          } else if (remaining(p).starts_with('/')) {
            state = State::kPathOrAuthority;
            ++p;
          } else {
            url.has_opaque_path = true;
            state = State::kOpaquePath;
          }
        } else {
          buffer.clear();
          state = State::kNoScheme;
          p = -1;
        }
        break;

      case State::kNoScheme:
        if (!base || (base->has_opaque_path && c != '#')) return Invalid("relative URL without a base");
        if (base->has_opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.has_opaque_path = true;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          open_fragment();
        } else {
          state = base->scheme != "file" ? State::kRelative : State::kFile;
          --p;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && remaining(p).starts_with('/')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kRelative:
        url.scheme = base->scheme;
        if (c == '/' || (url.IsSpecial() && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          copy_authority();
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            open_query();
          } else if (c == '#') {
            open_fragment();
          } else if (c != kEof) {
            url.query.reset();
            ShortenPath(url);
            state = State::kPath;
            --p;
          }
        }
        break;

      case State::kRelativeSlash:
        if (url.IsSpecial() && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          copy_authority();
          state = State::kPath;
          --p;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining(p).starts_with('/')) ++p;
        else --p;
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            AppendEncoded(password_token_seen ? url.password : url.username, b, Set::kUserinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.IsSpecial() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return Invalid("credentials without a host");
          p -= static_cast<int>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::kHost:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return Invalid("empty host");
          auto host = ParseHost(buffer, url.IsSpecial());
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.IsSpecial() && c == '\\')) {
          --p;
          if (url.IsSpecial() && buffer.empty()) return Invalid("empty host");
          auto host = ParseHost(buffer, url.IsSpecial());
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::kPort:
        if (c != kEof && IsDigit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.IsSpecial() && c == '\\')) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (unsigned char d : buffer) {
              port = port * 10 + (d - '0');
              if (port > 65535) return Invalid("port out of range");
            }
            if (DefaultPort(url.scheme) == port) url.port.reset();
            else url.port = static_cast<uint16_t>(port);
            buffer.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          return Invalid("port is not a number");
        }
        break;

      case State::kFile:
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            open_query();
          } else if (c == '#') {
            open_fragment();
          } else if (c != kEof) {
            url.query.reset();
            if (!StartsWithWindowsDriveLetter(std::string_view(input).substr(p))) ShortenPath(url);
            else url.path.clear();
            state = State::kPath;
            --p;
          }
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!StartsWithWindowsDriveLetter(std::string_view(input).substr(std::min(p, n))) && !base->path.empty() &&
                IsNormalizedWindowsDriveLetter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (IsWindowsDriveLetter(buffer)) {
            state = State::kPath;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::kPathStart;
          } else {
            auto host = ParseHost(buffer, true);
            if (!host) return std::unexpected(host.error());
            url.host = *host == "localhost" ? "" : std::move(*host);
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::kPathStart:
        if (url.IsSpecial()) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          open_query();
        } else if (c == '#') {
          open_fragment();
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --p;
        }
        break;

      case State::kPath: {
        const bool slash = c == '/' || (url.IsSpecial() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (IsDoubleDot(buffer)) {
            ShortenPath(url);
            if (!slash) url.path.emplace_back();
          } else if (IsSingleDot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            if (url.scheme == "file" && url.path.empty() && IsWindowsDriveLetter(buffer)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') open_query();
          else if (c == '#') open_fragment();
        } else {
          AppendEncoded(buffer, static_cast<unsigned char>(c), Set::kPath);
        }
        break;
      }

      case State::kOpaquePath:
        if (c == '?') {
          open_query();
        } else if (c == '#') {
          open_fragment();
        } else if (c != kEof) {
          AppendEncoded(url.opaque_path, static_cast<unsigned char>(c), Set::kC0);
        }
        break;

      case State::kQuery:
        if (c == '#' || c == kEof) {
          const Set set = url.IsSpecial() ? Set::kSpecialQuery : Set::kQuery;
          for (unsigned char b : buffer) AppendEncoded(*url.query, b, set);
          buffer.clear();
          if (c == '#') open_fragment();
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::kFragment:
        if (c != kEof) AppendEncoded(*url.fragment, static_cast<unsigned char>(c), Set::kFragment);
        break;
    }
    if (c == kEof && p >= n) break;
  }
  return url;
}

std::string Serialize(const Url& url, bool exclude_fragment) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += '@';
    }
    out += *url.host;
    if (url.port) out += StrCat(':', *url.port);
  } else if (!url.has_opaque_path && url.path.size() > 1 && url.path[0].empty()) {
    out += "/.";
  }
  out += url.PathText();
  if (url.query) out += "?" + *url.query;
  if (!exclude_fragment && url.fragment) out += "#" + *url.fragment;
  return out;
}

namespace {
bool HasTupleOrigin(const Url& u) {
  return u.host && (u.scheme == "http" || u.scheme == "https" || u.scheme == "ws" || u.scheme == "wss" ||
                    u.scheme == "ftp");
}
}  // namespace

std::string SerializeOrigin(const Url& url) {
  if (!HasTupleOrigin(url)) return "null";
  std::string out = url.scheme + "://" + *url.host;
  if (url.port) out += StrCat(':', *url.port);
  return out;
}

bool SameOrigin(const Url& a, const Url& b) {
  return HasTupleOrigin(a) && HasTupleOrigin(b) && a.scheme == b.scheme && *a.host == *b.host && a.port == b.port;
}

std::string FormUrlEncode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  auto encode = [&](std::string_view s) {
    for (unsigned char c : s) {
      if (IsAlpha(c) || IsDigit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kUpperHex[c >> 4];
        out += kUpperHex[c & 0xF];
      }
    }
  };
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += '&';
    encode(pairs[i].first);
    out += '=';
    encode(pairs[i].second);
  }
  return out;
}

}  // namespace tessary::desktop::framework
