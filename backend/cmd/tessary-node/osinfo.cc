// The reported OS description and the Windows version rule.
#include "backend/cmd/tessary-node/osinfo.h"

#include <cstdint>

#include "backend/platform/osinfo.h"

namespace tessary::node {

namespace {

// The first Windows 11 build; earlier builds report themselves as Windows 10.
constexpr uint64_t kFirstWindows11Build = 22000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Whether `s` is a non-empty run of ASCII digits whose value is at least `min`.
bool DecimalAtLeast(std::string_view s, uint64_t min) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Past `min` the exact value no longer matters, so it never overflows.
    if (v < min) v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v >= min;
}

}  // namespace

std::string OSVersion() { return platform::OSVersion(); }

std::string WindowsVersionText(const std::optional<WindowsVersionValues>& key) {
  if (!key) return "Windows";
  std::string product = key->product_name;
  if (DecimalAtLeast(key->current_build_number, kFirstWindows11Build)) {
    constexpr std::string_view kTen = "Windows 10";
    if (size_t at = product.find(kTen); at != std::string::npos) product.replace(at, kTen.size(), "Windows 11");
  }
  std::string joined = product + " " + key->display_version;
  std::string out;
  for (char c : joined) {
    if (IsSpace(c)) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  if (!key->current_build_number.empty()) out += " (build " + key->current_build_number + ")";
  return out;
}

}  // namespace tessary::node
