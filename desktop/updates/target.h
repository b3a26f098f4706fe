// The platform truths the update check speaks of: the target ("linux"), the
// arch of this build, and the bundle type, read at run time from a marker in
// the program's data that the installer packaging overwrites. A build no
// packaging has marked is of the bundle type "unknown".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessary::desktop::updates {

// The marker is this prefix followed by a three-letter code; the packaging
// finds the prefix in the program file and writes its code after it.
inline constexpr std::string_view kBundleMarkerPrefix = "__TESSARY_PACKAGE_TYPE__";

struct PlatformTruth {
  std::string target;
  std::string arch;
  std::string bundle_type;
};

// "DEB" deb, "RPM" rpm, "APP" appimage, "MSI" msi, "NSS" nsis; any other
// code "unknown".
std::string_view BundleTypeOfCode(std::string_view code);

// This program's truths.
PlatformTruth CurrentPlatform();

// The platform keys a manifest is searched for, in order: with a known
// bundle type "target-arch-bundle" first, then always "target-arch".
std::vector<std::string> PlatformKeys(const PlatformTruth& truth);

}  // namespace tessary::desktop::updates
