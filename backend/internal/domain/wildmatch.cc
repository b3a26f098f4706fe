// Wildcard patterns: the class scanner shared by the syntax check and the
// compiler, the compiler, and the two-level matcher (components, then the
// characters of one component).
//
// Both levels are the classic single-backtrack-point glob algorithm: every
// token but a star consumes a fixed amount (one component, one character or
// one literal run), so when the rest fails only the latest star needs to
// take one more item; earlier stars never move again. Each (part, component)
// pair is tried at most once, which bounds a whole match by the pattern's
// length times the path's length without recursion or memo tables.
#include "backend/internal/domain/wildmatch.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <expected>

#include "backend/pkg/utf8scan/utf8.h"

namespace tessary::domain {

namespace {

constexpr size_t npos = std::string_view::npos;

constexpr const char* kErrTrailingBackslash = "pattern ends with a backslash";
constexpr const char* kErrUnclosedClass = "character class is not closed";
constexpr const char* kErrClassStart = "character class is empty or begins with ']' or '-'";
constexpr const char* kErrRangeNoEnd = "range in character class has no upper end";
constexpr const char* kErrStrayDash = "'-' in character class is not between the ends of a range";
constexpr const char* kErrClassUTF8 = "character class member is not valid UTF-8";
constexpr const char* kErrUnknownClass = "unknown character class name";

// The characters that a backslash makes literal; before any other it is a
// path separator.
bool Escapable(char c) {
  return c == '\\' || c == '[' || c == ']' || c == '*' || c == '?' || c == '#';
}

// Length of the character at s[i]: a well-formed UTF-8 sequence, or one byte.
inline size_t CharLen(std::string_view s, size_t i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
  size_t n = utf8scan::SequenceLength(s, i);
  return n ? n : 1;
}

char32_t DecodeValid(std::string_view s, size_t i, size_t len) {
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

// One class member read at p[j]: its code point and byte length, or 0
// length when the bytes there are not valid UTF-8.
struct Member {
  char32_t c = 0;
  size_t len = 0;
};
Member ReadMember(std::string_view p, size_t j) {
  size_t len = utf8scan::SequenceLength(p, j);
  if (len == 0) return {};
  return {DecodeValid(p, j, len), len};
}

struct NamedClass {
  std::string_view name;
  bool (*in)(int c);
};
bool IsUpper(int c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(int c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsAlpha(int c) { return IsUpper(c) || IsLower(c); }
bool IsAlnum(int c) { return IsAlpha(c) || IsDigit(c); }
bool IsGraph(int c) { return c > 0x20 && c < 0x7F; }
constexpr std::array<NamedClass, 12> kNamedClasses{{
    {"alnum", IsAlnum},
    {"alpha", IsAlpha},
    {"blank", [](int c) { return c == ' ' || c == '\t'; }},
    {"cntrl", [](int c) { return c < 0x20 || c == 0x7F; }},
    {"digit", IsDigit},
    {"graph", IsGraph},
    {"lower", IsLower},
    {"print", [](int c) { return c >= 0x20 && c < 0x7F; }},
    {"punct", [](int c) { return IsGraph(c) && !IsAlnum(c); }},
    {"space", [](int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }},
    {"upper", IsUpper},
    {"xdigit", [](int c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }},
}};

// What the class scanner reports, member by member.
struct ClassItem {
  enum Kind { kChar, kRange, kNamed } kind;
  char32_t lo = 0, hi = 0;
  std::string_view name;
};

// The next "]" at or after a position. Positions only grow while a class is
// scanned, so the answer is kept: a class full of "[:" costs one pass, not
// one search per "[:".
class NextClose {
 public:
  explicit NextClose(std::string_view p) : p_(p) {}
  size_t From(size_t from) {
    if (at_ != npos && at_ < from) at_ = p_.find(']', from);
    return at_;
  }

 private:
  std::string_view p_;
  size_t at_ = 0;
};

// If p[j] opens a "[:name:]" (the next "]" after "[:" is preceded by ":"),
// returns the position of that "]" and sets `name`. Returns 0 when "[:" is
// an ordinary "[" member, npos when no "]" follows at all.
size_t NamedClassEnd(std::string_view p, size_t j, NextClose& next, std::string_view* name) {
  size_t close = next.From(j + 2);
  if (close == npos) return npos;
  if (close < j + 3 || p[close - 1] != ':') return 0;
  *name = p.substr(j + 2, close - 1 - (j + 2));
  return close;
}

// Scans the class that opens at p[i] == '[' and returns the position after
// its closing "]". Strict mode applies the syntax check's rules (only "^"
// complements, "]" or "-" may not come first, "-" only inside a range);
// lenient mode reads what the matcher compiles ("!" or "^" complements, a
// first "]" and any stray "-" are members). `sink` gets each member and may
// refuse it with an error text.
template <class Sink>
std::expected<size_t, const char*> ScanClass(std::string_view p, size_t i, bool strict, bool* negate,
                                             Sink&& sink) {
  const size_t n = p.size();
  size_t j = i + 1;
  *negate = false;
  if (j < n && (p[j] == '^' || (!strict && p[j] == '!'))) {
    *negate = true;
    ++j;
  }
  if (strict && j < n && (p[j] == ']' || p[j] == '-')) return std::unexpected(kErrClassStart);
  enum { kNone, kChar, kRangeEnd, kNamed } prev = kNone;
  char32_t prev_char = 0;
  bool first = true;
  NextClose next_close(p);
  // Reads the member at p[j], a backslash escaping it; advances j.
  auto read_char = [&](Member* m) -> const char* {
    if (p[j] == '\\') {
      if (++j >= n) return strict ? kErrTrailingBackslash : kErrUnclosedClass;
    }
    *m = ReadMember(p, j);
    if (m->len == 0) return kErrClassUTF8;
    j += m->len;
    return nullptr;
  };
  for (;;) {
    if (j >= n) return std::unexpected(kErrUnclosedClass);
    const char c = p[j];
    if (c == ']' && !first) return j + 1;
    first = false;
    if (c == '[' && j + 1 < n && p[j + 1] == ':') {
      std::string_view name;
      size_t close = NamedClassEnd(p, j, next_close, &name);
      if (close == npos) return std::unexpected(kErrUnclosedClass);
      if (close != 0) {
        if (const char* e = sink(ClassItem{ClassItem::kNamed, 0, 0, name})) return std::unexpected(e);
        prev = kNamed;
        j = close + 1;
        continue;
      }
    }
    if (c == '-') {
      const bool range = prev == kChar && j + 1 < n && p[j + 1] != ']';
      if (strict && !range) {
        if (prev == kChar) return std::unexpected(j + 1 < n ? kErrRangeNoEnd : kErrUnclosedClass);
        return std::unexpected(kErrStrayDash);
      }
      if (range) {
        ++j;
        Member hi;
        if (const char* e = read_char(&hi)) return std::unexpected(e);
        if (const char* e = sink(ClassItem{ClassItem::kRange, prev_char, hi.c, {}})) return std::unexpected(e);
        prev = kRangeEnd;
        continue;
      }
    }
    Member m;
    if (const char* e = read_char(&m)) return std::unexpected(e);
    if (const char* e = sink(ClassItem{ClassItem::kChar, m.c, m.c, {}})) return std::unexpected(e);
    prev = kChar;
    prev_char = m.c;
  }
}

}  // namespace

Status CheckGlobSyntax(std::string_view p) {
  const size_t n = p.size();
  size_t i = 0;
  while (i < n) {
    if (p[i] == '\\') {
      if (i + 1 == n) return Fail(kErrTrailingBackslash);
      // "\[" is a literal "[", and any other pair holds no class opener.
      i += 2;
      continue;
    }
    if (p[i] == '[') {
      bool negate;
      auto end = ScanClass(p, i, true, &negate, [](const ClassItem&) -> const char* { return nullptr; });
      if (!end) return Fail(std::string(end.error()));
      i = *end;
      continue;
    }
    ++i;
  }
  return {};
}

void WildcardPattern::CharClass::Add(char32_t lo, char32_t hi) {
  if (lo > hi) return;  // an inverted range holds nothing
  for (char32_t c = lo; c <= hi && c < 0x80; ++c) ascii[c >> 6] |= uint64_t{1} << (c & 63);
  if (hi >= 0x80) ranges.emplace_back(std::max<char32_t>(lo, 0x80), hi);
}

bool WildcardPattern::CharClass::Contains(std::string_view s, size_t i, size_t* len) const {
  const auto b = static_cast<unsigned char>(s[i]);
  bool hit = false;
  if (b < 0x80) {
    *len = 1;
    hit = (ascii[b >> 6] >> (b & 63)) & 1;
  } else if (size_t l = utf8scan::SequenceLength(s, i); l == 0) {
    *len = 1;  // an invalid byte is a character that no member names
  } else {
    *len = l;
    const char32_t c = DecodeValid(s, i, l);
    for (const auto& [lo, hi] : ranges) {
      if (c >= lo && c <= hi) {
        hit = true;
        break;
      }
    }
  }
  return hit != negate;
}

class WildcardPattern::Builder {
 public:
  WildcardPattern w;

  void Literal(char c) {
    lit_ += c;
    only_stars_ = false;
  }
  void Star() {
    FlushLiteral();
    ++stars_;
    if (w.tokens_.size() > part_.first && w.tokens_.back().op == Op::kStar) return;  // "**" within a part is "*"
    w.tokens_.push_back({Op::kStar});
  }
  void Any() {
    FlushLiteral();
    only_stars_ = false;
    w.tokens_.push_back({Op::kAny});
  }
  void Class(CharClass cls) {
    FlushLiteral();
    only_stars_ = false;
    w.tokens_.push_back({Op::kClass, static_cast<uint32_t>(w.classes_.size())});
    w.classes_.push_back(std::move(cls));
  }
  void EndPart() {
    FlushLiteral();
    Part& p = part_;
    p.count = static_cast<uint32_t>(w.tokens_.size() - p.first);
    if (only_stars_ && stars_ >= 2) {
      w.tokens_.resize(p.first);
      p.count = 0;
      p.shape = Shape::kGlobstar;
      w.has_globstar_ = true;
    } else {
      const Token* t = w.tokens_.data() + p.first;
      for (uint32_t k = 0; k < p.count; ++k) {
        if (t[k].op == Op::kLiteral) p.min_bytes += t[k].b;
        if (t[k].op == Op::kAny || t[k].op == Op::kClass) p.min_bytes += 1;
      }
      auto set_lit = [&](const Token& tok) {
        p.lit = tok.a;
        p.lit_len = tok.b;
      };
      if (p.count == 0) {
        p.shape = Shape::kLiteral;
      } else if (p.count == 1) {
        p.shape = t[0].op == Op::kLiteral ? Shape::kLiteral : t[0].op == Op::kStar ? Shape::kAny : Shape::kGeneral;
        if (t[0].op == Op::kLiteral) set_lit(t[0]);
      } else if (p.count == 2 && t[0].op == Op::kStar && t[1].op == Op::kLiteral) {
        p.shape = Shape::kSuffix;
        set_lit(t[1]);
      } else if (p.count == 2 && t[0].op == Op::kLiteral && t[1].op == Op::kStar) {
        p.shape = Shape::kPrefix;
        set_lit(t[0]);
      } else {
        p.shape = Shape::kGeneral;
      }
    }
    w.parts_.push_back(p);
    part_ = Part{};
    part_.first = static_cast<uint32_t>(w.tokens_.size());
    only_stars_ = true;
    stars_ = 0;
  }

 private:
  void FlushLiteral() {
    if (lit_.empty()) return;
    w.tokens_.push_back({Op::kLiteral, static_cast<uint32_t>(w.lits_.size()), static_cast<uint32_t>(lit_.size())});
    w.lits_ += lit_;
    lit_.clear();
  }

  Part part_;
  std::string lit_;
  bool only_stars_ = true;
  int stars_ = 0;
};

Result<WildcardPattern> WildcardPattern::Compile(std::string_view p) {
  Builder b;
  size_t parts = 1;
  const size_t n = p.size();
  for (size_t i = 0; i < n;) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 < n && Escapable(p[i + 1])) {
        b.Literal(p[i + 1]);
        i += 2;
      } else {
        b.EndPart();  // a separator; the next character stays
        ++parts;
        ++i;
      }
    } else if (c == '/') {
      b.EndPart();
      ++parts;
      ++i;
    } else if (c == '*') {
      b.Star();
      ++i;
    } else if (c == '?') {
      b.Any();
      ++i;
    } else if (c == '[') {
      CharClass cls;
      auto end = ScanClass(p, i, false, &cls.negate, [&](const ClassItem& it) -> const char* {
        if (it.kind != ClassItem::kNamed) {
          cls.Add(it.lo, it.hi);
          return nullptr;
        }
        for (const auto& nc : kNamedClasses) {
          if (nc.name != it.name) continue;
          for (int ch = 0; ch < 0x80; ++ch)
            if (nc.in(ch)) cls.Add(static_cast<char32_t>(ch), static_cast<char32_t>(ch));
          return nullptr;
        }
        return kErrUnknownClass;
      });
      if (!end) return Fail(std::string(end.error()));
      b.Class(std::move(cls));
      i = *end;
    } else {
      b.Literal(c);
      ++i;
    }
  }
  b.EndPart();
  WildcardPattern w = std::move(b.w);
  w.anchored_ = parts > 1;
  // A leading "/" only anchors: it names no empty first component.
  if (w.anchored_ && w.parts_.front().shape == Shape::kLiteral && w.parts_.front().count == 0)
    w.parts_.erase(w.parts_.begin());
  return w;
}

WildcardPattern::Shape WildcardPattern::NameShape() const {
  return parts_.empty() ? Shape::kGeneral : parts_.back().shape;
}

std::string_view WildcardPattern::NameLiteral() const {
  if (parts_.empty()) return {};
  return Lit(parts_.back().lit, parts_.back().lit_len);
}

bool WildcardPattern::MatchPart(const Part& p, std::string_view s) const {
  if (s.size() < p.min_bytes) return false;
  switch (p.shape) {
    case Shape::kLiteral: return s == Lit(p.lit, p.lit_len);
    case Shape::kPrefix: return s.starts_with(Lit(p.lit, p.lit_len));
    case Shape::kSuffix: return s.ends_with(Lit(p.lit, p.lit_len));
    case Shape::kAny:
    case Shape::kGlobstar: return true;
    case Shape::kGeneral: {
      // A part that begins or ends with literal text rejects most names on
      // that text alone.
      const Token& head = tokens_[p.first];
      const Token& tail = tokens_[p.first + p.count - 1];
      if (head.op == Op::kLiteral && !s.starts_with(Lit(head.a, head.b))) return false;
      if (tail.op == Op::kLiteral && !s.ends_with(Lit(tail.a, tail.b))) return false;
      return MatchTokens(p, s);
    }
  }
  return false;
}

bool WildcardPattern::MatchTokens(const Part& p, std::string_view s) const {
  const Token* t = tokens_.data() + p.first;
  const size_t nt = p.count;
  const size_t n = s.size();
  size_t ti = 0, si = 0;
  size_t star_ti = npos, star_si = 0;
  // After a star, a literal can only begin where its bytes occur: jump there.
  auto seek = [&]() -> bool {
    if (t[ti].op != Op::kLiteral) return true;
    size_t at = s.find(Lit(t[ti].a, t[ti].b), si);
    if (at == npos) return false;
    star_si = si = at;
    return true;
  };
  for (;;) {
    if (ti < nt) {
      const Token& tok = t[ti];
      if (tok.op == Op::kStar) {
        if (ti + 1 == nt) return true;  // a last star takes the rest
        star_ti = ti++;
        star_si = si;
        if (!seek()) return false;
        continue;
      }
      if (si < n) {
        size_t len = 0;
        bool ok = false;
        switch (tok.op) {
          case Op::kLiteral:
            len = tok.b;
            ok = s.compare(si, len, lits_, tok.a, tok.b) == 0;
            break;
          case Op::kAny:
            len = CharLen(s, si);
            ok = true;
            break;
          case Op::kClass: ok = classes_[tok.a].Contains(s, si, &len); break;
          case Op::kStar: break;
        }
        if (ok) {
          si += len;
          ++ti;
          continue;
        }
      }
    } else if (si == n) {
      return true;
    }
    // Mismatch: only the latest star may take one more character.
    if (star_ti == npos || star_si >= n) return false;
    star_si += CharLen(s, star_si);
    si = star_si;
    ti = star_ti + 1;
    if (!seek()) return false;
  }
}

bool WildcardPattern::MatchAnchored(std::string_view path) const {
  const size_t n = path.size();
  const size_t k = parts_.size();
  // Components are a few bytes long: a plain loop beats a call to memchr.
  auto end_of = [&](size_t start) {
    while (start < n && path[start] != '/') ++start;
    return start;
  };
  // The last part, unless a globstar, must match the last component: a
  // cheap test that rejects nearly every path before the walk below.
  if (parts_.back().shape != Shape::kGlobstar) {
    size_t slash = path.rfind('/');
    if (!MatchPart(parts_.back(), slash == npos ? path : path.substr(slash + 1))) return false;
  }
  // Components are walked by offset: `ci` is where the next one starts, and
  // n + 1 means none is left.
  size_t pi = 0, ci = 0;
  if (!has_globstar_) {
    for (; pi < k; ++pi) {
      if (ci > n) return false;
      size_t e = end_of(ci);
      if (!MatchPart(parts_[pi], path.substr(ci, e - ci))) return false;
      ci = e + 1;
    }
    return ci == n + 1;
  }
  size_t star_pi = npos, star_ci = 0;
  for (;;) {
    if (ci > n) {
      while (pi < k && parts_[pi].shape == Shape::kGlobstar) ++pi;
      return pi == k;
    }
    if (pi < k) {
      if (parts_[pi].shape == Shape::kGlobstar) {
        if (pi + 1 == k) return true;  // a last globstar takes the rest
        star_pi = pi++;
        star_ci = ci;
        continue;
      }
      size_t e = end_of(ci);
      if (MatchPart(parts_[pi], path.substr(ci, e - ci))) {
        ++pi;
        ci = e + 1;
        continue;
      }
    }
    // Mismatch: only the latest globstar may take one more component.
    if (star_pi == npos) return false;
    star_ci = end_of(star_ci) + 1;
    pi = star_pi + 1;
    ci = star_ci;
  }
}

bool WildcardPattern::Match(std::string_view path) const {
  if (parts_.empty()) return false;
  if (anchored_) return MatchAnchored(path);
  size_t slash = path.rfind('/');
  return MatchPart(parts_.front(), slash == npos ? path : path.substr(slash + 1));
}

}  // namespace tessary::domain
