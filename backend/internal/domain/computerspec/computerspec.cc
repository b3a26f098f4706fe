// Computer path rules. Unicode data (white space, simple case folding, NFC)
// comes from ICU; the lexical cleaning is the Plan 9 rule set, with "\"
// taken as a separator.
#include "backend/internal/domain/computerspec/computerspec.h"

#include <algorithm>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>

#include "backend/pkg/utf8scan/utf8.h"

namespace tessary::computerspec {

namespace {

inline unsigned char ByteAt(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

// The code point of the well-formed sequence of `len` bytes at s[i].
char32_t CodePoint(std::string_view s, size_t i, size_t len) {
  const unsigned char b0 = ByteAt(s, i);
  auto cont = [&](size_t k) { return static_cast<char32_t>(ByteAt(s, i + k) & 0x3F); };
  switch (len) {
    case 1: return b0;
    case 2: return (static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1);
    case 3: return (static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
    default: return (static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
  }
}

bool IsSpaceAt(std::string_view s, size_t i, size_t len) {
  return len != 0 && u_isUWhiteSpace(static_cast<UChar32>(CodePoint(s, i, len)));
}

// Strips leading and trailing Unicode white space; an invalid byte is never
// white space and stops the trim.
std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    const size_t len = utf8scan::SequenceLength(s, b);
    if (!IsSpaceAt(s, b, len)) break;
    b += len;
  }
  while (e > b) {
    size_t p = e - 1;
    while (p > b && e - p < 4 && (ByteAt(s, p) & 0xC0) == 0x80) --p;
    const size_t len = utf8scan::SequenceLength(s.substr(0, e), p);
    if (len != e - p || !IsSpaceAt(s, p, len)) break;
    e = p;
  }
  return s.substr(b, e - b);
}

inline bool IsSep(char c) { return c == '/' || c == '\\'; }

// Lexical cleaning with "/" (and "\\" too when `backslash` is set) as
// separators; `p` is not empty.
std::string LexicalClean(std::string_view p, bool backslash) {
  auto is_sep = [backslash](char c) { return c == '/' || (backslash && c == '\\'); };
  const size_t n = p.size();
  const bool rooted = is_sep(p[0]);
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;  // dotdot: where ".." can no longer back up
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (is_sep(p[r])) {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || is_sep(p[r + 1]))) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || is_sep(p[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if (out.size() != (rooted ? 1u : 0u)) out.push_back('/');
      for (; r < n && !is_sep(p[r]); ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) out.push_back('.');
  return out;
}

bool IsAbsolute(std::string_view p) {
  if (!p.empty() && p[0] == '/') return true;
  const unsigned char d = p.empty() ? 0 : ByteAt(p, 0);
  const bool letter = (d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z');
  return letter && p.size() >= 2 && p[1] == ':' && (p.size() == 2 || p[2] == '/');
}

// Splits on "/", skipping empty segments.
class Segments {
 public:
  explicit Segments(std::string_view s) : s_(s) {}
  bool Next(std::string_view& seg) {
    while (pos_ < s_.size() && s_[pos_] == '/') ++pos_;
    if (pos_ == s_.size()) return false;
    const size_t end = std::min(s_.find('/', pos_), s_.size());
    seg = s_.substr(pos_, end - pos_);
    pos_ = end;
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

inline char32_t AsciiLower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Equal under simple case folding, character by character. An invalid byte
// matches only the same byte: distinct bytes never name the same entry.
bool FoldEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const unsigned char x = ByteAt(a, i), y = ByteAt(b, j);
    if (x < 0x80 && y < 0x80) {
      if (AsciiLower(x) != AsciiLower(y)) return false;
      ++i, ++j;
      continue;
    }
    const size_t la = utf8scan::SequenceLength(a, i), lb = utf8scan::SequenceLength(b, j);
    if (la == 0 || lb == 0) {
      if (la != lb || x != y) return false;
      ++i, ++j;
      continue;
    }
    const UChar32 ca = static_cast<UChar32>(CodePoint(a, i, la));
    const UChar32 cb = static_cast<UChar32>(CodePoint(b, j, lb));
    if (ca != cb && u_foldCase(ca, U_FOLD_CASE_DEFAULT) != u_foldCase(cb, U_FOLD_CASE_DEFAULT)) return false;
    i += la, j += lb;
  }
  return i == a.size() && j == b.size();
}

// `s` in Normalization Form C; ill-formed text is left as it is.
std::string_view ToNFC(std::string_view s, std::string& storage) {
  if (!utf8scan::Valid(s)) return s;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return s;
  const icu::StringPiece piece(s.data(), static_cast<int32_t>(s.size()));
  if (nfc->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return s;
  status = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&storage, static_cast<int32_t>(s.size()));
  nfc->normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status)) return s;
  return storage;
}

}  // namespace

std::pair<std::string, bool> Clean(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty() || text.find('\0') != std::string_view::npos) return {};
  if (text.size() >= 2 && IsSep(text[0]) && IsSep(text[1])) return {};
  std::string out = LexicalClean(text, true);
  const bool absolute = IsAbsolute(out);
  return {std::move(out), absolute};
}

std::string CleanSlash(std::string_view p) { return p.empty() ? std::string(".") : LexicalClean(p, false); }

std::pair<std::string, bool> Relative(std::string_view os, std::string_view root, std::string_view path) {
  const bool root_slash = !root.empty() && root[0] == '/';
  const bool path_slash = !path.empty() && path[0] == '/';
  if (root_slash != path_slash) return {};
  Segments r(root), p(path);
  std::string_view rs, ps;
  while (r.Next(rs)) {
    if (!p.Next(ps) || !sameName(os, rs, ps)) return {};
  }
  std::string rest;
  while (p.Next(ps)) {
    if (!rest.empty()) rest.push_back('/');
    rest.append(ps);
  }
  return {std::move(rest), true};
}

bool sameName(std::string_view os, std::string_view a, std::string_view b) {
  if (os == kWindows) return FoldEqual(a, b);
  if (os == kDarwin) {
    std::string sa, sb;
    return FoldEqual(ToNFC(a, sa), ToNFC(b, sb));
  }
  return a == b;
}

}  // namespace tessary::computerspec
