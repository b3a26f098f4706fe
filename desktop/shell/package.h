// Desktop info and the package identity.
//
// Package is the once-computed package identity, kept in the managed state:
// the first use asks the system (platform::PackageIdentity), every later use
// answers the same without asking again; a user that comes while the first
// answer is being computed waits for it. Its presence chooses the packaged
// way everywhere (the cache and log folders below, desktop info's `store`).
//
// DesktopInfoValue is the answer of `desktop_info`, written with its keys in
// ascending byte order: {"contract":4,"store":false,"update":"self","version":"1.0.5"}.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/pkg/errors/errors.h"
#include "desktop/framework/core/app.h"
#include "desktop/platform/package_identity.h"

namespace tessary::desktop::shell {

// The version of the command contract between the site's page and the program.
inline constexpr int kCommandContract = 4;
// How the program is updated.
inline constexpr std::string_view kUpdateKind = "self";

class Package {
 public:
  explicit Package(std::shared_ptr<platform::PackageIdentity> identity) : identity_(std::move(identity)) {}
  const std::optional<std::string>& FamilyName();

 private:
  std::shared_ptr<platform::PackageIdentity> identity_;
  std::once_flag once_;
  std::optional<std::string> name_;
};

// The managed Package's family name (Package must be managed).
const std::optional<std::string>& PackageFamilyName(framework::App& app);

// The package's own cache folder: "Packages/{family name}/LocalCache" in the
// user's data folder; nullopt when the program does not run as a package; an
// error when the data folder cannot be had.
Result<std::optional<std::filesystem::path>> PackageCacheDir(framework::App& app);

// The folder of the program's logs: "logs" in the package's cache folder
// when packaged, else the application log folder. Resolved on every call.
Result<std::filesystem::path> AppLogDir(framework::App& app);

framework::Json DesktopInfoValue(framework::App& app);

}  // namespace tessary::desktop::shell
