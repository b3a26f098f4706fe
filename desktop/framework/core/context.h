// The application context: everything the framework knows of the program
// before any window exists. Built once from the program's built-in
// configuration and never changed afterwards; every member is plain data.
//
//   - identity: product name, version, identifier (which names the per-user
//     folders);
//   - the window records (the framework builds a window from one when the
//     shell asks; `create` false means the framework never does so itself);
//   - build, bundle and plugin settings and the package information;
//   - the embedded asset table, served on the local asset origin
//     (kLocalAssetOrigin) and decompressed when served;
//   - the default window icon, as RGBA pixels, or none;
//   - the permission manifests, from which the App's permission authority
//     is made.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/pkg/errors/errors.h"
#include "desktop/framework/core/acl.h"
#include "desktop/framework/core/json.h"

namespace tessary::desktop::framework {

// The origin the framework serves the embedded assets from. The scheme is
// registered as local: remote pages can neither load nor navigate to it.
inline constexpr std::string_view kLocalAssetScheme = "tessary-asset";
inline constexpr std::string_view kLocalAssetHost = "localhost";
inline constexpr std::string_view kLocalAssetOrigin = "tessary-asset://localhost";

struct AppIdentity {
  std::string product_name = {};
  std::string version = {};
  std::string identifier = {};
};

// Where a window's page comes from: an external URL, or a path of the
// embedded assets.
struct WindowUrl {
  enum class Kind { kExternal, kApp };
  Kind kind = Kind::kApp;
  std::string value = {};  // the URL, or the asset path ("offline.html")
};

// One window record. Sizes are logical pixels. The defaults are the
// framework's own.
struct WindowConfig {
  std::string label = "main";
  std::string title = {};
  WindowUrl url = {};
  double width = 800, height = 600;
  std::optional<double> min_width = {}, min_height = {}, max_width = {}, max_height = {};
  std::optional<double> x = {}, y = {};
  bool create = true;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false, visible = true, focus = true;
  bool decorations = true, transparent = false, always_on_top = false, skip_taskbar = false;
  bool drag_drop = true;
  bool zoom_hotkeys = false;
  // Only macOS reads these.
  std::string title_bar_style = "visible";
  bool hidden_title = false;
  std::optional<std::pair<double, double>> traffic_light_position = {};
};

struct BuildConfig {
  std::string frontend_folder = {};                 // whose files became the asset table
  std::optional<std::string> dev_server_url = {};   // development builds only
};

struct BundleConfig {
  std::vector<std::string> icons = {};
  std::vector<std::string> external_binaries = {};  // companion programs beside the executable
  std::string company_name, file_description, product_name, file_version, product_version;
};

struct SemanticVersion {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre = {};    // pre-release, without "-"
  std::string build = {};  // build metadata, without "+"
  std::string Text() const;
};

struct PackageInfo {
  std::string name = {};
  SemanticVersion version = {};
  std::string authors = {};
  std::string description = {};
  std::string package_name = {};
};

// One embedded file, stored brotli-compressed.
struct Asset {
  std::string_view key = {};  // a path with a leading slash: "/offline.html"
  std::span<const uint8_t> brotli = {};
  size_t plain_size = 0;
};

class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::vector<Asset> assets) : assets_(std::move(assets)) {}

  // The asset stored under `key` ("/offline.html"), or nullptr.
  const Asset* Find(std::string_view key) const;
  // The asset a request path names ("offline.html" or "/offline.html"),
  // decompressed; fails when there is none or it does not decompress to its
  // recorded size.
  Result<std::string> Load(std::string_view path) const;
  const std::vector<Asset>& assets() const { return assets_; }

 private:
  std::vector<Asset> assets_;
};

struct Icon {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba = {};  // 4 bytes a pixel, rows top to bottom
};

struct AppContext {
  AppIdentity identity = {};
  std::vector<WindowConfig> windows = {};
  BuildConfig build = {};
  BundleConfig bundle = {};
  Json plugins = Json::object();  // keyed by plugin name
  PackageInfo package = {};
  AssetTable assets = {};
  std::optional<Icon> default_icon = {};
  std::vector<Manifest> manifests = {};

  // The first window record with `label`, or nullptr.
  const WindowConfig* FindWindow(std::string_view label) const;
};

}  // namespace tessary::desktop::framework
