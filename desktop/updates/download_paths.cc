// Component-wise path comparison on the two systems' rules.
#include "desktop/updates/download_paths.h"

#include <algorithm>
#include <vector>

#include "backend/pkg/utf8scan/utf8.h"

namespace tessary::desktop::updates {

namespace {

// ---- this system --------------------------------------------------------------

struct LinuxPath {
  bool root = false;
  bool current = false;  // a leading "." of a relative path
  std::vector<std::string_view> names;
  bool operator==(const LinuxPath&) const = default;
};

LinuxPath ParseLinux(std::string_view s) {
  LinuxPath p;
  p.root = s.starts_with('/');
  p.current = s == "." || s.starts_with("./");
  for (size_t at = 0; at < s.size();) {
    size_t end = std::min(s.find('/', at), s.size());
    std::string_view part = s.substr(at, end - at);
    at = end + 1;
    if (!part.empty() && part != ".") p.names.push_back(part);
  }
  return p;
}

// ---- Windows ------------------------------------------------------------------

bool IsWinSeparator(char c) { return c == '/' || c == '\\'; }
bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

enum class PrefixKind { kNone, kDisk, kVerbatimDisk, kVerbatim, kVerbatimUnc, kUnc, kDevice };

struct WindowsPath {
  PrefixKind prefix = PrefixKind::kNone;
  std::string first, second;  // the drive letter (upper case), or server and share, or the verbatim text
  bool root = false;
  bool current = false;
  std::vector<std::string_view> names;
  bool operator==(const WindowsPath&) const = default;
};

// Where the part that begins at `from` ends: the next separator, or the end.
size_t PartEnd(std::string_view s, size_t from, bool backslash_only) {
  while (from < s.size() && !(backslash_only ? s[from] == '\\' : IsWinSeparator(s[from]))) ++from;
  return from;
}

WindowsPath ParseWindows(std::string_view s) {
  WindowsPath p;
  const size_t n = s.size();
  size_t rest = 0;  // where the path after its prefix begins
  bool implicit_root = false;
  if (n >= 2 && IsWinSeparator(s[0]) && IsWinSeparator(s[1])) {
    if (s.starts_with("\\\\?\\")) {
      const size_t r = 4;
      if (s.substr(r).starts_with("UNC\\")) {
        size_t server_end = PartEnd(s, r + 4, true);
        size_t share_begin = std::min(server_end + 1, n);
        size_t share_end = PartEnd(s, share_begin, true);
        p.prefix = PrefixKind::kVerbatimUnc;
        p.first = s.substr(r + 4, server_end - (r + 4));
        p.second = s.substr(share_begin, share_end - share_begin);
        rest = share_end;
      } else if (n >= r + 2 && IsAsciiLetter(s[r]) && s[r + 1] == ':' && (n == r + 2 || s[r + 2] == '\\')) {
        p.prefix = PrefixKind::kVerbatimDisk;
        p.first = std::string(1, Upper(s[r]));
        rest = r + 2;
      } else {
        size_t end = PartEnd(s, r, true);
        p.prefix = PrefixKind::kVerbatim;
        p.first = s.substr(r, end - r);
        rest = end;
      }
    } else if (n >= 4 && s[2] == '.' && IsWinSeparator(s[3])) {
      size_t end = PartEnd(s, 4, false);
      p.prefix = PrefixKind::kDevice;
      p.first = s.substr(4, end - 4);
      rest = end;
      implicit_root = true;
    } else {
      size_t server_end = PartEnd(s, 2, false);
      size_t share_begin = std::min(server_end + 1, n);
      size_t share_end = PartEnd(s, share_begin, false);
      if (server_end > 2 && share_end > share_begin) {
        p.prefix = PrefixKind::kUnc;
        p.first = s.substr(2, server_end - 2);
        p.second = s.substr(share_begin, share_end - share_begin);
        rest = share_end;
        implicit_root = true;
      }
    }
  } else if (n >= 2 && IsAsciiLetter(s[0]) && s[1] == ':') {
    p.prefix = PrefixKind::kDisk;
    p.first = std::string(1, Upper(s[0]));
    rest = 2;
  }
  p.root = implicit_root || (rest < n && IsWinSeparator(s[rest]));
  p.current = !p.root && rest < n && s[rest] == '.' && (rest + 1 == n || IsWinSeparator(s[rest + 1]));
  for (size_t at = rest; at < n;) {
    size_t end = PartEnd(s, at, false);
    std::string_view part = s.substr(at, end - at);
    at = end + 1;
    if (!part.empty() && part != ".") p.names.push_back(part);
  }
  return p;
}

}  // namespace

bool paths_equal(std::string_view a, std::string_view b) { return a == b || ParseLinux(a) == ParseLinux(b); }

bool windows_paths_equal(std::string_view a, std::string_view b) {
  return a == b || ParseWindows(a) == ParseWindows(b);
}

std::optional<std::string> last_component(std::string_view path) {
  LinuxPath p = ParseLinux(path);
  if (p.names.empty() || p.names.back() == "..") return std::nullopt;
  return std::string(p.names.back());
}

bool is_plain_file_name(std::string_view name) {
  WindowsPath p = ParseWindows(name);
  return p.prefix == PrefixKind::kNone && !p.root && !p.current && p.names.size() == 1 && p.names.front() != ".." &&
         p.names.front() == name;
}

NameParts split_file_name(std::string_view name) {
  std::string text = utf8scan::Sanitize(name);
  size_t dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0) return NameParts{.stem = std::move(text), .extension = std::nullopt};
  return NameParts{.stem = text.substr(0, dot), .extension = text.substr(dot + 1)};
}

}  // namespace tessary::desktop::updates
