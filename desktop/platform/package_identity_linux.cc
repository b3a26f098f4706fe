// The package identity on Linux: never packaged.
#include "desktop/platform/package_identity.h"

namespace tessary::desktop::platform {

namespace {
class NoPackage final : public PackageIdentity {
 public:
  std::optional<std::string> Query() override { return std::nullopt; }
};
}  // namespace

std::shared_ptr<PackageIdentity> SystemPackageIdentity() { return std::make_shared<NoPackage>(); }

}  // namespace tessary::desktop::platform
