// The tail check behind CompletePrefix: a partial character is cut only when
// the bytes present could still be the start of a well-formed sequence.
#include "backend/pkg/utf8scan/prefix.h"

namespace tessary::utf8scan {

namespace {

// Sequence length announced by a lead byte; 1 for bytes that cannot lead.
size_t LeadLength(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 1;
}

// Whether `b` may follow `lead` as the second byte of a well-formed sequence
// (the narrowed ranges exclude overlongs, surrogates and values past U+10FFFF).
bool SecondFits(unsigned char lead, unsigned char b) {
  unsigned char lo = 0x80, hi = 0xBF;
  switch (lead) {
    case 0xE0: lo = 0xA0; break;
    case 0xED: hi = 0x9F; break;
    case 0xF0: lo = 0x90; break;
    case 0xF4: hi = 0x8F; break;
    default: break;
  }
  return b >= lo && b <= hi;
}

bool IsContinuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

}  // namespace

size_t CompletePrefix(std::string_view b) {
  const size_t n = b.size();
  auto at = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  size_t p = n;
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char c = at(n - back);
    if (c < 0x80) return n;
    if (!IsContinuation(c)) {
      p = n - back;
      break;
    }
  }
  if (p == n) return n;  // no lead byte within reach
  const size_t present = n - p;
  if (LeadLength(at(p)) <= present) return n;  // complete, or a byte that cannot lead
  if (present == 1) return p;
  if (!SecondFits(at(p), at(p + 1))) return n;
  if (present == 3 && !IsContinuation(at(p + 2))) return n;
  return p;
}

}  // namespace tessary::utf8scan
