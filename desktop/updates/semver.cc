#include "desktop/updates/semver.h"

#include <charconv>

#include "backend/pkg/errors/strcat.h"

namespace tessary::desktop::updates {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool AllDigits(std::string_view s) {
  for (char c : s)
    if (!IsDigit(c)) return false;
  return !s.empty();
}

Result<uint64_t> Number(std::string_view part, std::string_view what) {
  if (part.empty()) return Fail(StrCat("unexpected end of input while parsing ", what, " version number"));
  if (!AllDigits(part)) return Fail(StrCat("unexpected character in ", what, " version number: \"", part, "\""));
  if (part.size() > 1 && part[0] == '0') return Fail(StrCat("invalid leading zero in ", what, " version number"));
  uint64_t v = 0;
  auto r = std::from_chars(part.data(), part.data() + part.size(), v);
  if (r.ec != std::errc() || r.ptr != part.data() + part.size())
    return Fail(StrCat("value of ", what, " version number exceeds u64::MAX"));
  return v;
}

Result<std::vector<std::string>> Identifiers(std::string_view s, bool pre) {
  std::string_view what = pre ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  for (;;) {
    size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    if (id.empty()) return Fail(StrCat("empty identifier segment in ", what));
    for (char c : id)
      if (!IsIdentChar(c)) return Fail(StrCat("unexpected character '", c, "' in ", what));
    if (pre && id.size() > 1 && id[0] == '0' && AllDigits(id))
      return Fail(StrCat("invalid leading zero in pre-release identifier"));
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Numbers as numbers, below alphanumeric identifiers, which compare by
// their bytes; the longer list wins when the shared part is equal.
int CompareIdentifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = AllDigits(a[i]), bn = AllDigits(b[i]);
    if (an && bn) {
      std::string_view x = a[i], y = b[i];
      while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
      while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;
    } else if (int c = a[i].compare(b[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int Cmp(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

Result<SemVer> SemVer::Parse(std::string_view text) {
  if (text.empty()) return Fail("empty string, expected a semver version");
  SemVer v;
  std::string_view rest = text;
  size_t plus = rest.find('+');
  std::string_view build;
  if (plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
  }
  size_t dash = rest.find('-');
  std::string_view pre;
  if (dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
  }
  static constexpr std::string_view kParts[] = {"major", "minor", "patch"};
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  size_t n = 0;
  for (std::string_view core = rest;; ++n) {
    size_t dot = core.find('.');
    if (n == 3) return Fail("unexpected character '.' after patch version number");
    auto num = Number(core.substr(0, dot), kParts[n]);
    if (!num) return Fail(num.error());
    *fields[n] = *num;
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  if (n < 2) return Fail(StrCat("unexpected end of input while parsing ", kParts[n + 1], " version number"));
  if (dash != std::string_view::npos) {
    auto ids = Identifiers(pre, true);
    if (!ids) return Fail(ids.error());
    v.pre = std::move(*ids);
  }
  if (plus != std::string_view::npos) {
    auto ids = Identifiers(build, false);
    if (!ids) return Fail(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

std::string SemVer::Text() const {
  std::string out = StrCat(major, ".", minor, ".", patch);
  auto join = [&out](char lead, const std::vector<std::string>& ids) {
    for (size_t i = 0; i < ids.size(); ++i) {
      out += i == 0 ? lead : '.';
      out += ids[i];
    }
  };
  join('-', pre);
  join('+', build);
  return out;
}

std::string_view StripLeadingV(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

int Compare(const SemVer& a, const SemVer& b) {
  if (int c = Cmp(a.major, b.major)) return c;
  if (int c = Cmp(a.minor, b.minor)) return c;
  if (int c = Cmp(a.patch, b.patch)) return c;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = CompareIdentifiers(a.pre, b.pre)) return c;
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return CompareIdentifiers(a.build, b.build);
}

}  // namespace tessary::desktop::updates
