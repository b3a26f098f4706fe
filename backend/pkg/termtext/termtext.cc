// The replay behind Plain.
//
// A line is kept as `lead_` implicit spaces followed by the characters in
// `buf_`, plus a watermark `blank_` below which the line is known to be all
// spaces. Both exist so that hostile output (erase-line sequences that keep
// the cursor far out, repeated ESC [ 1 K at a long line's end) costs time
// in proportion to its length instead of quadratic time. Runs of ordinary
// characters between control bytes are found sixteen bytes at a time, and a
// line without any control character goes to the result as it is.
#include "backend/pkg/termtext/termtext.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "backend/pkg/utf8scan/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessary::termtext {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr unsigned char kEsc = 0x1B;

inline unsigned char ByteAt(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

// Whether the character starting at s[i] is a control character that needs
// the replay: C0 other than TAB (and other than LF when `lf` is false), DEL,
// or a C1 character (0xC2 0x80..0x9F; a lone 0xC2 is an invalid byte, not a
// control character).
inline bool SpecialAt(std::string_view s, size_t i, bool lf) {
  const unsigned char b = ByteAt(s, i);
  if (b < 0x20) return b != '\t' && (lf || b != '\n');
  if (b == 0x7F) return true;
  if (b == 0xC2) return i + 1 < s.size() && ByteAt(s, i + 1) >= 0x80 && ByteAt(s, i + 1) <= 0x9F;
  return false;
}

// Position of the first special character at or after `i`, or s.size().
size_t FindSpecial(std::string_view s, size_t i, bool lf) {
  const size_t n = s.size();
#if defined(__SSE2__)
  const __m128i max_c0 = _mm_set1_epi8(0x1F);
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i nl = _mm_set1_epi8('\n');
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i c2 = _mm_set1_epi8(static_cast<char>(0xC2));
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i hit = _mm_cmpeq_epi8(_mm_min_epu8(v, max_c0), v);  // v <= 0x1F
    hit = _mm_andnot_si128(_mm_cmpeq_epi8(v, tab), hit);
    if (!lf) hit = _mm_andnot_si128(_mm_cmpeq_epi8(v, nl), hit);
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, del), _mm_cmpeq_epi8(v, c2)));
    for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0; mask &= mask - 1) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (SpecialAt(s, at, lf)) return at;
    }
  }
#endif
  for (; i < n; ++i)
    if (SpecialAt(s, i, lf)) return i;
  return n;
}

struct Rune {
  char32_t cp;
  size_t len;
};

// The non-ASCII character at s[i]; an invalid byte is U+FFFD and one byte
// long. The ranges are those of well-formed UTF-8 (no overlongs, surrogates
// or values past U+10FFFF). Kept out of line so the ASCII loops stay tight.
[[gnu::noinline]] Rune DecodeMulti(std::string_view s, size_t i) {
  const unsigned char b0 = ByteAt(s, i);
  const size_t n = s.size();
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i + k < n && ByteAt(s, i + k) >= lo && ByteAt(s, i + k) <= hi;
  };
  auto bits = [&](size_t k) { return static_cast<char32_t>(ByteAt(s, i + k) & 0x3F); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {(static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (cont(1, b0 == 0xE0 ? 0xA0 : 0x80, b0 == 0xED ? 0x9F : 0xBF) && cont(2))
      return {(static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2), 3};
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (cont(1, b0 == 0xF0 ? 0x90 : 0x80, b0 == 0xF4 ? 0x8F : 0xBF) && cont(2) && cont(3))
      return {(static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3), 4};
  }
  return {kReplacement, 1};
}

// One character at s[i]: ASCII inline, the rest out of line.
[[gnu::always_inline]] inline Rune DecodeAt(std::string_view s, size_t i) {
  const unsigned char b0 = ByteAt(s, i);
  if (b0 < 0x80) return {b0, 1};
  return DecodeMulti(s, i);
}

// Widens the ASCII bytes at the start of `s` into `out`, sixteen at a time;
// returns how many it took (a multiple of 16, stopping before a non-ASCII
// block).
inline size_t WidenASCII(std::string_view s, char32_t* out) {
  size_t k = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; k + 16 <= s.size(); k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + k));
    if (_mm_movemask_epi8(v) != 0) break;
    const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
    __m128i* o = reinterpret_cast<__m128i*>(out + k);
    _mm_storeu_si128(o, _mm_unpacklo_epi16(lo, zero));
    _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(lo, zero));
    _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(hi, zero));
    _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(hi, zero));
  }
