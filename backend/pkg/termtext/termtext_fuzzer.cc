// Fuzzes Plain: nothing may crash or run long, a replayed result is valid
// UTF-8 without control characters other than LF and TAB, and Plain of its
// own result changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "backend/pkg/fuzzseed/fuzzseed.h"
#include "backend/pkg/termtext/termtext.h"
#include "backend/pkg/utf8scan/utf8.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessary::fuzzseed::WriteIfAsked({
      "10%\r20%\r30%\n",
      "abc\b\bX\x1b[2Kx",
      "abcdef\r\x1b[1K\x1b[K\x1b[0K",
      "\x1b[31mred\x1b[0m\n\x1b]0;title\x07ok\x1b]2;t\x1b\\",
      "\x1b(B\x1b=\x1b" "7\x1b[?25l\xC2\x85\xE2\x96\x88\xFF\x1b",
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::string out = tessary::termtext::Plain(in);
  if (out != in) {
    if (!tessary::utf8scan::Valid(out)) std::abort();
    for (unsigned char c : out)
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) std::abort();
  }
  if (tessary::termtext::Plain(out) != out) std::abort();
  return 0;
}
