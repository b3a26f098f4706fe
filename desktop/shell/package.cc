// The package identity cell, the folders that follow from it, desktop info.
#include "desktop/shell/package.h"

namespace tessary::desktop::shell {

const std::optional<std::string>& Package::FamilyName() {
  std::call_once(once_, [&] { name_ = identity_->Query(); });
  return name_;
}

const std::optional<std::string>& PackageFamilyName(framework::App& app) {
  return app.State<Package>().FamilyName();
}

Result<std::optional<std::filesystem::path>> PackageCacheDir(framework::App& app) {
  const auto& family = PackageFamilyName(app);
  if (!family) return std::optional<std::filesystem::path>();
  auto data = app.Folder(framework::UserFolder::kLocalData);
  if (!data) return std::unexpected(data.error());
  // The data folder is named after the program; the packages' folders sit
  // beside it in the user's data folder.
  return std::optional<std::filesystem::path>(data->parent_path() / "Packages" / *family / "LocalCache");
}

Result<std::filesystem::path> AppLogDir(framework::App& app) {
  auto cache = PackageCacheDir(app);
  if (!cache) return std::unexpected(cache.error());
  if (*cache) return **cache / "logs";
  return app.Folder(framework::UserFolder::kLog);
}

framework::Json DesktopInfoValue(framework::App& app) {
  framework::Json info = framework::Json::object();
  info["version"] = app.context().package.version.Text();
  info["contract"] = kCommandContract;
  info["update"] = std::string(kUpdateKind);
  info["store"] = PackageFamilyName(app).has_value();
  return info;
}

}  // namespace tessary::desktop::shell
