// Fuzzes Clean and Relative with cloud-supplied text: nothing may crash; a
// cleaned path has no backslash, NUL, empty, "." or inner ".." segment, and
// its absoluteness follows its text; every cleaned path is its own root
// under each comparison mode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/internal/domain/computerspec/computerspec.h"
#include "backend/pkg/fuzzseed/fuzzseed.h"

using namespace tessary::computerspec;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessary::fuzzseed::WriteIfAsked({" C:\\Work\\docs\\ ", "x/./y/../z", "/../x", "C:/a/../..", "\\\\?\\C:\\x",
                                   "\xE2\x80\x83/tmp/caf\xC3\xAB\xE3\x80\x80", "../../a/./b//c/"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [p, absolute] = Clean(in);
  if (p.empty()) {
    if (absolute) std::abort();
    return 0;
  }
  if (p.find('\\') != std::string::npos || p.find('\0') != std::string::npos) std::abort();
  if (p != "/" && (p.find("//") != std::string::npos || p.back() == '/')) std::abort();
  bool leading = true;  // ".." may only lead a relative path
  size_t start = p[0] == '/' ? 1 : 0;
  while (start <= p.size() && p != "/") {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string_view seg = std::string_view(p).substr(start, end - start);
    if (seg.empty() || (seg == "." && p != ".")) std::abort();
    if (seg == "..") {
      if (!leading || p[0] == '/') std::abort();
    } else {
      leading = false;
    }
    start = end + 1;
  }
  const bool drive = p.size() >= 2 && p[1] == ':' && (p.size() == 2 || p[2] == '/') &&
                     ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
  if (absolute != (p[0] == '/' || drive)) std::abort();
  for (std::string_view os : {kWindows, kDarwin, std::string_view("linux")}) {
    auto [rest, ok] = Relative(os, p, p);
    if (!ok || !rest.empty()) std::abort();
    auto [child, below] = Relative(os, p, p + "/x");
    if (!below || child != "x") std::abort();
  }
  return 0;
}
