#include "desktop/updates/target.h"

#include <array>

namespace tessary::desktop::updates {

// Read through a volatile object so the compiler keeps the bytes in the
// program file and never folds the code in at build time.
extern "C" {
extern volatile const char tessary_bundle_marker[28];
volatile const char tessary_bundle_marker[28] = "__TESSARY_PACKAGE_TYPE__UNK";
}

namespace {

constexpr std::string_view kTarget = "linux";
#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kArch = "i686";
#else
#error "no update arch for this machine"
#endif

struct Code {
  std::string_view code, type;
};
constexpr std::array<Code, 5> kCodes = {
    {{"DEB", "deb"}, {"RPM", "rpm"}, {"APP", "appimage"}, {"MSI", "msi"}, {"NSS", "nsis"}}};
constexpr std::string_view kUnknown = "unknown";

}  // namespace

std::string_view BundleTypeOfCode(std::string_view code) {
  for (const auto& c : kCodes)
    if (c.code == code) return c.type;
  return kUnknown;
}

PlatformTruth CurrentPlatform() {
  std::string code;
  for (size_t i = kBundleMarkerPrefix.size(); i < kBundleMarkerPrefix.size() + 3; ++i)
    code.push_back(tessary_bundle_marker[i]);
  return PlatformTruth{std::string(kTarget), std::string(kArch), std::string(BundleTypeOfCode(code))};
}

std::vector<std::string> PlatformKeys(const PlatformTruth& t) {
  std::vector<std::string> keys;
  if (t.bundle_type != kUnknown) {
    for (const auto& c : kCodes)
      if (c.type == t.bundle_type) keys.push_back(t.target + "-" + t.arch + "-" + t.bundle_type);
  }
  keys.push_back(t.target + "-" + t.arch);
  return keys;
}

}  // namespace tessary::desktop::updates