#endif
  return k;
}

// Writes the UTF-8 of `c` at `p`; returns the byte count.
inline size_t EncodeUTF8(char* p, char32_t c) {
  if (c < 0x80) {
    p[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    p[0] = static_cast<char>(0xC0 | (c >> 6));
    p[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    p[0] = static_cast<char>(0xE0 | (c >> 12));
    p[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    p[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  p[0] = static_cast<char>(0xF0 | (c >> 18));
  p[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  p[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  p[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// Appends `s` with every invalid byte replaced by U+FFFD.
void AppendSanitized(std::string& out, std::string_view s) {
  if (utf8scan::Valid(s)) {
    out.append(s);
    return;
  }
  size_t i = 0;
  while (i < s.size()) {
    const size_t len = utf8scan::SequenceLength(s, i);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
}

inline bool InRange(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

class Screen {
 public:
  explicit Screen(size_t hint) { done_.reserve(hint); }

  void Replay(std::string_view s, size_t i);
  std::string Finish() &&;

 private:
  size_t Length() const { return lead_ + buf_.size(); }
  bool LineEmpty() const { return lead_ == 0 && buf_.empty() && col_ == 0; }

  void Put(char32_t c);
  void WriteRun(std::string_view run);
  void Newline();
  void FlushLine();
  void EraseInLine(std::string_view params);
  size_t Escape(std::string_view rest);
  size_t Control(std::string_view s, size_t i);

  std::string done_;
  size_t lead_ = 0;      // implicit spaces before buf_
  std::u32string buf_;   // the line's characters after the implicit spaces
  size_t blank_ = 0;     // the line's first blank_ characters are spaces
  size_t col_ = 0;       // cursor column, in characters
};

void Screen::Put(char32_t c) {
  const size_t len = Length();
  if (col_ >= len) {
    if (buf_.empty()) {
      lead_ = col_;  // the padding stays implicit
    } else {
      buf_.append(col_ - len, U' ');
    }
    buf_.push_back(c);
  } else if (col_ >= lead_) {
    buf_[col_ - lead_] = c;
  } else {
    // Into the implicit spaces: make only [col_, lead_) real.
    buf_.insert(0, lead_ - col_, U' ');
    lead_ = col_;
    buf_[0] = c;
  }
  if (c != U' ' && col_ < blank_) blank_ = col_;
  ++col_;
}

void Screen::WriteRun(std::string_view run) {
  const size_t n = run.size();
  size_t k = 0;
  while (k < n) {
    // The fast paths hold while the cursor is within the stored characters
    // or at the line's end, and at or past the blank watermark (a write
    // there cannot lower it).
    if (col_ < lead_ || col_ < blank_ || col_ > Length()) {
      const Rune r = DecodeAt(run, k);
      k += r.len;
      Put(r.cp);
      continue;
    }
    const size_t at = col_ - lead_;
    if (at == buf_.size()) {
      // Appending: decode the rest of the run straight into the line.
      buf_.resize(at + (n - k));
      char32_t* out = buf_.data() + at;
      while (k < n) {
        const size_t wide = WidenASCII(run.substr(k), out);
        out += wide;
        k += wide;
        if (k == n) break;
        const Rune r = DecodeAt(run, k);
        *out++ = r.cp;
        k += r.len;
      }
      const size_t added = static_cast<size_t>(out - (buf_.data() + at));
      buf_.resize(at + added);
      col_ += added;
      return;
    }
    // Overwriting, the redraw case, up to the end of the stored characters.
    char32_t* out = buf_.data() + at;
    char32_t* const stop = buf_.data() + buf_.size();
    while (k < n && out < stop) {
      const size_t wide = WidenASCII(run.substr(k, static_cast<size_t>(stop - out)), out);
      out += wide;
      k += wide;
      if (k == n || out == stop) break;
      const Rune r = DecodeAt(run, k);
      *out++ = r.cp;
      k += r.len;
    }
    col_ = lead_ + static_cast<size_t>(out - buf_.data());
  }
}

void Screen::FlushLine() {
  done_.append(lead_, ' ');
  size_t bytes = 0;
  for (char32_t c : buf_) bytes += 1 + (c >= 0x80) + (c >= 0x800) + (c >= 0x10000);
  const size_t base = done_.size();
  done_.resize(base + bytes);
  char* out = done_.data() + base;
  for (char32_t c : buf_) out += EncodeUTF8(out, c);
}

void Screen::Newline() {
  FlushLine();
  done_.push_back('\n');
  lead_ = 0;
  buf_.clear();
  blank_ = 0;
  col_ = 0;
}

void Screen::EraseInLine(std::string_view params) {
  if (params.empty() || params == "0") {
    const size_t keep = std::min(Length(), col_);
    if (keep <= lead_) {
      lead_ = keep;
      buf_.clear();
    } else {
      buf_.resize(keep - lead_);
    }
    blank_ = std::min(blank_, keep);
  } else if (params == "1") {
    const size_t end = std::min(col_ + 1, Length());
    for (size_t i = std::max(blank_, lead_); i < end; ++i) buf_[i - lead_] = U' ';
    blank_ = std::max(blank_, end);
  } else if (params == "2") {
    lead_ = 0;
    buf_.clear();
    blank_ = 0;
  }
}

// `rest` begins with ESC; returns how many bytes the sequence takes (>= 1).
size_t Screen::Escape(std::string_view rest) {
  const size_t n = rest.size();
  if (n == 1) return 1;
  const unsigned char kind = ByteAt(rest, 1);
  if (kind == '[') {
    size_t k = 2;
    while (k < n && InRange(ByteAt(rest, k), 0x30, 0x3F)) ++k;
    const size_t params_end = k;
    while (k < n && InRange(ByteAt(rest, k), 0x20, 0x2F)) ++k;
    if (k == n) return n;  // unfinished: dropped
    const unsigned char final = ByteAt(rest, k);
    if (!InRange(final, 0x40, 0x7E)) return k;  // that byte is ordinary input again
    if (final == 'K') EraseInLine(rest.substr(2, params_end - 2));
    return k + 1;
  }
  if (kind == ']') {
    for (size_t k = 2; k < n; ++k) {
      const unsigned char b = ByteAt(rest, k);
      if (b == 0x07) return k + 1;
      if (b == '\n') return k;
      if (b == kEsc) return k + 1 < n && rest[k + 1] == '\\' ? k + 2 : k;
    }
    return n;
  }
  size_t k = 1;
  while (k < n && InRange(ByteAt(rest, k), 0x20, 0x2F)) ++k;
  if (k == n) return n;
  if (InRange(ByteAt(rest, k), 0x30, 0x7E)) return k + 1;
  return k;
}

// Applies the special character at s[i]; returns the position after it.
size_t Screen::Control(std::string_view s, size_t i) {
  switch (ByteAt(s, i)) {
    case kEsc: return i + Escape(s.substr(i));
    case '\n': Newline(); return i + 1;
    case '\r': col_ = 0; return i + 1;
    case '\b':
      if (col_ > 0) --col_;
      return i + 1;
    case 0xC2: return i + 2;  // a C1 character
    default: return i + 1;    // other C0 characters and DEL vanish
  }
}

void Screen::Replay(std::string_view s, size_t i) {
  const size_t n = s.size();
  while (i < n) {
    const size_t j = FindSpecial(s, i, /*lf=*/true);
    if (j < n && ByteAt(s, j) == '\n' && LineEmpty()) {
      AppendSanitized(done_, s.substr(i, j + 1 - i));
      i = j + 1;
      continue;
    }
    WriteRun(s.substr(i, j - i));
    if (j == n) break;
    i = Control(s, j);
  }
}

std::string Screen::Finish() && {
  FlushLine();
  return std::move(done_);
}

}  // namespace

std::string Plain(std::string text) {
  const std::string_view s = text;
  const size_t first = FindSpecial(s, 0, /*lf=*/false);
  if (first == s.size()) return text;
  Screen sc(s.size());
  sc.Replay(s, 0);
  return std::move(sc).Finish();
}

}  // namespace tessary::termtext
